/*
 * Counts permits under one mutex and queues requests that cannot be met at once. A release, or the
 * withdrawal of a queued request, hands permits to the front of the queue. They are subtracted
 * before the waiter is woken, so a woken acquirer only wraps them in a SemaphorePermit, which
 * shares ownership of the state and returns them when destroyed.
 */
#include "runtime/semaphore.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <mutex>
#include <vector>

#include "runtime/wait_op.hpp"

namespace zelkor::runtime {

namespace detail {

struct AcquireOp final : WaitOp {
  AcquireOp(WaitOwner* owner, std::size_t n) : WaitOp(owner), wanted(n) {}
  std::size_t wanted;
};

struct SemaphoreState final : WaitOwner {
  mutable std::mutex mu;
  std::size_t permits;
  bool closed = false;
  std::deque<std::shared_ptr<AcquireOp>> waiters;

  explicit SemaphoreState(std::size_t n) : permits(n) {}

  // With the lock held: hands permits to waiters at the front while they fit.
  void serve(std::vector<std::shared_ptr<AcquireOp>>& ready) {
    // Stops at the first request that does not fit: with 3 permits and waiters wanting 2, 4 and 1,
    // the first is served and the last stays behind the 4, though 1 permit is left.
    while (!waiters.empty() && waiters.front()->wanted <= permits) {
      permits -= waiters.front()->wanted;
      ready.push_back(std::move(waiters.front()));
      waiters.pop_front();
    }
  }

  void release(std::size_t n) {
    std::vector<std::shared_ptr<AcquireOp>> ready;
    {
      std::lock_guard lock(mu);
      permits += n;
      serve(ready);
    }
    // Woken after mu is dropped, so a resumed waiter that calls back in does not meet a held lock.
    for (auto& op : ready) op->wake(true);
  }

  bool withdraw(WaitOp* op) noexcept override {
    std::vector<std::shared_ptr<AcquireOp>> ready;
    {
      std::lock_guard lock(mu);
      auto it = waiters.begin();
      while (it != waiters.end() && it->get() != op) ++it;
      // No longer queued: serve() or close() took the op out and settles its outcome.
      if (it == waiters.end()) return false;
      waiters.erase(it);
      // The withdrawn waiter may have held back smaller ones behind it.
      serve(ready);
    }
    for (auto& r : ready) r->wake(true);
    return true;
  }

  std::shared_ptr<AcquireOp> take_or_park(std::size_t n, bool& got, bool& failed) {
    std::lock_guard lock(mu);
    if (closed) {
      failed = true;
      return nullptr;
    }
    // Enough permits is not sufficient: while others queue, a newcomer parks behind them, or small
    // requests could starve a large one.
    if (waiters.empty() && permits >= n) {
      permits -= n;
      got = true;
      return nullptr;
    }
    // Queued under the same lock as the check, so no release can slip in between unseen.
    auto op = std::make_shared<AcquireOp>(this, n);
    waiters.push_back(op);
    return op;
  }
};

}  // namespace detail

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}
SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  if (state_) {
    state_->release(count_);
    state_.reset();
    count_ = 0;
  }
}

// Drops the state without calling its release(), so the count is never added back.
void SemaphorePermit::forget() noexcept {
  state_.reset();
  count_ = 0;
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}
AsyncSemaphore::~AsyncSemaphore() { close(); }

Async<std::optional<SemaphorePermit>> AsyncSemaphore::acquire(std::size_t n) {
  bool got = false, failed = false;
  auto op = state_->take_or_park(n, got, failed);
  if (got) co_return SemaphorePermit(state_, n);
  if (failed) co_return std::nullopt;
  // False means close() ended the wait; on true, serve() has already subtracted n.
  if (!co_await detail::WaitOp::wait(op)) co_return std::nullopt;
  co_return SemaphorePermit(state_, n);
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(state_->mu);
  if (state_->closed || !state_->waiters.empty() || state_->permits < n) return std::nullopt;
  state_->permits -= n;
  return SemaphorePermit(state_, n);
}

std::optional<SemaphorePermit> AsyncSemaphore::acquire_blocking(std::size_t n) {
  bool got = false, failed = false;
  auto op = state_->take_or_park(n, got, failed);
  if (got) return SemaphorePermit(state_, n);
  if (failed) return std::nullopt;
  op->wait_blocking();
  if (!op->ok()) return std::nullopt;
  return SemaphorePermit(state_, n);
}

void AsyncSemaphore::add_permits(std::size_t n) { state_->release(n); }

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->permits;
}

void AsyncSemaphore::close() {
  std::deque<std::shared_ptr<detail::AcquireOp>> waiters;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    // Emptying the queue under the lock that sets closed leaves each op with a single waker and
    // lets none park afterwards.
    waiters.swap(state_->waiters);
  }
  for (auto& op : waiters) op->wake(false);
}

Async<MutexGuard> AsyncMutex::lock() {
  // Free and nobody queued: taken without the semaphore's own frame.
  if (auto guard = try_lock()) co_return std::move(*guard);
  auto permit = co_await sem_.acquire(1);
  if (!permit) throw boost::system::system_error(asio::error::operation_aborted, "mutex gone");
  co_return std::move(*permit);
}

}  // namespace zelkor::runtime
