#pragma once
// The sender flush clock: measures the wall time during which at least one
// flush to any peer was in progress (server_busy().sender_busy_ns; not a sum
// over peers) and counts the busy periods that ended. Any thread; its lock
// is held only for the two fields, never across a wait.

#include <atomic>
#include <cstdint>
#include <utility>

namespace zelkor::scheduler {

// Marks one flush in progress while it lives: the first of overlapping
// flushes opens a busy period and the last closes it.
class SenderFlushClock {
 public:
  SenderFlushClock();
  ~SenderFlushClock();
  // The flush goes on under the new owner; the moved-from clock marks nothing.
  SenderFlushClock(SenderFlushClock&& other) noexcept : live_(std::exchange(other.live_, false)) {}
  SenderFlushClock(const SenderFlushClock&) = delete;
  SenderFlushClock& operator=(const SenderFlushClock&) = delete;
  SenderFlushClock& operator=(SenderFlushClock&&) = delete;

 private:
  bool live_ = true;
};

// now_ns at which the busy period in progress began; 0 when none is.
std::uint64_t sender_busy_since_ns() noexcept;

// Busy periods that have ended.
std::atomic<std::uint64_t>& sender_busy_periods() noexcept;

}  // namespace zelkor::scheduler
