#include "comm/server/chunks.hpp"

#include <utility>
#include <variant>

namespace zelkor::comm::server {

namespace {

bool is_graph_update(const core::Message& m) {
  const auto* to_scheduler = std::get_if<core::ToScheduler>(&m);
  return to_scheduler != nullptr &&
         std::holds_alternative<core::to_scheduler::UpdateGraph>(to_scheduler->msg);
}

}  // namespace

std::vector<std::vector<core::Message>> handler_message_chunks(std::vector<core::Message> batch) {
  std::vector<std::vector<core::Message>> chunks;
  if (batch.empty()) return chunks;
  chunks.reserve((batch.size() + kMaxChunkMessages - 1) / kMaxChunkMessages);
  std::vector<core::Message> current;
  bool holds_graph = false;
  for (auto& message : batch) {
    const bool graph = is_graph_update(message);
    if (current.size() >= kMaxChunkMessages || (graph && holds_graph)) {
      chunks.push_back(std::move(current));
      current = {};
      holds_graph = false;
    }
    if (current.empty()) current.reserve(kMaxChunkMessages);
    current.push_back(std::move(message));
    holds_graph = holds_graph || graph;
  }
  chunks.push_back(std::move(current));
  return chunks;
}

}  // namespace zelkor::comm::server
