#include "runtime/wait_op.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <unordered_map>
#include <utility>
#include <vector>

namespace zelkor::runtime::detail {

// Lists the ops that coroutines of one execution context are suspended on,
// so that destroying the context destroys those coroutines too (as it does
// for its own timers and sockets) instead of leaving them parked in a queue.
class WaitRegistry : public asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static inline asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<WaitOp>& op) {
    std::lock_guard lock(mu_);
    ops_.emplace(op.get(), op);
  }
  void remove(WaitOp* op) {
    std::lock_guard lock(mu_);
    ops_.erase(op);
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<WaitOp>> ops;
    {
      std::lock_guard lock(mu_);
      for (auto& [raw, weak] : ops_) {
        if (auto op = weak.lock()) ops.push_back(std::move(op));
      }
      ops_.clear();
    }
    for (auto& op : ops) op->abandon();
  }

  std::mutex mu_;
  std::unordered_map<WaitOp*, std::weak_ptr<WaitOp>> ops_;
};

WaitOp::~WaitOp() = default;

struct WaitInitiation {
  std::shared_ptr<WaitOp> op;

  template <class Handler>
  void operator()(Handler&& handler) const {
    auto ex = asio::get_associated_executor(handler);
    std::unique_lock lock(op->mu_);
    if (op->done_) {
      lock.unlock();
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([o = op](asio::cancellation_type) { o->on_cancel(); });
    }
    auto& registry =
        asio::use_service<WaitRegistry>(asio::query(ex, asio::execution::context));
    registry.add(op);
    op->registry_ = &registry;
    // The work guard keeps the waiter's loop running while only another
    // thread can wake it.
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    op->resume_ = [ex, work = std::move(work), h = std::move(handler)]() mutable {
      asio::post(ex, [work = std::move(work), h = std::move(h)]() mutable {
        // The slot is cleared on the waiter's own thread, before it resumes.
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)();
      });
    };
  }
};

Async<bool> WaitOp::wait(std::shared_ptr<WaitOp> op) {
  co_await suspend(op);
  if (op->cancelled_) throw boost::system::system_error(asio::error::operation_aborted, "wait");
  co_return op->ok_;
}

Async<void> WaitOp::suspend(std::shared_ptr<WaitOp> op) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(WaitInitiation{std::move(op)},
                                                                      asio::use_awaitable);
}

void WaitOp::wait_blocking() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
}

void WaitOp::wake(bool ok) {
  std::unique_lock lock(mu_);
  finish(lock, ok);
}

void WaitOp::finish(std::unique_lock<std::mutex>& lock, bool ok) {
  if (done_) return;
  done_ = true;
  ok_ = ok;
  auto resume = std::move(resume_);
  auto* registry = std::exchange(registry_, nullptr);
  lock.unlock();
  cv_.notify_all();
  if (registry) registry->remove(this);
  if (resume) resume();
}

bool WaitOp::woken() const {
  std::lock_guard lock(mu_);
  return done_;
}

void WaitOp::on_cancel() {
  // Only an op still listed by its owner may be abandoned; one the owner has
  // already chosen completes with what it was given. The op's lock is held
  // across withdraw: owners wake ops only after releasing their own lock, and
  // an owner wakes every listed op before it goes away.
  std::unique_lock lock(mu_);
  if (done_) return;
  if (owner_ == nullptr || owner_->withdraw(this)) {
    cancelled_ = true;
    finish(lock, false);
  }
}

void WaitOp::abandon() {
  std::move_only_function<void()> resume;
  {
    std::lock_guard lock(mu_);
    done_ = true;
    resume = std::move(resume_);
    registry_ = nullptr;
  }
  // Destroying the handler destroys the suspended coroutine.
}

}  // namespace zelkor::runtime::detail
