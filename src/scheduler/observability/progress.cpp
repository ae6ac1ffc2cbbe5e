/*
 * Turns the scheduler's prefix records and worker table into the progress report and its JSON
 * text. compute_progress_report reads one state view section by section: worker rows and their
 * sums, placements and queued counts, then the statistics per prefix and the prefix rows. The
 * statistics are filled in two steps that meet in the same map entry, first the state counts and
 * then the dependents. Dependents come from the recorded edges, and the task table is walked only
 * when no edge was recorded.
 */
#include "scheduler/observability/progress.hpp"

#include "core/base/types.hpp"
#include "core/scheduler/perf.hpp"
#include "scheduler/observability/json_text.hpp"

namespace zelkor::scheduler::observability {

namespace {

using core::scheduler::PrefixRecord;
using S = core::SchedulerTaskState;

std::uint32_t count(const PrefixRecord& p, S s) { return p.state_counts[static_cast<std::size_t>(s)]; }

// Creates the entry on first use, so callers skip a prefix with nothing to tell before they call
// this; otherwise an empty entry would appear in the report. The reference survives later
// insertions, as unordered_map does not move its elements.
PrefixStats& stats_entry(ProgressReport& report, const std::string& name) { return report.prefix_stats[name]; }

void fill_state_stats(ProgressReport& report, const std::vector<PrefixRecord>& prefixes) {
  for (const PrefixRecord& p : prefixes) {
    const std::uint32_t waiting = count(p, S::Waiting);
    const std::uint32_t queued = count(p, S::Queued);
    const std::uint32_t processing = count(p, S::Processing);
    const std::uint32_t memory = count(p, S::Memory);
    // Released, no-worker and erred tasks alone give a prefix no entry here, but bytes still held
    // do.
    if (waiting == 0 && queued == 0 && processing == 0 && memory == 0 && p.memory_bytes == 0) continue;
    PrefixStats& e = stats_entry(report, p.name.str());
    e.waiting = waiting;
    e.queued = queued;
    e.processing = processing;
    e.memory = memory;
    e.memory_bytes = p.memory_bytes;
    e.duration_avg = p.duration_average;
    if (p.duration_average > 0) {
      // An average of 0.5 with 2 waiting, 3 queued and 1 processing gives 3.0. No-worker tasks are
      // not counted here, though time_remaining in the prefix rows includes them.
      e.time_estimate = p.duration_average * static_cast<double>(waiting + queued + processing);
    }
  }
}

// The recorded cross-prefix edges; whether any was copied.
bool fill_recorded_dependents(ProgressReport& report, const std::vector<PrefixRecord>& prefixes) {
  bool copied = false;
  for (const PrefixRecord& p : prefixes) {
    if (p.dependents.empty()) continue;
    PrefixStats& e = stats_entry(report, p.name.str());
    for (const auto& [other, n] : p.dependents) {
      // A zero count neither adds a dependent nor marks the edges as recorded, so it cannot hold
      // back the scan of the task table.
      if (n == 0) continue;
      e.dependents[other.str()] = n;
      copied = true;
    }
  }
  return copied;
}

// Every dependency edge of the task table by prefix, same-prefix edges too.
void fill_dependents_from_tasks(ProgressReport& report, core::scheduler::SchedulerStateView state) {
  for (const auto& entry : state.tasks()) {
    const core::scheduler::TaskState& ts = *entry.second;
    if (ts.dependents.empty()) continue;
    PrefixStats& e = stats_entry(report, std::string(core::key_split(ts.key)));
    // Counts edges, not distinct tasks: when two tasks of one prefix share a dependent of prefix
    // "sum", that dependent adds 2 under "sum".
    ts.dependents.for_each([&](const core::scheduler::TaskState* dependent) {
      ++e.dependents[std::string(core::key_split(dependent->key))];
    });
  }
}

}  // namespace

std::vector<TaskPrefixProgress> compute_task_prefix_progress(const std::vector<PrefixRecord>& prefixes) {
  std::vector<TaskPrefixProgress> rows;
  for (const PrefixRecord& p : prefixes) {
    bool any = false;
    // Forgotten is the last state, so stopping before it leaves out prefixes whose tasks are all
    // forgotten.
    for (std::size_t i = 0; i < static_cast<std::size_t>(S::Forgotten); ++i) any = any || p.state_counts[i] != 0;
    if (!any) continue;
    TaskPrefixProgress row;
    row.name = p.name.str();
    row.state_counts = p.state_counts;
    row.duration_average = p.duration_average;
    row.memory_bytes = p.memory_bytes;
    row.cumulative_duration = p.cumulative_duration;
    row.cumulative_bytes = p.cumulative_bytes;
    // -1.0 marks an unknown duration and stays distinct from 0.0, which means that no work is
    // left.
    row.time_remaining = -1.0;
    if (p.duration_average > 0) {
      // The first count is widened to 64 bits so that the sum cannot wrap. With an average of 0.5
      // and 1 waiting, 2 queued, 1 no-worker and 4 processing, the result is 4.0.
      const std::uint64_t left = std::uint64_t{count(p, S::Waiting)} + count(p, S::Queued) +
                                 count(p, S::NoWorker) + count(p, S::Processing);
      row.time_remaining = p.duration_average * static_cast<double>(left);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

ZELKOR_JSON_WRITER(TaskPrefixProgress, ZELKOR_TASK_PREFIX_PROGRESS_MEMBERS)
ZELKOR_JSON_WRITER(PrefixStats, ZELKOR_PREFIX_STATS_MEMBERS)
ZELKOR_JSON_WRITER(ProgressReport, ZELKOR_PROGRESS_REPORT_MEMBERS)

TaskCounters read_task_counters() noexcept {
  // Relaxed loads suffice for plain figures, but the two are read separately and need not belong
  // to the same instant.
  const auto& perf = core::scheduler::scheduler_perf();
  return TaskCounters{perf.tasks_completed.load(std::memory_order_relaxed),
                      perf.tasks_submitted.load(std::memory_order_relaxed)};
}

ProgressReport compute_progress_report(core::scheduler::SchedulerStateView state, std::uint64_t timestamp_ms,
                                       const TaskCounters& counters) {
  ProgressReport report;
  report.timestamp_ms = timestamp_ms;
  for (std::size_t i = 0; i < state.workers().size(); ++i) {
    report.workers.push_back(worker_progress(state.workers().at(i)));
    add_to_totals(report.totals, report.workers.back());
  }
  for (const PrefixRecord& p : state.prefixes()) {
    const std::uint32_t processing = count(p, S::Processing);
    const std::uint32_t memory = count(p, S::Memory);
    if (processing != 0 || memory != 0) report.totals.prefixes[p.name.str()] = PrefixPlacement{processing, memory};
    if (count(p, S::Queued) != 0) report.queued[p.name.str()] = count(p, S::Queued);
  }
  fill_state_stats(report, state.prefixes());
  const bool recorded = fill_recorded_dependents(report, state.prefixes());
  // One recorded edge in any prefix rules out the scan for all of them. Without recorded edges, a
  // table above the limit leaves the dependents out, which bounds the work of one report.
  if (!recorded && state.tasks().size() >= 1 && state.tasks().size() <= kMaxDependentsScanTasks) {
    fill_dependents_from_tasks(report, state);
  }
  report.prefixes = compute_task_prefix_progress(state.prefixes());
  report.tasks_completed = counters.completed;
  report.tasks_submitted = counters.submitted;
  report.total_threads = state.total_nthreads();
  return report;
}

std::string progress_json(const ProgressReport& report) {
  std::string out;
  append_json(JsonTag{}, out, report);
  return out;
}

}  // namespace zelkor::scheduler::observability
