#include "runtime/race.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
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
  co_return *state->first;
}

}  // namespace zelkor::runtime
