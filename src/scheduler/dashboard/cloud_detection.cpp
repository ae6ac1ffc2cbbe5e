/*
 * Asks for the cloud's metadata once, logs an answer and leaves it in a shared cell; a separate
 * check on the scheduler's address rules out loopback.
 */
#include "scheduler/dashboard/cloud_detection.hpp"

#include <utility>

#include "comm/cloud/metadata_text.hpp"
#include "core/observe/log.hpp"

namespace zelkor::scheduler::dashboard {

std::string detected_cloud_line(const comm::cloud::CloudInfo& info) {
  std::string line = "Detected cloud: " + info.provider + " (" + info.region + ")";
  if (info.instance_type) line += " " + *info.instance_type;
  return line;
}

// `cell` is taken by value, so the coroutine keeps it alive while it is suspended.
runtime::Async<void> detect_cloud_once(std::shared_ptr<CloudCell> cell, comm::cloud::MetadataEndpoint endpoint) {
  auto asking = comm::cloud::detect_cloud(std::move(endpoint));
  auto info = co_await std::move(asking);
  if (!info) co_return;
  // Logged first, because the move below empties *info into the cell.
  ZLOG_INFO("zelkor_scheduler", "{}", detected_cloud_line(*info));
  *cell = std::move(*info);
}

bool should_detect_cloud(std::string_view scheduler_address) { return !comm::cloud::is_loopback(scheduler_address); }

}  // namespace zelkor::scheduler::dashboard
