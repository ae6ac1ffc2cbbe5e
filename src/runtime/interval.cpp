#include "runtime/interval.hpp"

#include "runtime/event_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelkor::runtime {

SteadyClock::time_point next_tick(SteadyClock::time_point scheduled, SteadyClock::time_point now,
                                  SteadyClock::duration period, MissedTick behaviour) {
  if (period <= SteadyClock::duration::zero()) period = SteadyClock::duration(1);
  switch (behaviour) {
    case MissedTick::Burst:
      return scheduled + period;
    case MissedTick::Delay:
      return now < scheduled + period ? scheduled + period : now + period;
    case MissedTick::Skip:
    default:
      if (now < scheduled + period) return scheduled + period;
      return scheduled + period * ((now - scheduled) / period + 1);
  }
}

struct Interval::Timer {
  explicit Timer(const Executor& ex) : timer(ex) {}
  asio::steady_timer timer;
};

Interval::Interval(SteadyClock::duration period, MissedTick behaviour, SteadyClock::time_point start)
    : period_(period), behaviour_(behaviour), next_(start) {}
Interval::~Interval() = default;
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;

Async<SteadyClock::time_point> Interval::tick() {
  if (!timer_) timer_ = std::make_unique<Timer>(co_await asio::this_coro::executor);
  auto scheduled = next_;
  if (SteadyClock::now() < scheduled) {
    timer_->timer.expires_at(scheduled);
    auto [ec] = co_await timer_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return scheduled;  // cancelled: the deadline stays for the next call
  } else {
    // A tick already due still lets the loop's other ready work run first:
    // a body that takes longer than the period would otherwise hold the
    // thread without ever giving way.
    co_await yield_now();
  }
  next_ = next_tick(scheduled, SteadyClock::now(), period_, behaviour_);
  co_return scheduled;
}

}  // namespace zelkor::runtime
