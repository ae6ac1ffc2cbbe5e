#pragma once
// The worker's task state behind its one asynchronous mutex. Every loop of a
// running worker locks it for one step (feed an event, call one operation),
// releases it, and only then carries out the returned instructions; nothing
// holds it across a wait for anything but the lock itself.

#include <optional>
#include <utility>

#include "core/worker/state.hpp"
#include "runtime/semaphore.hpp"

namespace zelkor::worker {

using core::worker::WorkerStateData;
using core::worker::WorkerStateView;

class StateGuard {
 public:
  StateGuard(runtime::MutexGuard guard, WorkerStateData& data) : guard_(std::move(guard)), data_(&data) {}
  WorkerStateData* operator->() const noexcept { return data_; }
  WorkerStateData& operator*() const noexcept { return *data_; }
  void unlock() { guard_.release(); }

 private:
  runtime::MutexGuard guard_;
  WorkerStateData* data_;
};

class WorkerStateCell {
 public:
  template <class... Args>
  explicit WorkerStateCell(Args&&... args) : data_(std::forward<Args>(args)...) {}

  runtime::Async<StateGuard> lock() { co_return StateGuard(co_await mutex_.lock(), data_); }
  // For threads outside the event loops.
  StateGuard lock_blocking() { return StateGuard(mutex_.lock_blocking(), data_); }
  std::optional<StateGuard> try_lock() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return StateGuard(std::move(*guard), data_);
  }

 private:
  runtime::AsyncMutex mutex_;
  WorkerStateData data_;  // reached only through a guard
};

}  // namespace zelkor::worker
