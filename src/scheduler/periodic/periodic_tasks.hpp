#pragma once
// The scheduler thread's two housekeeping tasks: the log drain, which moves
// captured log records into the scheduler's log buffer every 10 ms, and the
// one-second tick, which keeps the tick liveness counters and runs the
// periodic check of the state. Both run in the scheduler's task set and
// stop with it; the tick also ends by itself once the scheduler is gone.

#include <chrono>
#include <functional>

#include "core/observe/log_capture.hpp"
#include "runtime/task_set.hpp"
#include "scheduler/stall/stall_snapshot.hpp"

namespace zelkor::scheduler {

inline constexpr std::chrono::milliseconds kLogDrainPeriod{10};
inline constexpr std::chrono::seconds kTickPeriod{1};

// Every period (missed ticks made up in a burst), hands the waiting entries
// to `push` in arrival order, all in one call; `push` takes them from the
// list, which it borrows for that call only.
void start_log_drain(runtime::TaskSet& tasks, core::LogEntryReceiver captured,
                     std::function<void(std::vector<core::LogEntry>&)> push,
                     std::chrono::nanoseconds period = kLogDrainPeriod);

// Every period (missed ticks skipped), counts the tick and calls `work`; a
// `work` that returns false (the scheduler is gone) ends the task, counted
// and logged once.
void start_scheduler_tick(runtime::TaskSet& tasks, std::function<bool()> work,
                          std::chrono::nanoseconds period = kTickPeriod, TickLiveness& counters = tick_liveness());

}  // namespace zelkor::scheduler
