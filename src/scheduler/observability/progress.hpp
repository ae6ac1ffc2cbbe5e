#pragma once
// Progress per key prefix, and the report of /api/progress: the workers'
// rows with their sums, the queued tasks per prefix, one row per prefix
// still in play and, per prefix, its states, time estimate and the prefixes
// that depend on it. The dashboard's live update carries the same rows.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/scheduler/state_view.hpp"
#include "scheduler/observability/json_members.hpp"
#include "scheduler/observability/worker_progress.hpp"

namespace zelkor::scheduler::observability {

using StateCounts = core::scheduler::StateCounts;

// state_counts: per state, Released, Waiting, Queued, NoWorker, Processing,
// Memory, Erred, Forgotten. time_remaining: seconds of work left; -1.0 while
// no duration is known.
#define ZELKOR_TASK_PREFIX_PROGRESS_MEMBERS(F, S) \
  F(std::string, name)                            \
  F(StateCounts, state_counts)                    \
  F(double, duration_average)                     \
  F(std::int64_t, memory_bytes)                   \
  F(double, cumulative_duration)                  \
  F(std::uint64_t, cumulative_bytes)              \
  F(double, time_remaining)

struct TaskPrefixProgress {
  ZELKOR_JSON_FIELDS(ZELKOR_TASK_PREFIX_PROGRESS_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(TaskPrefixProgress);

// One row per prefix record with a task in any state but Forgotten, in
// record order.
std::vector<TaskPrefixProgress> compute_task_prefix_progress(
    const std::vector<core::scheduler::PrefixRecord>& prefixes);

// Counts by key prefix.
using PrefixCounts = std::unordered_map<std::string, std::uint64_t>;

#define ZELKOR_PREFIX_STATS_MEMBERS(F, S) \
  F(std::uint64_t, waiting)               \
  F(std::uint64_t, queued)                \
  F(std::uint64_t, processing)            \
  F(std::uint64_t, memory)                \
  F(std::int64_t, memory_bytes)           \
  F(double, duration_avg)                 \
  F(double, time_estimate)                \
  F(PrefixCounts, dependents)

struct PrefixStats {
  ZELKOR_JSON_FIELDS(ZELKOR_PREFIX_STATS_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(PrefixStats);

using PrefixStatsByName = std::unordered_map<std::string, PrefixStats>;

// Above this many tasks the dependents are not counted from the task table.
inline constexpr std::size_t kMaxDependentsScanTasks = 50'000;

#define ZELKOR_PROGRESS_REPORT_MEMBERS(F, S)      \
  F(std::uint64_t, timestamp_ms)                  \
  F(std::uint64_t, tasks_completed)               \
  F(std::uint64_t, tasks_submitted)               \
  F(std::uint64_t, total_threads)                 \
  F(std::vector<WorkerProgress>, workers)         \
  F(WorkerProgress, totals)                       \
  F(PrefixCounts, queued)                         \
  F(std::vector<TaskPrefixProgress>, prefixes)    \
  F(PrefixStatsByName, prefix_stats)

struct ProgressReport {
  ZELKOR_JSON_FIELDS(ZELKOR_PROGRESS_REPORT_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(ProgressReport);

// The process-wide task counters the report carries.
struct TaskCounters {
  std::uint64_t completed = 0;
  std::uint64_t submitted = 0;
};
TaskCounters read_task_counters() noexcept;

ProgressReport compute_progress_report(core::scheduler::SchedulerStateView state, std::uint64_t timestamp_ms,
                                       const TaskCounters& counters);

std::string progress_json(const ProgressReport& report);

}  // namespace zelkor::scheduler::observability
