#pragma once
// The completion check after each batch of task completions, and the
// completion report it prints on standard error once the scheduler has run
// out of work (again after every later batch that finishes work).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler/state_view.hpp"
#include "scheduler/summary/aggregate_metrics.hpp"

namespace zelkor::scheduler {

// Stores the task totals and, when no task waits, runs or is queued,
// refreshes the aggregate figures and prints the report, unless
// ZELKOR_SUMMARY (read each time) switches it off. Adds its time to
// scheduler_metrics_ns. Scheduler thread.
void check_completion(core::scheduler::SchedulerStateView state);

struct CompletionFigures {
  AggregateFigures aggregate;
  TaskTotals totals;
  std::uint64_t tasks_completed = 0;
  std::uint64_t failed_transfer_keys = 0;
  // Wall time since the run began (1 when it has not).
  std::uint64_t elapsed_ns = 1;
};

// The report's lines, each ending in a line feed: the header, the cluster
// line (with workers), the tasks line, the network and disk lines (when
// they have figures, totals since the start), the errors line (with erred
// tasks).
std::vector<std::string> completion_report(std::string_view address, const CompletionFigures& figures);

}  // namespace zelkor::scheduler
