#pragma once
// The process-wide pool for blocking work (disk, compression of large
// buffers, system probes). Threads are started on demand up to a limit and
// leave after a while without work, so an idle process keeps none.
//
// run_blocking(f) runs f on the pool and resumes the awaiting task on its own
// loop with f's result. A cancelled await stops waiting; f still runs to the
// end and its result is dropped.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/base/error.hpp"
#include "runtime/async.hpp"
#include "runtime/wait_op.hpp"

namespace zelkor::runtime {

// Queues a job on the blocking pool. Thread-safe.
void spawn_blocking(std::move_only_function<void()> job);

// Threads of the blocking pool right now; for tests and metrics.
std::size_t blocking_pool_threads();

namespace detail {
std::string describe_current_exception();

template <class R>
struct BlockingOp final : WaitOp {
  std::optional<core::Result<R>> out;
};
}  // namespace detail

// Build the call outside a co_await expression (auto task = run_blocking(...);
// co_await std::move(task)): g++ 12 destroys a lambda temporary that sits in
// a co_await expression twice.
//
// Runs f() on the blocking pool. An exception thrown by f becomes an Error
// whose text says so; a cancelled wait throws like any cancelled operation.
template <class F>
auto run_blocking(F f) -> Async<core::Result<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  auto op = std::make_shared<detail::BlockingOp<R>>();
  spawn_blocking([op, f = std::move(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        op->out.emplace();
      } else {
        op->out.emplace(f());
      }
    } catch (...) {
      op->out.emplace(core::fail("task failed: " + detail::describe_current_exception()));
    }
    op->wake(true);
  });
  co_await detail::WaitOp::wait(op);
  co_return std::move(*op->out);
}

}  // namespace zelkor::runtime
