#pragma once
// The scheduler state machine's counters (kept with the other roles' in
// core/observe/scheduler_perf.hpp), the clock its timings read, and its
// validation switch.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/observe/scheduler_perf.hpp"

namespace zelkor::core::scheduler {

// The process-wide switch that makes every transitions batch validate the
// state; off at load.
void set_validation_enabled(bool on) noexcept;
bool validation_enabled() noexcept;

// A monotonic reading, only for timing counters; no decision depends on it.
inline std::uint64_t steady_ns() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

inline void relaxed_add(std::atomic<std::uint64_t>& c, std::uint64_t n) noexcept {
  c.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace zelkor::core::scheduler
