/*
 * Keeps waiters in a mutex-guarded list until a notification takes them or their registration
 * ends. register_waiter adds a WaitOp, notify_waiters empties the list and wakes what it held, and
 * a Registration withdraws its own op when it is destroyed or overwritten.
 */
#include "runtime/notifier.hpp"

#include <algorithm>

namespace zelkor::runtime {

struct Notifier::State final : detail::WaitOwner {
  std::mutex mu;
  std::vector<std::shared_ptr<detail::WaitOp>> waiters;

  bool withdraw(detail::WaitOp* op) noexcept override {
    std::lock_guard lock(mu);
    auto it = std::find_if(waiters.begin(), waiters.end(), [&](auto& w) { return w.get() == op; });
    if (it == waiters.end()) return false;
    waiters.erase(it);
    return true;
  }
};

Notifier::Notifier() : state_(std::make_shared<State>()) {}
Notifier::~Notifier() { notify_waiters(); }

Notifier::Registration Notifier::register_waiter() {
  auto op = std::make_shared<detail::WaitOp>(state_.get());
  {
    std::lock_guard lock(state_->mu);
    state_->waiters.push_back(op);
  }
  // The op was given only a raw pointer to the state; the registration's shared_ptr keeps that
  // state alive even after the Notifier is gone.
  return Registration(state_, std::move(op));
}

void Notifier::notify_waiters() {
  std::vector<std::shared_ptr<detail::WaitOp>> waiters;
  {
    std::lock_guard lock(state_->mu);
    // Swapped out so that wake runs without mu held; a waiter registering after this waits for the
    // next notification.
    waiters.swap(state_->waiters);
  }
  for (auto& op : waiters) op->wake(true);
}

Notifier::Registration::Registration(std::shared_ptr<State> state,
                                     std::shared_ptr<detail::WaitOp> op)
    : state_(std::move(state)), op_(std::move(op)) {}
Notifier::Registration::Registration(Registration&&) noexcept = default;
Notifier::Registration& Notifier::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    if (op_) state_->withdraw(op_.get());
    state_ = std::move(other.state_);
    op_ = std::move(other.op_);
  }
  return *this;
}
Notifier::Registration::~Registration() {
  if (op_) state_->withdraw(op_.get());
}

Async<void> Notifier::Registration::wait() { co_await detail::WaitOp::wait(op_); }
bool Notifier::Registration::notified() const { return op_->woken() && op_->ok(); }

}  // namespace zelkor::runtime
