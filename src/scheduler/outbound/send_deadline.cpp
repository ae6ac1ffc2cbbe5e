/*
 * Runs sends one at a time under a limit that a single reusable timer enforces. Each send stamps a
 * deadline and marks the shared state busy; when the timer fires it compares the clock with the
 * deadline then in force and waits again, falls idle, or marks the state expired and aborts the
 * watched task. The task handle has to be set before a send can run out. Expiry is final: nothing
 * resets it, so later sends report a time-out too.
 */
#include "scheduler/outbound/send_deadline.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/steady_timer.hpp>

#include "scheduler/outbound/outbound.hpp"

namespace zelkor::scheduler {

struct SendDeadline::State : std::enable_shared_from_this<State> {
  State(runtime::Executor executor, std::chrono::nanoseconds limit)
      : timer(std::move(executor)), limit(std::clamp(limit, std::chrono::nanoseconds(0), kLongestSendLimit)) {}

  void start(std::function<std::uint64_t()> probe) {
    deadline = std::chrono::steady_clock::now() + limit;
    progress = std::move(probe);
    if (progress) seen = progress();
    busy = true;
    // A wait still pending from an earlier send is left alone, since it fires no later than the
    // new deadline. With a limit of 10 s and sends starting at 0 s and 4 s, it fires at 10 s,
    // finds the deadline at 14 s and waits again.
    if (!armed) arm();
  }

  void arm() {
    armed = true;
    timer.expires_at(deadline);
    // Holds the state weakly, so a pending wait does not keep it alive; a callback that comes
    // after its end does nothing.
    timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (auto self = weak.lock()) self->fired(ec);
    });
  }

  void fired(boost::system::error_code ec) {
    armed = false;
    if (ec == boost::asio::error::operation_aborted || !busy) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < deadline) {
      arm();
      return;
    }
    // A send that moved since the last look gets another full stretch.
    if (progress) {
      // With a 10 s limit and a count gone from 5 to 8 by the deadline, 8 is remembered and
      // another 10 s begin; still 8 at the next look means expiry.
      if (const std::uint64_t at = progress(); at != seen) {
        seen = at;
        deadline = now + limit;
        arm();
        return;
      }
    }
    // Set before the abort, so that a send ending because of it already counts as timed out.
    expired = true;
    task.abort();
  }

  boost::asio::steady_timer timer;
  const std::chrono::nanoseconds limit;
  std::chrono::steady_clock::time_point deadline{};
  std::function<std::uint64_t()> progress;
  std::uint64_t seen = 0;
  runtime::TaskHandle task;
  bool busy = false;
  bool armed = false;
  bool expired = false;
};

SendDeadline::SendDeadline(runtime::Executor executor, std::chrono::nanoseconds limit)
    : state_(std::make_shared<State>(std::move(executor), limit)) {}

SendDeadline::~SendDeadline() { state_->timer.cancel(); }

void SendDeadline::watch(runtime::TaskHandle task) { state_->task = std::move(task); }

runtime::Async<std::optional<comm::CommResult<void>>> SendDeadline::within(
    runtime::Async<comm::CommResult<void>> send, std::function<std::uint64_t()> progress) {
  // The local copy keeps the state alive across the wait, even if the SendDeadline is destroyed
  // meanwhile.
  auto state = state_;
  state->start(std::move(progress));
  std::optional<comm::CommResult<void>> outcome;
  std::exception_ptr failure;
  try {
    outcome.emplace(co_await std::move(send));
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached after an exception as well, which is why it is held back above: a state left busy
  // would let the timer abort the task after its send had ended.
  state->busy = false;
  state->progress = nullptr;
  // An expired send was abandoned, whatever it then gave back.
  if (state->expired) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

}  // namespace zelkor::scheduler
