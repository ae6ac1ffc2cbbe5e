#pragma once
// Notifier: wakes every task waiting at the moment of notify_waiters and
// stores no wake for later ones. A waiter registers before it checks the
// condition it waits for, so a notification between the check and the wait
// is not missed:
//
//   auto reg = notifier.register_waiter();
//   if (!condition) co_await reg.wait();

#include <memory>
#include <mutex>
#include <vector>

#include "runtime/async.hpp"
#include "runtime/wait_op.hpp"

namespace zelkor::runtime {

class Notifier {
  struct State;

 public:
  class Registration {
   public:
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    // Completes at the first notification after registration (at once if one
    // came already).
    Async<void> wait();
    bool notified() const;

   private:
    friend class Notifier;
    Registration(std::shared_ptr<State> state, std::shared_ptr<detail::WaitOp> op);
    std::shared_ptr<State> state_;
    std::shared_ptr<detail::WaitOp> op_;
  };

  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  Registration register_waiter();
  // Wakes every registered waiter. Thread-safe.
  void notify_waiters();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelkor::runtime
