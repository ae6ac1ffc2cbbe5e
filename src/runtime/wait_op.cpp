#include "runtime/wait_op.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <type_traits>
#include <utility>
#include <vector>

namespace zelkor::runtime::detail {

// Lists the ops that coroutines of one execution context are suspended on,
// so that destroying the context destroys those coroutines too (as it does
// for its own timers and sockets) instead of leaving them parked in a queue.
// An op is listed when its coroutine parks and unlisted on the loop's thread
// when the coroutine resumes; a woken op whose resumption is still queued
// stays listed until then.
class WaitRegistry : public asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static inline asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& ctx) : service(ctx) {}

  void add(WaitOp* op) {
    std::lock_guard lock(mu_);
    op->registry_ = this;
    op->prev_ = nullptr;
    op->next_ = head_;
    if (head_ != nullptr) head_->prev_ = op;
    head_ = op;
  }

  void remove(WaitOp* op) {
    std::lock_guard lock(mu_);
    if (op->registry_ != this) return;
    if (op->prev_ != nullptr) {
      op->prev_->next_ = op->next_;
    } else {
      head_ = op->next_;
    }
    if (op->next_ != nullptr) op->next_->prev_ = op->prev_;
    op->registry_ = nullptr;
    op->prev_ = op->next_ = nullptr;
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<WaitOp>> ops;
    {
      std::lock_guard lock(mu_);
      // A listed op is held by its suspended coroutine, so it is alive here.
      for (WaitOp* op = head_; op != nullptr;) {
        WaitOp* next = op->next_;
        if (auto held = op->weak_from_this().lock()) ops.push_back(std::move(held));
        op->registry_ = nullptr;
        op->prev_ = op->next_ = nullptr;
        op = next;
      }
      head_ = nullptr;
    }
    for (auto& op : ops) op->abandon();
  }

  std::mutex mu_;
  WaitOp* head_ = nullptr;
};

WaitOp::~WaitOp() = default;

namespace {

// Counts live in static storage, so that a waking thread may still count
// after the loop it woke has run the resumption and gone away.
struct alignas(64) WakeCount {
  std::atomic<std::uint64_t> value{0};
};
constexpr std::size_t kWakeCounts = 16;
WakeCount g_wake_counts[kWakeCounts];

std::atomic<std::uint64_t>& wake_count_slot(const asio::execution_context& ctx) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(&ctx);
  // Contexts are separate heap blocks: mix the address bits above the
  // allocation granularity.
  return g_wake_counts[((address >> 4) * 0x9E3779B97F4A7C15ull >> 60) % kWakeCounts].value;
}

}  // namespace

const std::atomic<std::uint64_t>& wake_count_of(const asio::execution_context& ctx) noexcept {
  return wake_count_slot(ctx);
}

void count_wake_for(const asio::execution_context& ctx) noexcept {
  wake_count_slot(ctx).fetch_add(1, std::memory_order_release);
}

namespace {

// Runs on the waiter's loop: unlists the op, clears the cancellation slot
// (before the coroutine goes on to its next wait) and resumes the coroutine.
// It holds the work guard, so that the waking thread never touches the
// loop's work count after queueing it (the loop may be gone by then).
template <class Handler>
struct Resumed {
  Handler handler;
  WaitOp* op;
  WaitRegistry* registry;
  Executor work;

  void operator()() {
    registry->remove(op);
    asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)();
  }
};

// What a wake calls, on the waking thread: queues the resumption on the
// waiter's loop. Small enough to be kept inline in the op.
template <class Handler>
struct Resume {
  Handler handler;
  WaitOp* op;
  WaitRegistry* registry;

  void operator()(Executor work) {
    auto ex = asio::get_associated_executor(handler);
    // Taken before the post: the loop may be gone once it has run the resumption.
    std::atomic<std::uint64_t>& wakes = wake_count_slot(registry->context());
    asio::post(ex, Resumed<Handler>{std::move(handler), op, registry, std::move(work)});
    wakes.fetch_add(1, std::memory_order_release);
  }
};

}  // namespace

struct WaitInitiation {
  std::shared_ptr<WaitOp> op;

  template <class Handler>
  void operator()(Handler&& handler) const {
    using Stored = std::decay_t<Handler>;
    static_assert(sizeof(Resume<Stored>) <= 3 * sizeof(void*), "the resumption is meant to fit inline");
    auto ex = asio::get_associated_executor(handler);
    std::unique_lock lock(op->mu_);
    if (op->done_.load(std::memory_order_relaxed)) {
      lock.unlock();
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([o = op](asio::cancellation_type) { o->on_cancel(); });
    }
    auto& registry = asio::use_service<WaitRegistry>(asio::query(ex, asio::execution::context));
    registry.add(op.get());
    op->work_ = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    op->resume_ = Resume<Stored>{std::forward<Handler>(handler), op.get(), &registry};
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
  while (!done_.load(std::memory_order_acquire)) done_.wait(false, std::memory_order_acquire);
}

void WaitOp::wake(bool ok) {
  std::unique_lock lock(mu_);
  finish(lock, ok);
}

void WaitOp::finish(std::unique_lock<std::mutex>& lock, bool ok) {
  if (done_.load(std::memory_order_relaxed)) return;
  ok_ = ok;
  done_.store(true, std::memory_order_release);
  auto resume = std::exchange(resume_, nullptr);
  auto work = std::exchange(work_, Executor());
  // Queued before the lock is dropped: the waiter's context lists the op until
  // the resumption runs, and its shutdown abandons listed ops under this lock
  // before the context's queue goes, so the context is still there to take
  // the post (a wake racing the context's destruction once posted into a
  // freed one). A post only queues and never runs the handler here.
  if (resume) resume(std::move(work));
  lock.unlock();
  done_.notify_all();
}

bool WaitOp::rearm_unshared() noexcept {
  // Pairs with the release of the waker's last reference: what it wrote
  // before letting go is seen here.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (!done_.load(std::memory_order_relaxed) || registry_ != nullptr || resume_) return false;
  done_.store(false, std::memory_order_relaxed);
  ok_ = false;
  cancelled_ = false;
  work_ = Executor();
  return true;
}

void WaitOp::on_cancel() {
  // Only an op still listed by its owner may be abandoned; one the owner has
  // already chosen completes with what it was given. The op's lock is held
  // across withdraw: owners wake ops only after releasing their own lock, and
  // an owner wakes every listed op before it goes away.
  std::unique_lock lock(mu_);
  if (done_.load(std::memory_order_relaxed)) return;
  if (owner_ == nullptr || owner_->withdraw(this)) {
    cancelled_ = true;
    finish(lock, false);
  }
}

void WaitOp::abandon() {
  std::move_only_function<void(Executor)> resume;
  Executor work;
  {
    std::lock_guard lock(mu_);
    done_.store(true, std::memory_order_release);
    resume = std::exchange(resume_, nullptr);
    work = std::exchange(work_, Executor());
  }
  // Destroying the handler destroys the suspended coroutine.
}

}  // namespace zelkor::runtime::detail
