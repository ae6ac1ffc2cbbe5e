/*
 * Drives coroutines on an io_context run by the calling thread. Both ways in, run_main and run,
 * mark the loop as the thread's current one, restart the context and hand over to Impl::run, which
 * uses either Asio's own run or the spin-then-park loop. The thread-local pointers set on the way
 * in are what in_runtime and current_executor read, so both answer for the calling thread alone.
 */
#include "runtime/event_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>

#include "core/observe/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/event_loop_idle.hpp"
#include "runtime/spin_wait.hpp"
#include "runtime/wait_op.hpp"

namespace zelkor::runtime {

namespace {
thread_local EventLoop* t_current = nullptr;
thread_local asio::io_context* t_context = nullptr;

// Puts the saved pointers back instead of clearing them, so a loop run from inside another loop's
// handler leaves the outer one current, also when an exception ends it.
struct CurrentScope {
  EventLoop* prev_loop;
  asio::io_context* prev_ctx;
  CurrentScope(EventLoop* loop, asio::io_context* ctx) : prev_loop(t_current), prev_ctx(t_context) {
    t_current = loop;
    t_context = ctx;
  }
  ~CurrentScope() {
    t_current = prev_loop;
    t_context = prev_ctx;
  }
};

}  // namespace

void detail::run_spinning_when_idle(asio::io_context& ctx, SpinThenPark& idle, const std::atomic<std::uint64_t>& wakes,
                                    unsigned turns_per_poll) {
  // poll() and run_one() stop a context that has no work left, as run()
  // returns then.
  while (!ctx.stopped()) {
    bool first = true;
    std::uint64_t seen = 0;
    unsigned turns = 0;
    idle.wait(
        [&] {
          // Read before the poll below: a wake counted while poll() runs makes the next turn's
          // count differ from seen, so that turn polls again.
          const std::uint64_t counted = wakes.load(std::memory_order_acquire);
          // The first turn polls at once. With turns_per_poll at 64 and an unchanged count, the
          // next 63 turns return false and the 64th polls.
          if (!first && counted == seen && ++turns < turns_per_poll) return false;
          first = false;
          seen = counted;
          turns = 0;
          return ctx.poll() > 0 || ctx.stopped();
        },
        [&] { ctx.run_one(); });
  }
}

struct EventLoop::Impl {
  asio::io_context ctx{1};
  SpinThenPark idle;

  // As ctx.run(), but an idle loop first looks for new work for a while
  // before it blocks, so a hand-off from another thread or a socket that
  // comes soon is taken without a kernel wake-up.
  void run() {
    if (!spin_settings().enabled()) {
      ctx.run();
      return;
    }
    detail::run_spinning_when_idle(ctx, idle, detail::wake_count_of(ctx));
  }
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}
EventLoop::~EventLoop() = default;

Executor EventLoop::executor() const { return impl_->ctx.get_executor(); }

void EventLoop::run_main(Async<void> main) {
  CurrentScope scope(this, &impl_->ctx);
  auto& ctx = impl_->ctx;
  // A context stays stopped after stop() or running out of work, and would then return without
  // running main.
  ctx.restart();
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(main), [&](std::exception_ptr e) {
    done = true;
    failure = e;
    ctx.stop();
  });
  impl_->run();
  if (!done) throw std::runtime_error("event loop stopped before its main task ended");
  if (failure) std::rethrow_exception(failure);
}

void EventLoop::run() {
  CurrentScope scope(this, &impl_->ctx);
  impl_->ctx.restart();
  impl_->run();
}

void EventLoop::stop() {
  impl_->ctx.stop();
  // A spinning loop looks at its context when a wake is counted.
  detail::count_wake_for(impl_->ctx);
}

bool in_runtime() noexcept { return t_context != nullptr; }

std::optional<Executor> current_executor() {
  if (t_context == nullptr) return std::nullopt;
  return Executor(t_context->get_executor());
}

bool detail::is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void detail::log_task_failure(std::exception_ptr e) {
  // Null means the task ended normally; it is tested first because rethrow_exception needs a
  // non-null pointer, here and in is_cancellation.
  if (e && !is_cancellation(e)) {
    try {
      std::rethrow_exception(e);
    } catch (...) {
      ZLOG_ERROR("zelkor_runtime", "spawned task failed: {}", detail::describe_current_exception());
    }
  }
}

void spawn(Executor ex, Async<void> task) { asio::co_spawn(ex, std::move(task), detail::log_task_failure); }

Async<void> sleep_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Async<void> yield_now() {
  // post never resumes inline, so the continuation queues behind handlers that are already ready.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace zelkor::runtime
