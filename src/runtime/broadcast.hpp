#pragma once
// Broadcast: one stream of values that every subscribed receiver sees in
// full, kept in a ring of fixed capacity. A send never waits: into a full
// ring it overwrites the oldest value, and a receiver that had not read that
// value yet learns how many it missed (Lagged) and goes on from the oldest
// value still held. A receiver sees only values sent after it subscribed.
//
// Values are shared, never copied per receiver. Senders and receivers are
// thread-safe handles; the stream ends for a receiver once every sender is
// gone and it has read what is left.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "runtime/async.hpp"
#include "runtime/sender_handle.hpp"
#include "runtime/wait_op.hpp"

namespace zelkor::runtime {

struct Lagged {
  std::uint64_t missed = 0;
};
struct BroadcastClosed {};

template <class T>
using BroadcastItem = std::variant<std::shared_ptr<const T>, Lagged, BroadcastClosed>;

namespace detail {

template <class T>
class BroadcastState final : public WaitOwner {
 public:
  explicit BroadcastState(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // The receiver's next item at its cursor, or a parked op to wait on.
  BroadcastItem<T> take(std::uint64_t& cursor, std::shared_ptr<WaitOp>& park) {
    std::lock_guard lock(mu_);
    const std::uint64_t oldest = next_ - ring_.size();
    if (cursor < oldest) {
      const std::uint64_t missed = oldest - cursor;
      cursor = oldest;
      return Lagged{missed};
    }
    if (cursor < next_) return ring_[cursor++ - oldest];
    if (senders_ == 0) return BroadcastClosed{};
    park = std::make_shared<WaitOp>(this);
    waiting_.push_back(park);
    return BroadcastClosed{};
  }

  // Dropped when no receiver is subscribed.
  void send(std::shared_ptr<const T> value) {
    std::vector<std::shared_ptr<WaitOp>> wake;
    std::shared_ptr<const T> dropped;
    {
      std::lock_guard lock(mu_);
      if (receivers_ == 0) return;
      if (ring_.size() == capacity_) {
        dropped = std::move(ring_.front());
        ring_.pop_front();
      }
      ring_.push_back(std::move(value));
      ++next_;
      wake.swap(waiting_);
    }
    for (auto& op : wake) op->wake(true);
  }

  std::uint64_t subscribe() {
    std::lock_guard lock(mu_);
    ++receivers_;
    return next_;
  }
  void unsubscribe() {
    std::lock_guard lock(mu_);
    --receivers_;
    // Nobody can read what is held any more: let it go now.
    if (receivers_ == 0) ring_.clear();
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(mu_);
    return receivers_;
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::vector<std::shared_ptr<WaitOp>> wake;
    {
      std::lock_guard lock(mu_);
      if (--senders_ == 0) wake.swap(waiting_);
    }
    for (auto& op : wake) op->wake(true);
  }

  bool withdraw(WaitOp* op) noexcept override {
    std::lock_guard lock(mu_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->get() == op) {
        waiting_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  const std::size_t capacity_;
  std::deque<std::shared_ptr<const T>> ring_;
  std::uint64_t next_ = 0;  // sequence number of the next value sent
  std::vector<std::shared_ptr<WaitOp>> waiting_;
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)), cursor_(state_->subscribe()) {}
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), cursor_(other.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
      cursor_ = other.cursor_;
    }
    return *this;
  }
  ~BroadcastReceiver() { reset(); }

  // The next value, the number of values missed, or the end of the stream.
  Async<BroadcastItem<T>> recv() {
    for (;;) {
      std::shared_ptr<detail::WaitOp> park;
      BroadcastItem<T> item = state_->take(cursor_, park);
      if (!park) co_return item;
      co_await detail::WaitOp::wait(park);
    }
  }
  // Without waiting: nothing to read yet gives nullopt.
  std::optional<BroadcastItem<T>> try_recv() {
    std::shared_ptr<detail::WaitOp> park;
    BroadcastItem<T> item = state_->take(cursor_, park);
    if (park) {
      state_->withdraw(park.get());
      return std::nullopt;
    }
    return item;
  }

  void reset() {
    if (state_) {
      state_->unsubscribe();
      state_.reset();
    }
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t cursor_ = 0;
};

template <class T>
class BroadcastSender : public SenderHandle<detail::BroadcastState<T>> {
 public:
  using SenderHandle<detail::BroadcastState<T>>::SenderHandle;

  // Never waits. With no receiver subscribed the value is dropped.
  void send(std::shared_ptr<const T> value) const { this->state().send(std::move(value)); }
  std::size_t receiver_count() const { return this->state().receiver_count(); }
  // A receiver of the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(this->shared_state()); }
};

// A sender without a receiver; receivers come from subscribe().
template <class T>
BroadcastSender<T> broadcast(std::size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace zelkor::runtime
