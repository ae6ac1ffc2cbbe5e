#pragma once
// Interval: a periodic tick. The first tick completes at once; later ticks at
// start + k * period. When ticks were missed (the task ran late), the
// behaviour chooses the next deadline:
//   Burst - every missed tick fires, back to back, until caught up;
//   Skip  - missed ticks are dropped, the next one keeps the original phase;
//   Delay - the next tick comes one period after the late one.
// The deadline rule is the pure function next_tick, so it is tested without
// a clock.

#include <chrono>
#include <memory>

#include "runtime/async.hpp"

namespace zelkor::runtime {

using SteadyClock = std::chrono::steady_clock;

enum class MissedTick { Burst, Skip, Delay };

// The deadline after a tick scheduled at `scheduled` fired at `now`.
SteadyClock::time_point next_tick(SteadyClock::time_point scheduled, SteadyClock::time_point now,
                                  SteadyClock::duration period, MissedTick behaviour);

class Interval {
 public:
  Interval(SteadyClock::duration period, MissedTick behaviour,
           SteadyClock::time_point start = SteadyClock::now());
  ~Interval();
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;

  // Waits for the next deadline and returns it (the scheduled time, not the
  // time of waking). A deadline already passed gives way to the loop's other
  // ready tasks once before it returns.
  Async<SteadyClock::time_point> tick();

  SteadyClock::duration period() const noexcept { return period_; }

 private:
  struct Timer;
  SteadyClock::duration period_;
  MissedTick behaviour_;
  SteadyClock::time_point next_;
  std::unique_ptr<Timer> timer_;
};

}  // namespace zelkor::runtime
