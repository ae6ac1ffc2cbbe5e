#pragma once
// AsyncSemaphore: permits handed out in FIFO order (a large request at the
// front holds back smaller ones behind it). AsyncMutex is a semaphore of one
// permit. Both may be used from event-loop tasks and, through the blocking
// forms, from foreign threads; a permit or guard may be released on any
// thread.

#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/async.hpp"

namespace zelkor::runtime {

namespace detail {
struct SemaphoreState;
}

// Returns its permits when destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit();
  std::size_t count() const noexcept { return count_; }
  explicit operator bool() const noexcept { return state_ != nullptr; }
  // Gives the permits back now.
  void release();
  // Keeps the permits taken for good (they are not returned).
  void forget() noexcept;

 private:
  friend class AsyncSemaphore;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for n permits; nullopt when the semaphore was closed. A cancelled
  // wait throws the operation_aborted error.
  Async<std::optional<SemaphorePermit>> acquire(std::size_t n = 1);
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
  std::optional<SemaphorePermit> acquire_blocking(std::size_t n = 1);
  void add_permits(std::size_t n);
  std::size_t available() const;
  // Fails every waiting and later acquire.
  void close();

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

using MutexGuard = SemaphorePermit;

class AsyncMutex {
 public:
  AsyncMutex() : sem_(1) {}
  // A cancelled lock throws the operation_aborted error.
  Async<MutexGuard> lock();
  std::optional<MutexGuard> try_lock() { return sem_.try_acquire(1); }
  // For threads outside the event loops.
  MutexGuard lock_blocking() { return std::move(*sem_.acquire_blocking(1)); }

 private:
  AsyncSemaphore sem_;
};

}  // namespace zelkor::runtime
