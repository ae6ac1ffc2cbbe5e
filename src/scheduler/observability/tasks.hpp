#pragma once
// /api/tasks: the scheduler's tasks, filtered by state, prefix and worker,
// the first rows up to a limit in task-table order and every match counted;
// and TaskInfo, the full row of one task that the detail and relation
// reports are made of.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/scheduler/state_view.hpp"
#include "scheduler/observability/json_members.hpp"

namespace zelkor::scheduler::observability {

// state: a state name, or "Unknown" when the key has no record;
// duration_avg: -1.0 while no duration is known. A task-list row has no
// group, group metadata or exception text.
#define ZELKOR_TASK_INFO_MEMBERS(F, S)          \
  F(std::string, key)                           \
  F(std::string, prefix)                        \
  S(std::optional<std::string>, group)          \
  S(std::optional<std::string>, group_metadata) \
  F(std::string_view, state)                    \
  F(std::int64_t, nbytes)                       \
  F(std::optional<std::string>, worker)         \
  F(std::uint64_t, n_dependencies)              \
  F(std::uint64_t, n_dependents)                \
  F(double, duration_avg)                       \
  S(std::optional<std::string>, exception_text)

struct TaskInfo {
  ZELKOR_JSON_FIELDS(ZELKOR_TASK_INFO_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(TaskInfo);

// The row of `key`: the worker is the one processing it, else its first
// holder, else none. A key without a record gives the "Unknown" row.
TaskInfo make_task_info(core::scheduler::SchedulerStateView state, std::string_view key);

// The row of the record itself (never null), by the same rule.
TaskInfo task_info_of(core::scheduler::SchedulerStateView state, const core::scheduler::TaskState& ts);

struct TasksQuery {
  std::optional<std::string> state{};
  std::optional<std::string> prefix{};
  std::optional<std::string> worker{};
  std::optional<std::uint64_t> limit{};
};

core::Result<TasksQuery> parse_tasks_query(std::string_view query);

inline constexpr std::uint64_t kDefaultTasksLimit = 20;
inline constexpr std::uint64_t kMaxTasksLimit = 100;

#define ZELKOR_TASKS_REPORT_MEMBERS(F, S) \
  F(std::uint64_t, timestamp_ms)          \
  F(std::vector<TaskInfo>, tasks)         \
  F(std::uint64_t, total_matching)

struct TasksReport {
  ZELKOR_JSON_FIELDS(ZELKOR_TASKS_REPORT_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(TasksReport);

TasksReport compute_tasks_report(core::scheduler::SchedulerStateView state, const TasksQuery& query,
                                 std::uint64_t timestamp_ms);

std::string tasks_json(const TasksReport& report);

// Each piece of a comma-separated list, trimmed of Unicode white space.
std::vector<std::string> split_trimmed_list(std::string_view text);

}  // namespace zelkor::scheduler::observability
