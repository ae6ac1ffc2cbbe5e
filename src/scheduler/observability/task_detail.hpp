#pragma once
// /api/task/{key}: one task with the inputs it still waits for and two
// bounded trees of its neighbourhood; /api/task/{key}/dependencies and
// /dependents: its direct neighbours, limited. Each is absent for a key
// without a task record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler/state_view.hpp"
#include "scheduler/observability/tasks.hpp"

namespace zelkor::scheduler::observability {

// At most this many rows per list of the detail report.
inline constexpr std::size_t kDetailRows = 20;
// A tree node is expanded through this many of its neighbours, largest first.
inline constexpr std::size_t kTreeFanout = 3;

#define ZELKOR_TASK_TREE_ROW_MEMBERS(F, S)  \
  F(TaskInfo, task)                         \
  F(std::uint64_t, depth)                   \
  F(std::optional<std::string>, parent_key) \
  F(bool, has_more_deps)

struct TaskTreeRow {
  ZELKOR_JSON_FIELDS(ZELKOR_TASK_TREE_ROW_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(TaskTreeRow);

#define ZELKOR_TASK_DETAIL_REPORT_MEMBERS(F, S)     \
  F(std::uint64_t, timestamp_ms)                    \
  F(TaskInfo, task)                                 \
  F(std::vector<TaskInfo>, waiting_on)              \
  F(std::vector<TaskTreeRow>, dependents_tree)      \
  F(std::vector<TaskTreeRow>, dependency_tree)

struct TaskDetailReport {
  ZELKOR_JSON_FIELDS(ZELKOR_TASK_DETAIL_REPORT_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(TaskDetailReport);

// Rows of tasks without a current worker name the worker of the newest
// placement, completion or failure of the task still in the event log.
std::optional<TaskDetailReport> compute_task_detail(core::scheduler::SchedulerStateView state,
                                                    std::string_view key, std::uint64_t timestamp_ms);

std::string task_detail_json(const TaskDetailReport& report);

struct TaskRelationReport {
  std::uint64_t timestamp_ms = 0;
  std::string key;
  std::uint64_t total = 0;
  std::vector<TaskInfo> tasks;
};

enum class Relation { Dependencies, Dependents };

// The first `limit` neighbours (list or set order), then sorted: for
// dependencies those not in memory first, each part largest first; for
// dependents largest first.
std::optional<TaskRelationReport> compute_task_relations(core::scheduler::SchedulerStateView state,
                                                         std::string_view key, Relation relation,
                                                         std::uint64_t limit, std::uint64_t timestamp_ms);

std::string task_relation_json(const TaskRelationReport& report);

}  // namespace zelkor::scheduler::observability
