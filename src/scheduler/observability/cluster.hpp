#pragma once
// The cluster-wide figures of /api/cluster and the versions of /api/versions.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/scheduler/state_view.hpp"

namespace zelkor::scheduler::observability {

struct ClusterReport {
  std::uint64_t timestamp_ms = 0;
  // Filled in by the handler from its versions map.
  std::optional<std::string> zelkor_version;
  std::uint64_t tasks_total = 0;
  std::uint64_t tasks_released = 0;
  std::uint64_t tasks_waiting = 0;
  std::uint64_t tasks_processing = 0;
  std::uint64_t tasks_memory = 0;
  std::uint64_t tasks_erred = 0;
  std::uint64_t tasks_queued = 0;
  std::uint64_t workers_total = 0;
  std::uint64_t workers_idle = 0;
  std::uint64_t clients_total = 0;
  std::uint64_t total_threads = 0;
  double total_occupancy = 0.0;
  std::uint64_t pending_transfers = 0;
  std::int64_t pending_transfer_bytes = 0;
  std::uint64_t transfer_failures = 0;
  std::uint64_t event_log_total = 0;
  std::uint64_t tasks_submitted = 0;
  std::uint64_t tasks_completed = 0;
  std::uint64_t tasks_failed = 0;
};

// The process-wide counters the report reads besides the state.
struct ProcessCounters {
  std::uint64_t transfer_failures = 0;
  std::uint64_t tasks_submitted = 0;
  std::uint64_t tasks_completed = 0;
  std::uint64_t tasks_failed = 0;
};
ProcessCounters read_process_counters() noexcept;

ClusterReport compute_cluster_report(core::scheduler::SchedulerStateView state, std::uint64_t timestamp_ms,
                                     const ProcessCounters& counters);

std::string cluster_json(const ClusterReport& report);

// {"versions":{name:version,...}}, names ascending bytewise.
std::string versions_json(const std::map<std::string, std::string>& versions);

// The wall clock in milliseconds since the UNIX epoch (0 before it).
std::uint64_t timestamp_ms_now() noexcept;

}  // namespace zelkor::scheduler::observability
