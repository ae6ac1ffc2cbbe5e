#pragma once
// EventLoop: one single-threaded event loop, run by the thread that calls
// block_on or run. Every role thread owns one; other threads reach it only by
// posting to its executor. Destroying the loop destroys every task still
// suspended on it.
//
// Also here: spawning detached tasks, asking whether the calling thread runs a
// loop, and asynchronous sleep.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/async.hpp"

namespace zelkor::runtime {

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Executor executor() const;

  // Runs `main` (and whatever else is spawned on the loop) on the calling
  // thread until `main` ends, and returns its result or rethrows its
  // exception. Tasks still pending stay suspended until the next run or the
  // loop's destruction.
  template <class T>
  T block_on(Async<T> main) {
    if constexpr (std::is_void_v<T>) {
      run_main(std::move(main));
    } else {
      std::optional<T> out;
      run_main(store(std::move(main), out));
      return std::move(*out);
    }
  }

  // Runs until no task has work left, or until stop().
  void run();
  // Makes a running run / block_on return soon. Thread-safe.
  void stop();

 private:
  template <class T>
  static Async<void> store(Async<T> main, std::optional<T>& out) {
    out.emplace(co_await std::move(main));
  }
  void run_main(Async<void> main);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the calling thread is inside EventLoop::run or block_on.
bool in_runtime() noexcept;
// The executor of the loop the calling thread runs, if any.
std::optional<Executor> current_executor();

// Starts a detached task on an executor. Its end is not awaited; an exception
// other than cancellation is logged at error level on target "zelkor_runtime".
void spawn(Executor ex, Async<void> task);

namespace detail {
// How a detached task's end is reported: an exception other than
// cancellation is logged.
void log_task_failure(std::exception_ptr e);
// Whether `e` is the cancellation a task ends with when it is aborted.
bool is_cancellation(std::exception_ptr e);
}  // namespace detail

// Asynchronous sleep on the calling coroutine's executor. Cancellation throws
// the operation_aborted error, as every cancelled Asio operation does.
Async<void> sleep_for(std::chrono::nanoseconds duration);

// Lets every task already queued on the calling coroutine's loop run once
// before this one goes on.
Async<void> yield_now();

}  // namespace zelkor::runtime
