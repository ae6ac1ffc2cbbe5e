/*
 * Derives the wall-clock and monotonic nanoseconds of a state time from one steady-clock reading,
 * so that both describe the same instant.
 */
#include "scheduler/parts/state_time.hpp"

#include <chrono>

#include "core/base/clock.hpp"

namespace zelkor::scheduler {

Time time_now() noexcept { return time_at(std::chrono::steady_clock::now()); }

Time time_at(std::chrono::steady_clock::time_point mono) noexcept {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(mono.time_since_epoch()).count();
  return Time{core::now_ns_at(mono), static_cast<std::uint64_t>(since)};
}

}  // namespace zelkor::scheduler
