#pragma once
// An unbounded first-in first-out queue between threads with any number of
// senders and receivers; a receive blocks the calling thread. Each item is
// taken by exactly one receiver.
//
// Both ends are copyable handles. The queue closes for its receivers once
// every sender is gone and the buffered items are drained; it refuses sends
// once every receiver is gone. The lock is held only to push or pop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zelkor::core {

namespace detail {
template <class T>
struct BlockingQueueState {
  std::mutex mutex;  // guards everything below
  std::condition_variable ready;
  std::deque<T> items;
  // items.size(), readable without the lock (try_recv's quick look).
  std::atomic<std::size_t> queued{0};
  // Set while one receiver polls try_recv instead of blocking: the next send
  // clears it and leaves the blocked receivers asleep, as the poller takes
  // that item (or finds it under the lock once it stops polling).
  std::atomic<bool> polled{false};
  std::size_t senders = 0;
  std::size_t receivers = 0;
};
}  // namespace detail

template <class T>
class BlockingSender {
 public:
  BlockingSender() = default;
  explicit BlockingSender(std::shared_ptr<detail::BlockingQueueState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  BlockingSender(const BlockingSender& other) : BlockingSender(other.state_) {}
  BlockingSender(BlockingSender&& other) noexcept = default;
  BlockingSender& operator=(BlockingSender other) noexcept {
    reset();
    state_ = std::move(other.state_);
    return *this;
  }
  ~BlockingSender() { reset(); }

  // Never waits; false (the item dropped) when no receiver is left.
  bool send(T item) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return false;
      state_->items.push_back(std::move(item));
      state_->queued.store(state_->items.size(), std::memory_order_release);
    }
    if (state_->polled.load(std::memory_order_relaxed) && state_->polled.exchange(false, std::memory_order_acq_rel)) {
      return true;
    }
    state_->ready.notify_one();
    return true;
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

  void reset() noexcept {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::BlockingQueueState<T>> state_;
};

template <class T>
class BlockingReceiver {
 public:
  BlockingReceiver() = default;
  explicit BlockingReceiver(std::shared_ptr<detail::BlockingQueueState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
    }
  }
  BlockingReceiver(const BlockingReceiver& other) : BlockingReceiver(other.state_) {}
  BlockingReceiver(BlockingReceiver&& other) noexcept = default;
  BlockingReceiver& operator=(BlockingReceiver other) noexcept {
    reset();
    state_ = std::move(other.state_);
    return *this;
  }
  ~BlockingReceiver() { reset(); }

  // The next item, blocking until one comes; nullopt once every sender is
  // gone and nothing is buffered.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return pop_locked();
  }

  // As recv, giving up after `timeout` (nullopt then too; closed() tells).
  std::optional<T> recv_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout, [&] { return !state_->items.empty() || state_->senders == 0; });
    return pop_locked();
  }

  // The next item if one is buffered; never waits. Cheap while the queue
  // is empty, so a waiting thread may poll it.
  std::optional<T> try_recv() {
    if (state_->queued.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  // One receiver at a time may poll try_recv in a loop instead of blocking:
  // true when this one may (the claim is then its until release_spin),
  // false when another receiver already polls. The send that finds the claim
  // takes it and wakes no blocked receiver, so after release_spin the
  // claimant must have taken an item or look under the lock (recv) before it
  // sleeps. Later sends wake blocked receivers as usual.
  bool try_claim_spin() noexcept {
    return !state_->polled.load(std::memory_order_relaxed) && !state_->polled.exchange(true, std::memory_order_acq_rel);
  }
  void release_spin() noexcept {
    // A send that took the claim counted on this receiver for its item; if
    // items are still buffered (the claimant took an earlier one), a blocked
    // receiver is woken for them.
    if (!state_->polled.exchange(false, std::memory_order_acq_rel) &&
        state_->queued.load(std::memory_order_acquire) > 0) {
      state_->ready.notify_one();
    }
  }

  // Every sender gone and nothing buffered.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.empty() && state_->senders == 0;
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

  void reset() noexcept {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->receivers == 0) {
        dropped.swap(state_->items);
        state_->queued.store(0, std::memory_order_release);
      }
    }
    state_.reset();
  }

 private:
  std::optional<T> pop_locked() {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->queued.store(state_->items.size(), std::memory_order_release);
    return out;
  }

  std::shared_ptr<detail::BlockingQueueState<T>> state_;
};

template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> make_blocking_queue() {
  auto state = std::make_shared<detail::BlockingQueueState<T>>();
  return {BlockingSender<T>(state), BlockingReceiver<T>(state)};
}

}  // namespace zelkor::core
