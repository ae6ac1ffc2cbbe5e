#pragma once
// Multi-producer queues between tasks and threads: bounded (a send waits for
// room) and unbounded (a send never waits), with a one-shot built on the
// bounded form.
//
// Senders are copyable handles; the queue closes for its receiver once every
// sender is gone and the buffered items are drained. The receiver is
// move-only; when it is closed or gone, sends fail ("receiver gone") and
// blocked senders are released. Items are delivered in FIFO order; a waiting
// receiver is handed its item directly, so a cancelled receive never loses
// one. All operations are thread-safe; a receive may also block a foreign
// thread (recv_blocking).

#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/ring_fifo.hpp"
#include "runtime/async.hpp"
#include "runtime/sender_handle.hpp"
#include "runtime/wait_op.hpp"

namespace zelkor::runtime {

enum class TrySendError { Full, Closed };
enum class TryRecvError { Empty, Closed };

namespace detail {

template <class T>
struct ItemOp final : WaitOp {
  using WaitOp::WaitOp;
  std::optional<T> value;
};

template <class T>
class QueueState final : public WaitOwner {
 public:
  using Op = ItemOp<T>;

  explicit QueueState(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // Sending side. Returns the op to wake (a receiver handed the item), if any.
  enum class Admit { Sent, Full, Closed };
  Admit admit(T& value) {
    std::shared_ptr<Op> receiver;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Admit::Closed;
      if (!receivers_.empty()) {
        receiver = std::move(receivers_.front());
        receivers_.pop_front();
        receiver->value.emplace(std::move(value));
      } else if (items_.size() < capacity_) {
        items_.push_back(std::move(value));
      } else {
        return Admit::Full;
      }
    }
    if (receiver) receiver->wake(true);
    return Admit::Sent;
  }

  // Admits every item of [first, last) (each converted to T) under one
  // lock, or none: Full when the buffer lacks room for all of them. Waiting
  // receivers are handed the first items, one each.
  template <class It>
  Admit admit_range(It first, It last) {
    if (first == last) return Admit::Sent;
    // The common case of one waiting receiver needs no list.
    std::shared_ptr<Op> receiver;
    std::vector<std::shared_ptr<Op>> more;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Admit::Closed;
      const auto count = static_cast<std::size_t>(std::distance(first, last));
      const std::size_t direct = std::min(count, receivers_.size());
      if (count - direct > capacity_ - items_.size()) return Admit::Full;
      for (std::size_t i = 0; i < direct; ++i, ++first) {
        std::shared_ptr<Op> op = std::move(receivers_.front());
        receivers_.pop_front();
        op->value.emplace(std::move(*first));
        if (i == 0) {
          receiver = std::move(op);
        } else {
          more.push_back(std::move(op));
        }
      }
      for (; first != last; ++first) items_.push_back(T(std::move(*first)));
    }
    if (receiver) receiver->wake(true);
    for (auto& op : more) op->wake(true);
    return Admit::Sent;
  }

  Async<bool> send(T value) {
    std::shared_ptr<Op> op;
    std::shared_ptr<Op> receiver;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return false;
      if (!receivers_.empty()) {
        receiver = std::move(receivers_.front());
        receivers_.pop_front();
        receiver->value.emplace(std::move(value));
      } else if (items_.size() < capacity_ && senders_waiting_.empty()) {
        items_.push_back(std::move(value));
        co_return true;
      } else {
        op = std::make_shared<Op>(this);
        op->value.emplace(std::move(value));
        senders_waiting_.push_back(op);
      }
    }
    if (receiver) {
      receiver->wake(true);
      co_return true;
    }
    co_return co_await WaitOp::wait(op);
  }

