#pragma once
// Process-wide performance counters of the worker runtime, the Python task
// execution and the Python client (the "python" section). Any thread adds with relaxed atomic adds
// at any time; readers see each field on its own (no snapshot across fields).
// The scheduler's own counters are in core/observe/scheduler_perf.hpp; the
// members of each are listed in core/observe/perf_counter_lists.hpp.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/observe/perf_counter_lists.hpp"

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

struct WorkerPerf {
  ZELKOR_WORKER_PERF(ZELKOR_PERF_TIMING_MEMBER, ZELKOR_PERF_COUNTER_MEMBER)

  void reset() noexcept { ZELKOR_WORKER_PERF(ZELKOR_PERF_TIMING_RESET, ZELKOR_PERF_COUNTER_RESET) }
};

struct PythonPerf {
  ZELKOR_PYTHON_PERF(ZELKOR_PERF_TIMING_MEMBER, ZELKOR_PERF_COUNTER_MEMBER)

  void reset() noexcept { ZELKOR_PYTHON_PERF(ZELKOR_PERF_TIMING_RESET, ZELKOR_PERF_COUNTER_RESET) }
};

WorkerPerf& worker_perf() noexcept;
PythonPerf& python_perf() noexcept;

}  // namespace zelkor::core
