#pragma once
// The scheduler server's busy-time counters: how long the scheduler thread
// spent on each kind of work, and how long at least one peer flush was in
// progress. Added to on the scheduler thread, read by the run summary and the
// metrics span on theirs. (The state machine keeps its own graph, completion,
// transition and placement times in core/scheduler/perf.hpp.)

#include <atomic>
#include <cstdint>

#include "core/observe/perf_counters.hpp"

namespace zelkor::scheduler {

struct ServerBusy {
  core::TimedCounter scheduler_busy_ns;  // whole inbound chunks
  core::TimedCounter scheduler_metrics_ns;
  core::TimedCounter scheduler_heartbeat_ns;
  core::TimedCounter scheduler_client_telemetry_ns;
  core::TimedCounter scheduler_release_ns;
  core::TimedCounter scheduler_query_ns;
  core::TimedCounter scheduler_observability_ns;
  core::TimedCounter scheduler_other_ns;
  core::TimedCounter scheduler_queue_outbound_ns;
  core::TimedCounter scheduler_dashboard_update_ns;
  std::atomic<std::uint64_t> sender_busy_ns{0};
};

ServerBusy& server_busy() noexcept;

}  // namespace zelkor::scheduler
