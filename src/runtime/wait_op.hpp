#pragma once
// WaitOp: one suspended waiter that any thread may wake, at most once.
// Every toolkit primitive (queues, one-shot, notifier, semaphore, blocking
// pool) parks its waiters as WaitOps and hands them their result before
// waking them, so a wake never gets lost and a cancelled waiter is never
// handed anything.
//
// A waiter either awaits the op from a coroutine (the completion is posted to
// the coroutine's executor, which is kept busy meanwhile) or blocks a foreign
// thread on it. Cancellation of the awaiting coroutine asks the owner to
// withdraw the op; if the owner already chose it, the wake wins.
//
// A park and its wake are on every hand-off between threads, so they cost
// one small allocation (the op) and one post: the suspended coroutine is kept
// inline, the op is listed with its loop through its own links, and that
// listing is taken back on the loop's thread when the coroutine resumes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/async.hpp"

namespace zelkor::runtime::detail {

// A count that grows each time a wake has queued a resumption onto a loop of
// `ctx` (contexts may share a count: a look too many costs little). An idle
// loop that spins watches it instead of polling its context on every turn.
// count_wake_for adds to it for work that is queued by other means.
const std::atomic<std::uint64_t>& wake_count_of(const asio::execution_context& ctx) noexcept;
void count_wake_for(const asio::execution_context& ctx) noexcept;

class WaitOp;
class WaitRegistry;

// The structure that lists waiting ops (a queue's receivers, a semaphore's
// acquirers). withdraw removes the op if it is still listed and reports
// whether it was; it runs on the waiter's thread when the waiter is cancelled.
class WaitOwner {
 public:
  virtual bool withdraw(WaitOp* op) noexcept = 0;

 protected:
  ~WaitOwner() = default;
};

class WaitOp : public std::enable_shared_from_this<WaitOp> {
 public:
  explicit WaitOp(WaitOwner* owner = nullptr) noexcept : owner_(owner) {}
  WaitOp(const WaitOp&) = delete;
  WaitOp& operator=(const WaitOp&) = delete;
  virtual ~WaitOp();

  // Suspends the calling coroutine until wake, then tells ok(). A cancelled
  // wait throws the operation_aborted error (as cancelled Asio operations do).
  static Async<bool> wait(std::shared_ptr<WaitOp> op);
  // Blocks the calling thread (outside any event loop) until wake.
  void wait_blocking();

  // Wakes the waiter once; later calls do nothing. Thread-safe.
  void wake(bool ok = true);
  bool ok() const noexcept { return ok_; }
  bool woken() const noexcept { return done_.load(std::memory_order_acquire); }

  // Makes a finished op ready for another wait, for an owner that parks its
  // waiters one after another and keeps the op instead of allocating one per
  // park. Only when `op` is its last holder and its waiter has resumed (no
  // waker or loop can touch it any more): true then, false when it is not
  // reusable.
  template <class Op>
  static bool rearm(const std::shared_ptr<Op>& op) noexcept {
    return op.use_count() == 1 && op->rearm_unshared();
  }

 private:
  friend struct WaitInitiation;
  friend class WaitRegistry;
  bool rearm_unshared() noexcept;
  void on_cancel();
  void abandon();
  void finish(std::unique_lock<std::mutex>& lock, bool ok);
  static Async<void> suspend(std::shared_ptr<WaitOp> op);

  WaitOwner* owner_;
  mutable std::mutex mu_;
  std::atomic<bool> done_{false};
  bool ok_ = false;
  bool cancelled_ = false;
  // Set while a coroutine is suspended on the op: posts its completion,
  // which carries the work guard along.
  std::move_only_function<void(Executor work)> resume_;
  // Keeps the waiter's loop running while only another thread can wake it.
  Executor work_;
  // The waiter's loop lists the op from its park until it resumes (touched
  // under the registry's lock).
  WaitRegistry* registry_ = nullptr;
  WaitOp* prev_ = nullptr;
  WaitOp* next_ = nullptr;
};

}  // namespace zelkor::runtime::detail
