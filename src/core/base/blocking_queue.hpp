#pragma once
// An unbounded first-in first-out queue between threads with any number of
// senders and receivers; a receive blocks the calling thread. Each item is
// taken by exactly one receiver.
//
// Both ends are copyable handles. The queue closes for its receivers once
// every sender is gone and the buffered items are drained; it refuses sends
// once every receiver is gone. The lock is held only to push or pop.
//
// A blocked receiver sleeps on a futex word outside the lock, and a send
// makes a system call only when a receiver sleeps that no earlier send has
// woken yet: one that finds every receiver awake costs no system call, and
// a hand-off of k items wakes up to k sleepers in one call, so that many
// receivers start on a batch at once. (A condition variable woke the
// receiver into a lock marked contended, so each wake cost a third call to
// hand the lock back.)

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/ring_fifo.hpp"

namespace zelkor::core {

namespace detail {

// Sleeps while `word` holds `seen`, at most `timeout` when one is given; a
// wake, a changed word or a signal ends it early (the caller looks again).
inline void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen,
                       const std::chrono::nanoseconds* timeout = nullptr) noexcept {
  timespec ts{};
  if (timeout != nullptr) {
    const auto ns = timeout->count() > 0 ? timeout->count() : 0;
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen,
            timeout != nullptr ? &ts : nullptr, nullptr, 0);
}

inline void futex_wake(std::atomic<std::uint32_t>& word, int count) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

template <class T>
struct BlockingQueueState {
  std::mutex mutex;  // guards everything below but the atomics
  RingFifo<T> items;
  // items.size(), readable without the lock (try_recv's quick look).
  std::atomic<std::size_t> queued{0};
  // Set while one receiver polls try_recv instead of blocking: the next send
  // clears it and leaves the blocked receivers asleep, as the poller takes
  // that item (or finds it under the lock once it stops polling).
  std::atomic<bool> polled{false};
  std::size_t senders = 0;
  std::size_t receivers = 0;
  // Receivers asleep on `wake_word`, and how many of them a send has woken
  // that have not yet looked again: a send wakes only when sleepers > woken.
  std::size_t sleepers = 0;
  std::size_t woken = 0;
  // Moves on every wake, so a receiver that read it under the lock and
  // sleeps after a send's change does not sleep at all.
  std::atomic<std::uint32_t> wake_word{0};

  // Under the lock: how many of up to `wanted` sleepers are left for this
  // caller to wake; they are then counted as woken and the word moved
  // (wake(count) follows the unlock).
  int claim_sleepers(std::size_t wanted) noexcept {
    const std::size_t count = std::min(wanted, sleepers - woken);
    if (count == 0) return 0;
    woken += count;
    wake_word.fetch_add(1, std::memory_order_release);
    return static_cast<int>(std::min<std::size_t>(count, INT_MAX));
  }
  void wake(int count) noexcept {
    if (count > 0) futex_wake(wake_word, count);
  }
  // Under the lock: every sleeper counted as woken, the word moved.
  bool claim_all() noexcept {
    if (sleepers == 0) return false;
    woken = sleepers;
    wake_word.fetch_add(1, std::memory_order_release);
    return true;
  }
  void wake_all() noexcept { futex_wake(wake_word, INT_MAX); }

  // Blocks (the lock held on entry and on return) until an item is buffered,
  // every sender is gone, or `deadline` passes. True unless it timed out.
  template <class Clock>
  bool wait_locked(std::unique_lock<std::mutex>& lock,
                   const std::optional<typename Clock::time_point>& deadline) {
    while (items.empty() && senders > 0) {
      std::optional<std::chrono::nanoseconds> left;
      if (deadline) {
        left = *deadline - Clock::now();
        if (*left <= std::chrono::nanoseconds::zero()) return false;
      }
      const std::uint32_t seen = wake_word.load(std::memory_order_acquire);
      ++sleepers;
      lock.unlock();
      futex_wait(wake_word, seen, left ? &*left : nullptr);
      lock.lock();
      --sleepers;
      if (woken > 0) --woken;
    }
    return true;
  }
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
    int wake = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return false;
      state_->items.push_back(std::move(item));
      state_->queued.store(state_->items.size(), std::memory_order_release);
      if (!take_poll_claim()) wake = state_->claim_sleepers(1);
    }
    state_->wake(wake);
    return true;
  }

  // Sends every item of `items` in order, taking the lock once and waking a
  // sleeping receiver for each item (as many as sleep) in one call; `items`
  // is left empty. False (all dropped) when no receiver is left.
  bool send_all(std::vector<T>& items) const {
    if (!state_ || items.empty()) {
      items.clear();
      return state_ != nullptr;
    }
    int wake = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) {
        items.clear();
        return false;
      }
      for (T& item : items) state_->items.push_back(std::move(item));
      state_->queued.store(state_->items.size(), std::memory_order_release);
      // A poller takes the first item; a sleeper is woken for each other.
      const std::size_t unclaimed = items.size() - (take_poll_claim() ? 1 : 0);
      wake = state_->claim_sleepers(unclaimed);
    }
    items.clear();
    state_->wake(wake);
    return true;
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

  void reset() noexcept {
    if (!state_) return;
    bool wake = false;
    {
      std::lock_guard lock(state_->mutex);
      // The last sender wakes every sleeper: the queue ends for them.
      wake = --state_->senders == 0 && state_->claim_all();
    }
    if (wake) state_->wake_all();
    state_.reset();
  }

 private:
  // A receiver that polls takes the item just pushed (or finds it under the
  // lock once it stops polling): no sleeper needs waking for it.
  bool take_poll_claim() const noexcept {
    return state_->polled.load(std::memory_order_relaxed) && state_->polled.exchange(false, std::memory_order_acq_rel);
  }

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
    state_->template wait_locked<std::chrono::steady_clock>(lock, std::nullopt);
    return pop_locked();
  }

  // As recv, giving up after `timeout` (nullopt then too; closed() tells).
  std::optional<T> recv_for(std::chrono::nanoseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    std::unique_lock lock(state_->mutex);
    state_->template wait_locked<Clock>(lock, deadline);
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
    // A send that took the claim counted on this receiver for one item; if
    // items are still buffered (the claimant took an earlier one), a blocked
    // receiver is woken for that one (the send woke sleepers for the rest).
    if (!state_->polled.exchange(false, std::memory_order_acq_rel) &&
        state_->queued.load(std::memory_order_acquire) > 0) {
      int wake = 0;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty()) wake = state_->claim_sleepers(1);
      }
      state_->wake(wake);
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
    RingFifo<T> dropped;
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
// g++ 12 loses track of which alternative a variant item holds once the
// optional is returned and inlined into a caller, and reports the members of
// the alternative it does not hold as maybe uninitialized; `out` is always
// built from the front item.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  std::optional<T> pop_locked() {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->queued.store(state_->items.size(), std::memory_order_release);
    return out;
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  std::shared_ptr<detail::BlockingQueueState<T>> state_;
};

template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> make_blocking_queue() {
  auto state = std::make_shared<detail::BlockingQueueState<T>>();
  return {BlockingSender<T>(state), BlockingReceiver<T>(state)};
}

}  // namespace zelkor::core
