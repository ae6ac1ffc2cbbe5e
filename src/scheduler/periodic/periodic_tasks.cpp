/*
 * Spawns two endless loops into the caller's task set, each paced by its own interval. The drain
 * loop empties the captured log entries into a reused list and passes that on when it holds
 * something; the tick loop updates its liveness counters and then calls the work, whose false
 * result is its regular way out.
 */
#include "scheduler/periodic/periodic_tasks.hpp"

#include <optional>
#include <vector>

#include "core/base/clock.hpp"
#include "core/observe/log.hpp"
#include "runtime/interval.hpp"

namespace zelkor::scheduler {

namespace {

runtime::Async<void> drain_loop(core::LogEntryReceiver captured, std::function<void(std::vector<core::LogEntry>&)> push,
                                std::chrono::nanoseconds period) {
  runtime::Interval interval(period, runtime::MissedTick::Burst);
  std::vector<core::LogEntry> scratch;
  for (;;) {
    co_await interval.tick();
    captured.drain_into(scratch);
    if (!scratch.empty()) push(scratch);
    // Entries that push left in the list are discarded here, not offered a second time.
    scratch.clear();
  }
}

// The counters are held by reference for the task's whole life, so they must outlive it; the work
// is owned by the coroutine.
runtime::Async<void> tick_loop(std::function<bool()> work, std::chrono::nanoseconds period, TickLiveness& counters) {
  counters.tick_tasks_started.fetch_add(1, std::memory_order_relaxed);
  {
    std::optional<runtime::Interval> interval(std::in_place, period, runtime::MissedTick::Skip);
    for (;;) {
      co_await interval->tick();
      // Counted and stamped before the work runs, so the last tick, whose work returns false, is
      // included.
      counters.ticks.fetch_add(1, std::memory_order_relaxed);
      counters.last_tick_ns.store(core::now_ns(), std::memory_order_relaxed);
      if (!work()) break;
    }
    counters.tick_weak_exits.fetch_add(1, std::memory_order_relaxed);
    ZLOG_WARN("lifecycle", "scheduler tick exiting: scheduler state was dropped");
    interval.reset();
  }
  counters.tick_tasks_ended.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void start_log_drain(runtime::TaskSet& tasks, core::LogEntryReceiver captured,
                     std::function<void(std::vector<core::LogEntry>&)> push, std::chrono::nanoseconds period) {
  tasks.spawn(drain_loop(std::move(captured), std::move(push), period));
}

void start_scheduler_tick(runtime::TaskSet& tasks, std::function<bool()> work, std::chrono::nanoseconds period,
                          TickLiveness& counters) {
  tasks.spawn(tick_loop(std::move(work), period, counters));
}

}  // namespace zelkor::scheduler
