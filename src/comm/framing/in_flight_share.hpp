#pragma once
// The count of received value bytes the worker has not yet taken up, and
// one data frame's share of it.

#include <atomic>
#include <cstdint>
#include <utility>

#include "core/base/arith.hpp"

namespace zelkor::comm {

// Value bytes of received data frames not yet taken up by the worker. The
// frame decoder raises it by each key's nbytes of 1 or more; a frame that
// fails or is abandoned gives its share back.
inline std::atomic<std::int64_t> inbound_in_flight_bytes{0};

namespace framing {

// What one data frame added to an in-flight count: given back when the share
// is dropped, unless keep() hands it over to whoever takes the values up.
class InFlightShare {
 public:
  explicit InFlightShare(std::atomic<std::int64_t>& counter = inbound_in_flight_bytes) noexcept
      : counter_(&counter) {}
  InFlightShare(InFlightShare&& other) noexcept
      : counter_(other.counter_), total_(std::exchange(other.total_, 0)) {}
  InFlightShare& operator=(InFlightShare&& other) noexcept {
    if (this != &other) {
      give_back();
      counter_ = other.counter_;
      total_ = std::exchange(other.total_, 0);
    }
    return *this;
  }
  ~InFlightShare() { give_back(); }

  // The sizes come from the peer: a frame's share stops at the largest
  // count rather than overflowing, and gives back exactly what it added.
  void add(std::int64_t nbytes) noexcept {
    if (nbytes < 1) return;
    const std::int64_t grown = core::scheduler::sat_add(total_, nbytes);
    counter_->fetch_add(grown - total_, std::memory_order_relaxed);
    total_ = grown;
  }
  // Takes over a share already counted (the same sizes, added the same way).
  void adopt(std::int64_t nbytes) noexcept {
    if (nbytes >= 1) total_ = core::scheduler::sat_add(total_, nbytes);
  }
  void keep() noexcept { total_ = 0; }
  std::int64_t total() const noexcept { return total_; }

 private:
  void give_back() noexcept {
    if (total_ != 0) counter_->fetch_sub(std::exchange(total_, 0), std::memory_order_relaxed);
  }

  std::atomic<std::int64_t>* counter_;
  std::int64_t total_ = 0;
};

}  // namespace framing
}  // namespace zelkor::comm
