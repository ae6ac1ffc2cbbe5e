#include "runtime/race.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "runtime/wait_op.hpp"

namespace zelkor::runtime {

namespace {

struct RaceState final : detail::WaitOwner {
  std::vector<asio::cancellation_signal> signals;
  std::size_t running = 0;
  std::optional<std::size_t> first;
  std::exception_ptr first_error;
  bool cancelled = false;
  // Cancelled from outside while no loop had ended: the race ends in
  // cancellation whichever loop then ends first.
  bool abandoned = false;
  std::shared_ptr<detail::WaitOp> all_done;

  void cancel_others() {
    if (cancelled) return;
    cancelled = true;
    for (std::size_t i = 0; i < signals.size(); ++i) {
      if (!first || i != *first) signals[i].emit(asio::cancellation_type::terminal);
    }
  }

  // The race's own waiter was cancelled: pass it on and keep waiting for the
  // loops to end. Runs on the loops' executor.
  bool withdraw(detail::WaitOp*) noexcept override {
    if (!first) abandoned = true;
    cancel_others();
    return false;
  }
};

}  // namespace

Async<std::size_t> race(std::vector<Async<void>> loops) {
  if (loops.empty()) co_return 0;
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<RaceState>();
  state->signals = std::vector<asio::cancellation_signal>(loops.size());
  state->running = loops.size();
  state->all_done = std::make_shared<detail::WaitOp>(state.get());
  for (std::size_t i = 0; i < loops.size(); ++i) {
    asio::co_spawn(ex, std::move(loops[i]),
                   asio::bind_cancellation_slot(
                       state->signals[i].slot(), [state, i](std::exception_ptr e) {
                         if (!state->first) {
                           state->first = i;
                           state->first_error = e;
                           state->cancel_others();
                         }
                         if (--state->running == 0) state->all_done->wake(true);
                       }));
  }
  co_await detail::WaitOp::wait(state->all_done);
  if (state->first_error) std::rethrow_exception(state->first_error);
  if (state->abandoned) throw boost::system::system_error(asio::error::operation_aborted, "race");
  co_return *state->first;
}

Async<void> race_deadline(std::chrono::nanoseconds duration) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // A race decided before this loop first ran has already emitted its
  // cancellation: a wait started now would no longer hear it.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace zelkor::runtime
