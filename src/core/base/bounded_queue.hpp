#pragma once
// A bounded multi-producer, single-consumer hand-over between threads.
// Senders never wait for room: a send into a full queue, or one made after
// the receiver is gone, drops the item. The receiver takes everything waiting
// in one go. The lock is held only for a push or a swap.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/cpu_relax.hpp"

namespace zelkor::core {

namespace detail {

// The queue's lock: held only for a push or a swap, it is nearly always
// free, and then taken with one exchange (a mutex costs two calls into the
// thread library per push). A thread that finds it held spins briefly, then
// yields, so that a holder put to sleep gets its processor back.
class HandOverLock {
 public:
  void lock() noexcept {
    while (held_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; held_.load(std::memory_order_relaxed); ++spins) {
        if (spins < 64) {
          cpu_relax();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

template <class T>
struct BoundedQueueState {
  explicit BoundedQueueState(std::size_t cap) : capacity(cap) {}
  HandOverLock mutex;  // guards items and receiver_alive
  std::vector<T> items;
  bool receiver_alive = true;
  std::uint64_t dropped_full = 0;  // items refused for want of room
  const std::size_t capacity;
};
}  // namespace detail

// Sending end; copies share one queue.
template <class T>
class BoundedQueueSender {
 public:
  BoundedQueueSender() = default;
  explicit BoundedQueueSender(std::shared_ptr<detail::BoundedQueueState<T>> state)
      : state_(std::move(state)) {}

  // False when the item was dropped (queue full or receiver gone).
  bool try_send(T item) const { return try_emplace(std::move(item)); }

  // The same for an item made in place from `args`.
  template <class... Args>
  bool try_emplace(Args&&... args) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (!admits_locked()) return false;
    state_->items.emplace_back(std::forward<Args>(args)...);
    return true;
  }

  // Whether a send made now would be dropped; a drop for want of room is
  // counted here, as that send would have counted it, so that a sender may
  // skip making the item. False leaves the send to be made (which may still
  // find the queue filled by another sender meanwhile).
  bool refuses() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !admits_locked();
  }

 private:
  // Under the lock: whether an item may go in; a drop for want of room is
  // counted.
  bool admits_locked() const {
    if (!state_->receiver_alive) return false;
    if (state_->items.size() >= state_->capacity) {
      ++state_->dropped_full;
      return false;
    }
    return true;
  }

  std::shared_ptr<detail::BoundedQueueState<T>> state_;
};

// Receiving end; move-only. Dropping it makes every later send a drop.
template <class T>
class BoundedQueueReceiver {
 public:
  BoundedQueueReceiver() = default;
  explicit BoundedQueueReceiver(std::shared_ptr<detail::BoundedQueueState<T>> state)
      : state_(std::move(state)) {}
  BoundedQueueReceiver(BoundedQueueReceiver&&) noexcept = default;
  BoundedQueueReceiver& operator=(BoundedQueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BoundedQueueReceiver() { close(); }

  // Replaces `out` with every waiting item, in arrival order. Passing the same
  // vector each time reuses its storage.
  void drain_into(std::vector<T>& out) {
    out.clear();
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    out.swap(state_->items);
  }

  // Items dropped because the queue was full since the last call.
  std::uint64_t take_dropped() {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->dropped_full, 0);
  }

  std::vector<T> drain() {
    std::vector<T> out;
    drain_into(out);
    return out;
  }

 private:
  void close() noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
  }

  std::shared_ptr<detail::BoundedQueueState<T>> state_;
};

template <class T>
std::pair<BoundedQueueSender<T>, BoundedQueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::BoundedQueueState<T>>(capacity);
  return {BoundedQueueSender<T>(state), BoundedQueueReceiver<T>(state)};
}

}  // namespace zelkor::core
