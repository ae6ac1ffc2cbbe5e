#pragma once
// /api/tasks: the scheduler's tasks, filtered by state, prefix and worker,
// the first rows up to a limit in task-table order and every match counted;
// and TaskInfo, the full row of one task that the detail and relation
// reports are made of.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler/state_view.hpp"

namespace zelkor::scheduler::observability {

struct TaskInfo {
  std::string key;
  std::string prefix;
  std::optional<std::string> group;
  std::optional<std::string> group_metadata;
  // A state name, or "Unknown" when the key has no record.
  std::string_view state;
  std::int64_t nbytes = 0;
  std::optional<std::string> worker;
  std::uint64_t n_dependencies = 0;
  std::uint64_t n_dependents = 0;
  double duration_avg = -1.0;
  std::optional<std::string> exception_text;
};

// The row of `key`: the worker is the one processing it, else its first
// holder, else none. A key without a record gives the "Unknown" row.
TaskInfo make_task_info(core::scheduler::SchedulerStateView state, std::string_view key);

// The row of the record itself (never null), by the same rule.
TaskInfo task_info_of(core::scheduler::SchedulerStateView state, const core::scheduler::TaskState& ts);

// Every key, the full row; `list_row` writes only the keys of a task-list row.
void append_task_info(std::string& out, const TaskInfo& info, bool list_row = false);

struct TasksQuery {
  std::optional<std::string> state{};
  std::optional<std::string> prefix{};
  std::optional<std::string> worker{};
  std::optional<std::uint64_t> limit{};
};

std::expected<TasksQuery, std::string> parse_tasks_query(std::string_view query);

inline constexpr std::uint64_t kDefaultTasksLimit = 20;
inline constexpr std::uint64_t kMaxTasksLimit = 100;

struct TasksReport {
  std::uint64_t timestamp_ms = 0;
  // Rows without group, group metadata or exception text.
  std::vector<TaskInfo> tasks;
  std::uint64_t total_matching = 0;
};

TasksReport compute_tasks_report(core::scheduler::SchedulerStateView state, const TasksQuery& query,
                                 std::uint64_t timestamp_ms);

std::string tasks_json(const TasksReport& report);

// Each piece of a comma-separated list, trimmed of Unicode white space.
std::vector<std::string> split_trimmed_list(std::string_view text);

}  // namespace zelkor::scheduler::observability
