/*
 * Runs a periodic task that locks the worker state and feeds it the queued log records as a single
 * CapturedLogs input.
 */
#include "worker/process/log_drain.hpp"

#include <utility>
#include <vector>

#include "core/base/clock.hpp"
#include "core/worker/driver.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/interval.hpp"

namespace zelkor::worker {

namespace {

// Takes its arguments by value, since the coroutine outlives the start_log_drain call that made
// it.
runtime::Async<void> drain_loop(std::shared_ptr<WorkerStateCell> state, core::LogEntryReceiver captured) {
  // Missed ticks come in a burst: a late drain catches up rather than skips.
  runtime::Interval interval(kLogDrainPeriod, runtime::MissedTick::Burst);
  for (;;) {
    co_await interval.tick();
    // The guard lasts one pass, so the lock is free again before the next tick is awaited.
    auto guard = co_await state->lock();
    drain_captured_logs(*guard, captured);
  }
}

}  // namespace

void drain_captured_logs(WorkerStateData& state, core::LogEntryReceiver& captured) {
  std::vector<core::LogEntry> entries;
  captured.drain_into(entries);
  // An idle tick makes no state step.
  if (entries.empty()) return;
  // Keeping records never fails.
  (void)core::worker::step(state, core::worker::inputs::CapturedLogs{std::move(entries)}, core::now_ns());
}

void start_log_drain(runtime::Executor ex, std::shared_ptr<WorkerStateCell> state,
                     core::LogEntryReceiver captured) {
  runtime::spawn(std::move(ex), drain_loop(std::move(state), std::move(captured)));
}

}  // namespace zelkor::worker
