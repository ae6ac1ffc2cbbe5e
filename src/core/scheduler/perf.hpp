#pragma once
// The scheduler state machine's counters (kept with the other roles' in
// core/observe/scheduler_perf.hpp), the clock its timings read, and its
// validation switch.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/base/clock.hpp"
#include "core/observe/scheduler_perf.hpp"

namespace zelkor::core::scheduler {

// The process-wide switch that makes every transitions batch validate the
// state; off at load.
void set_validation_enabled(bool on) noexcept;
bool validation_enabled() noexcept;

inline void relaxed_add(std::atomic<std::uint64_t>& c, std::uint64_t n) noexcept {
  c.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace zelkor::core::scheduler
