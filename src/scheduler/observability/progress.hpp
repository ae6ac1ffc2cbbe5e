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
#include "scheduler/observability/worker_progress.hpp"

namespace zelkor::scheduler::observability {

struct TaskPrefixProgress {
  std::string name;
  core::scheduler::StateCounts state_counts{};
  double duration_average = -1.0;
  std::int64_t memory_bytes = 0;
  double cumulative_duration = 0.0;
  std::uint64_t cumulative_bytes = 0;
  // Seconds of work left; -1.0 while no duration is known.
  double time_remaining = -1.0;
};

// One row per prefix record with a task in any state but Forgotten, in
// record order.
std::vector<TaskPrefixProgress> compute_task_prefix_progress(
    const std::vector<core::scheduler::PrefixRecord>& prefixes);

void append_task_prefix_progress_json(std::string& out, const TaskPrefixProgress& row);

struct PrefixStats {
  std::uint64_t waiting = 0;
  std::uint64_t queued = 0;
  std::uint64_t processing = 0;
  std::uint64_t memory = 0;
  std::int64_t memory_bytes = 0;
  double duration_avg = 0.0;
  double time_estimate = 0.0;
  std::unordered_map<std::string, std::uint64_t> dependents;
};

// Above this many tasks the dependents are not counted from the task table.
inline constexpr std::size_t kMaxDependentsScanTasks = 50'000;

struct ProgressReport {
  std::uint64_t timestamp_ms = 0;
  std::uint64_t tasks_completed = 0;
  std::uint64_t tasks_submitted = 0;
  std::uint64_t total_threads = 0;
  std::vector<WorkerProgress> workers;
  WorkerProgress totals;
  std::unordered_map<std::string, std::uint64_t> queued;
  std::vector<TaskPrefixProgress> prefixes;
  std::unordered_map<std::string, PrefixStats> prefix_stats;
};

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
