/*
 * Measures overlapping flushes as one stretch of wall time, using a count and a start time under
 * one mutex. The flush that raises the count from 0 stamps the start, and the one that brings it
 * back to 0 adds the elapsed time. Flushes from 100 to 300 ns and from 200 to 500 ns add 400 ns
 * and one period.
 */
#include "scheduler/outbound/sender_clock.hpp"

#include <mutex>

#include "core/base/clock.hpp"
#include "scheduler/summary/busy_counters.hpp"

namespace zelkor::scheduler {

namespace {

struct FlushPeriod {
  std::mutex mutex;
  std::uint64_t active = 0;    // flushes in progress
  std::uint64_t start_ns = 0;  // now_ns when the period opened; 0: none open
};
FlushPeriod g_period;
std::atomic<std::uint64_t> g_periods{0};

}  // namespace

std::atomic<std::uint64_t>& sender_busy_periods() noexcept { return g_periods; }

std::uint64_t sender_busy_since_ns() noexcept {
  std::lock_guard lock(g_period.mutex);
  return g_period.start_ns;
}

SenderFlushClock::SenderFlushClock() {
  std::lock_guard lock(g_period.mutex);
  if (g_period.active++ == 0) g_period.start_ns = core::now_ns();
}

SenderFlushClock::~SenderFlushClock() {
  // A moved-from clock must not lower the count, or one flush would be taken off twice.
  if (!live_) return;
  std::lock_guard lock(g_period.mutex);
  if (g_period.active == 0 || --g_period.active > 0) return;
  if (g_period.start_ns != 0) {
    const std::uint64_t now = core::now_ns();
    // Adds 0 if the clock reads earlier than the start, where the unsigned difference would wrap.
    server_busy().sender_busy_ns.fetch_add(now > g_period.start_ns ? now - g_period.start_ns : 0,
                                           std::memory_order_relaxed);
    g_periods.fetch_add(1, std::memory_order_relaxed);
  }
  g_period.start_ns = 0;
}

}  // namespace zelkor::scheduler
