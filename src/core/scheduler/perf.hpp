#pragma once
// Process-wide counters of the scheduler state machine, written with relaxed
// atomic adds on the scheduler thread and read from any thread (run summary,
// metrics functions, stall detector).

#include <atomic>
#include <cstdint>

namespace zelkor::core::scheduler {

struct TimedCounter {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> total_ns{0};
  void add(std::uint64_t ns, std::uint64_t n = 1) noexcept {
    count.fetch_add(n, std::memory_order_relaxed);
    total_ns.fetch_add(ns, std::memory_order_relaxed);
  }
};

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
  std::atomic<std::uint64_t> messages_sent_to_workers{0};
  std::atomic<std::uint64_t> messages_sent_to_clients{0};
  std::atomic<std::uint64_t> failed_transfer_keys{0};
};

SchedulerPerf& scheduler_perf() noexcept;

// Wall-clock ns since the UNIX epoch of the last / first transitions batch
// that made progress; 0 = none yet.
extern std::atomic<std::uint64_t> LAST_PROGRESS_NS;
extern std::atomic<std::uint64_t> FIRST_PROGRESS_NS;

// The process-wide switch that makes every transitions batch validate the
// state; off at load.
void set_validation_enabled(bool on) noexcept;
bool validation_enabled() noexcept;

inline void relaxed_add(std::atomic<std::uint64_t>& c, std::uint64_t n) noexcept {
  c.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace zelkor::core::scheduler
