/*
 * Timestamps are a stored wall-clock reading plus the steady time elapsed since it was taken. The
 * acquire load of g_captured pairs with the release store made after g_base is filled, so a reader
 * that sees true also sees both of its fields.
 */
#include "core/base/clock.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

namespace zelkor::core {

namespace {

struct TimeBase {
  std::uint64_t wall_ns = 0;
  std::chrono::steady_clock::time_point mono;
};

TimeBase g_base;                      // written once, before g_captured is set
std::atomic<bool> g_captured{false};  // release on capture, acquire on read
std::once_flag g_capture_once;

}  // namespace

std::uint64_t wall_clock_now_ns() noexcept {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A negative count would wrap to a huge value when cast to unsigned.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::uint64_t now_ns() noexcept {
  if (!g_captured.load(std::memory_order_acquire)) return wall_clock_now_ns();
  return now_ns_at(std::chrono::steady_clock::now());
}

std::uint64_t now_ns_at(std::chrono::steady_clock::time_point mono) noexcept {
  if (!g_captured.load(std::memory_order_acquire)) return wall_clock_now_ns();
  auto elapsed = mono - g_base.mono;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // A reading older than the capture counts as zero elapsed: with wall_ns 1000, one taken 5 ns
  // earlier gives 1000, not 995.
  return g_base.wall_ns + (ns < 0 ? 0 : static_cast<std::uint64_t>(ns));
}

void capture_time_base() noexcept {
  std::call_once(g_capture_once, [] {
    g_base.wall_ns = wall_clock_now_ns();
    g_base.mono = std::chrono::steady_clock::now();
    g_captured.store(true, std::memory_order_release);
  });
}

bool time_base_captured() noexcept { return g_captured.load(std::memory_order_acquire); }

}  // namespace zelkor::core
