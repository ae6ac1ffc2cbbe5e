#pragma once
// Process-wide performance counters of the worker runtime, the Python task
// execution and the Python client (the "python" section). Any thread adds with relaxed atomic adds
// at any time; readers see each field on its own (no snapshot across fields).
// The scheduler's own counters are in core/observe/scheduler_perf.hpp.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zelkor::core {

// Total nanoseconds and number of measured operations.
struct TimedCounter {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> total_ns{0};
  void add(std::uint64_t ns, std::uint64_t n = 1) noexcept {
    count.fetch_add(n, std::memory_order_relaxed);
    total_ns.fetch_add(ns, std::memory_order_relaxed);
  }
  // Adds the monotonic time since `start` as one operation.
  void add_since(std::chrono::steady_clock::time_point start) noexcept {
    auto elapsed = std::chrono::steady_clock::now() - start;
    add(elapsed.count() > 0
            ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count())
            : 0);
  }
  void reset() noexcept {
    count.store(0, std::memory_order_relaxed);
    total_ns.store(0, std::memory_order_relaxed);
  }
};

inline void reset_counter(std::atomic<std::uint64_t>& c) noexcept { c.store(0, std::memory_order_relaxed); }

struct WorkerPerf {
  TimedCounter task_execute;  // one call of the execution callback
  TimedCounter exec_acquire_gil;
  TimedCounter exec_import_pickle;
  TimedCounter exec_deserialize;  // function, arguments and dependencies together
  TimedCounter exec_deser_func;
  TimedCounter exec_deser_args;
  TimedCounter exec_resolve_deps;
  TimedCounter exec_call;
  TimedCounter exec_serialize_result;
  std::atomic<std::uint64_t> tasks_executed{0};
  std::atomic<std::uint64_t> tasks_failed{0};
  std::atomic<std::uint64_t> messages_sent{0};
  std::atomic<std::uint64_t> messages_received{0};
  std::atomic<std::uint64_t> wire_sends_to_scheduler{0};
  std::atomic<std::uint64_t> wire_recv_from_scheduler{0};
  std::atomic<std::uint64_t> wire_batches_recv_from_scheduler{0};

  // Zeroes every field; a field added above belongs here too.
  void reset() noexcept;
};

struct PythonPerf {
  TimedCounter submit_total;
  TimedCounter cloudpickle_dumps;
  TimedCounter cloudpickle_loads;
  TimedCounter future_result_wait;
  std::atomic<std::uint64_t> submits{0};
  std::atomic<std::uint64_t> func_cache_hits{0};
  std::atomic<std::uint64_t> func_cache_misses{0};
  std::atomic<std::uint64_t> wire_sends_to_scheduler{0};
  std::atomic<std::uint64_t> wire_recv_from_scheduler{0};

  // Zeroes every field; a field added above belongs here too.
  void reset() noexcept;
};

WorkerPerf& worker_perf() noexcept;
PythonPerf& python_perf() noexcept;

}  // namespace zelkor::core
