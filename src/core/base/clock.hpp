#pragma once
// The process's clocks. now_ns stamps everything that crosses processes
// (spans, metrics, task phases, leases): it follows the wall clock until the
// time base is captured, then runs monotonically from the wall-clock reading
// taken at the capture. Captured log records use the plain wall clock.

#include <chrono>
#include <cstdint>

namespace zelkor::core {

// Wall-clock nanoseconds since the UNIX epoch, 0 before it.
std::uint64_t wall_clock_now_ns() noexcept;

std::uint64_t now_ns() noexcept;
// A plain monotonic reading, for measuring intervals within this process.
inline std::uint64_t steady_ns() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
// now_ns as of a steady-clock reading the caller has taken anyway: one
// reading serves both (the wall clock is read when the base is not captured).
std::uint64_t now_ns_at(std::chrono::steady_clock::time_point mono) noexcept;

// Captures the time base once per process (concurrent first calls capture
// once); later calls change nothing.
void capture_time_base() noexcept;
bool time_base_captured() noexcept;

}  // namespace zelkor::core