  std::expected<T, TryRecvError> try_take() {
    std::shared_ptr<Op> sender;
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) {
        return std::unexpected(senders_ == 0 || closed_ ? TryRecvError::Closed : TryRecvError::Empty);
      }
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      sender = admit_blocked_sender();
    }
    if (sender) sender->wake(true);
    return std::move(*out);
  }

  // Moves up to `most` buffered items to the back of `out` under one lock;
  // the count taken.
  std::size_t take_into(std::vector<T>& out, std::size_t most) {
    std::vector<std::shared_ptr<Op>> senders;
    std::size_t taken = 0;
    {
      std::lock_guard lock(mu_);
      for (; taken < most && !items_.empty(); ++taken) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
        if (auto sender = admit_blocked_sender()) senders.push_back(std::move(sender));
      }
    }
    for (auto& sender : senders) sender->wake(true);
    return taken;
  }

  // Takes an item at once or parks a receive op (returned) to wait on.
  std::shared_ptr<Op> take_or_park(std::optional<T>& out, bool& ended) {
    std::shared_ptr<Op> sender;
    std::shared_ptr<Op> op;
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) {
        out.emplace(std::move(items_.front()));
        items_.pop_front();
        sender = admit_blocked_sender();
      } else if (senders_ == 0 || closed_) {
        ended = true;
      } else {
        op = spare_ ? std::move(spare_) : std::make_shared<Op>(this);
        receivers_.push_back(op);
      }
    }
    if (sender) sender->wake(true);
    return op;
  }

  Async<std::optional<T>> recv() {
    std::optional<T> out;
    bool ended = false;
    auto op = take_or_park(out, ended);
    if (!op) co_return out;
    auto wait = WaitOp::wait(op);
    if (co_await std::move(wait)) out = std::move(op->value);
    keep_spare(std::move(op));
    co_return out;
  }

  std::optional<T> recv_blocking() {
    std::optional<T> out;
    bool ended = false;
    auto op = take_or_park(out, ended);
    if (!op) return out;
    op->wait_blocking();
    if (!op->ok()) return std::nullopt;
    return std::move(op->value);
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::vector<std::shared_ptr<Op>> wake;
    {
      std::lock_guard lock(mu_);
      if (--senders_ == 0) wake.assign(receivers_.begin(), receivers_.end()), receivers_.clear();
    }
    for (auto& op : wake) op->wake(false);
  }

  // Receiver closed (keep = true: buffered items may still be drained) or gone.
  void close(bool keep) {
    std::vector<std::shared_ptr<Op>> wake;
    core::RingFifo<T> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      wake.assign(senders_waiting_.begin(), senders_waiting_.end());
      senders_waiting_.clear();
      wake.insert(wake.end(), receivers_.begin(), receivers_.end());
      receivers_.clear();
      if (!keep) dropped.swap(items_);
    }
    for (auto& op : wake) op->wake(false);
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  bool withdraw(WaitOp* op) noexcept override {
    std::lock_guard lock(mu_);
    return erase(receivers_, op) || erase(senders_waiting_, op);
  }

 private:
  static bool erase(std::deque<std::shared_ptr<Op>>& list, WaitOp* op) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->get() == op) {
        list.erase(it);
        return true;
      }
    }
    return false;
  }

  // A receive op whose wait is over is kept for the next park (a receiver
  // parks on every hand-off from another thread), unless a waker still holds it.
  void keep_spare(std::shared_ptr<Op> op) noexcept {
    op->value.reset();
    if (!WaitOp::rearm(op)) return;
    std::lock_guard lock(mu_);
    if (!spare_) spare_ = std::move(op);
  }

  // Called with the lock held after an item left the buffer.
  std::shared_ptr<Op> admit_blocked_sender() {
    if (senders_waiting_.empty()) return nullptr;
    auto op = std::move(senders_waiting_.front());
    senders_waiting_.pop_front();
    items_.push_back(std::move(*op->value));
    op->value.reset();
    return op;
  }

  mutable std::mutex mu_;
  const std::size_t capacity_;
  core::RingFifo<T> items_;
  std::deque<std::shared_ptr<Op>> receivers_;
  std::deque<std::shared_ptr<Op>> senders_waiting_;
  std::shared_ptr<Op> spare_;
  std::size_t senders_ = 0;
  bool closed_ = false;
};

}  // namespace detail

template <class T>
class Sender : public SenderHandle<detail::QueueState<T>> {
 public:
  using SenderHandle<detail::QueueState<T>>::SenderHandle;

  // Waits for room in a bounded queue; false when the receiver is closed or
  // gone (the item is dropped).
  Async<bool> send(T value) const { return this->state().send(std::move(value)); }
  // Never waits; on failure the value is left with the caller.
  std::expected<void, TrySendError> try_send(T& value) const {
    switch (this->state().admit(value)) {
      case detail::QueueState<T>::Admit::Sent: return {};
      case detail::QueueState<T>::Admit::Full: return std::unexpected(TrySendError::Full);
      default: return std::unexpected(TrySendError::Closed);
    }
  }
  // For unbounded queues, where a send never waits: false when closed.
  bool send_now(T value) const { return try_send(value).has_value(); }
  // Sends every item of `items` (each moved from and converted to T) under
  // one lock, or none (Full: not room for all; Closed): the receiver sees
  // them in order, as many try_send calls would leave them.
  template <class Range>
  std::expected<void, TrySendError> try_send_all(Range& items) const {
    switch (this->state().admit_range(std::begin(items), std::end(items))) {
      case detail::QueueState<T>::Admit::Sent: return {};
      case detail::QueueState<T>::Admit::Full: return std::unexpected(TrySendError::Full);
      default: return std::unexpected(TrySendError::Closed);
    }
  }

  bool is_closed() const { return this->state().is_closed(); }
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // The next item; nullopt once the queue has ended (every sender gone or the
  // receiver closed, and nothing buffered). A cancelled receive throws and
  // loses no item.
  Async<std::optional<T>> recv() { return state_->recv(); }
  std::expected<T, TryRecvError> try_recv() { return state_->try_take(); }
  // Appends up to `most` buffered items to `out` without waiting, as that
  // many try_recv calls would; the count taken.
  std::size_t try_recv_into(std::vector<T>& out, std::size_t most) { return state_->take_into(out, most); }
  std::optional<T> recv_blocking() { return state_->recv_blocking(); }
  // Refuses further sends; what is buffered can still be received.
  void close() { state_->close(true); }
  std::size_t size() const { return state_->size(); }
  explicit operator bool() const noexcept { return state_ != nullptr; }
  void reset() {
    if (state_) {
      state_->close(false);
      state_.reset();
    }
  }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_queue() {
  return bounded_queue<T>(std::numeric_limits<std::size_t>::max());
}

// A single value from one sender to one receiver.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> tx) : tx_(std::move(tx)) {}
  // Delivers the value; false (value dropped) when the receiver is gone.
  // A sender sends once; dropping it unsent ends the receiver's wait.
  bool send(T value) {
    bool ok = tx_ && tx_.send_now(std::move(value));
    tx_.reset();
    return ok;
  }
  bool is_closed() const { return !tx_ || tx_.is_closed(); }

 private:
  Sender<T> tx_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}
  // The value, or nullopt when the sender was dropped unsent.
  Async<std::optional<T>> recv() { return rx_.recv(); }
  std::expected<T, TryRecvError> try_recv() { return rx_.try_recv(); }
  std::optional<T> recv_blocking() { return rx_.recv_blocking(); }

 private:
  Receiver<T> rx_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = bounded_queue<T>(1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace zelkor::runtime
