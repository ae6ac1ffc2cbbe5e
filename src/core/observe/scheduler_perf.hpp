#pragma once
// Process-wide counters of the scheduler state machine, written with relaxed
// atomic adds on the scheduler thread and read from any thread (run summary,
// metrics functions, stall detector).

#include <atomic>
#include <cstdint>

#include "core/observe/perf_counters.hpp"

namespace zelkor::core::scheduler {

struct SchedulerPerf {
  TimedCounter transition_total;
  TimedCounter transition_released_waiting;
  TimedCounter transition_waiting_processing;
  TimedCounter transition_processing_memory;
  TimedCounter decisions;
  TimedCounter handle_update_graph;
  TimedCounter handle_task_finished;
  std::atomic<std::uint64_t> cost_evaluations{0};
  std::atomic<std::uint64_t> cost_deps_scanned{0};
  std::atomic<std::uint64_t> rootish_workers_scanned{0};
  std::atomic<std::uint64_t> speculate_calls{0};
  std::atomic<std::uint64_t> speculate_dependents_scanned{0};
  std::atomic<std::uint64_t> speculative_placements{0};
  std::atomic<std::uint64_t> tasks_submitted{0};
  std::atomic<std::uint64_t> tasks_completed{0};
  // Failures reported by any worker, in this process or another.
  std::atomic<std::uint64_t> tasks_failed{0};
  std::atomic<std::uint64_t> messages_sent_to_workers{0};
  std::atomic<std::uint64_t> messages_sent_to_clients{0};
  std::atomic<std::uint64_t> failed_transfer_keys{0};
  std::atomic<std::uint64_t> messages_received{0};
  std::atomic<std::uint64_t> batches_received{0};
  std::atomic<std::uint64_t> wire_sends_to_workers{0};  // one per batch written to a worker
  std::atomic<std::uint64_t> wire_sends_to_clients{0};  // one per batch written to a client
  std::atomic<std::uint64_t> wire_recv_from_workers{0};
  std::atomic<std::uint64_t> wire_recv_from_clients{0};

  // Zeroes every field; a field added above belongs here too.
  void reset() noexcept;
};

SchedulerPerf& scheduler_perf() noexcept;

// Wall-clock ns since the UNIX epoch of the last / first transitions batch
// that made progress; 0 = none yet.
extern std::atomic<std::uint64_t> LAST_PROGRESS_NS;
extern std::atomic<std::uint64_t> FIRST_PROGRESS_NS;

}  // namespace zelkor::core::scheduler
