#pragma once
// /api/groups: one row per task group with its task counts and totals;
// /api/groups/graph: the groups that still hold live tasks as a dependency
// graph in a stable topological order, edges in compressed sparse row form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/state_view.hpp"
#include "scheduler/observability/json_members.hpp"

namespace zelkor::scheduler::observability {

// total: every task but the forgotten ones.
#define ZELKOR_GROUP_ROW_MEMBERS(F, S)     \
  F(std::string, name)                     \
  F(std::string, prefix)                   \
  F(std::string, example_key)              \
  F(std::uint64_t, released)               \
  F(std::uint64_t, waiting)                \
  F(std::uint64_t, queued)                 \
  F(std::uint64_t, no_worker)              \
  F(std::uint64_t, processing)             \
  F(std::uint64_t, memory)                 \
  F(std::uint64_t, erred)                  \
  F(std::uint64_t, forgotten)              \
  F(std::uint64_t, total)                  \
  F(std::int64_t, memory_bytes)            \
  F(double, cumulative_duration)           \
  F(std::int64_t, cumulative_bytes)        \
  S(std::optional<std::string>, metadata)

struct GroupRow {
  ZELKOR_JSON_FIELDS(ZELKOR_GROUP_ROW_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(GroupRow);

#define ZELKOR_GROUPS_REPORT_MEMBERS(F, S) \
  F(std::uint64_t, timestamp_ms)           \
  F(std::vector<GroupRow>, groups)

struct GroupsReport {
  ZELKOR_JSON_FIELDS(ZELKOR_GROUPS_REPORT_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(GroupsReport);

// Rows by total descending, then memory bytes descending, then name.
GroupsReport compute_groups(core::scheduler::SchedulerStateView state, std::uint64_t timestamp_ms);
std::string groups_json(const GroupsReport& report);

// state: per group, Released 0, Waiting 1, Processing 4, Memory 5, Erred 6.
#define ZELKOR_GROUP_GRAPH_REPORT_MEMBERS(F, S)         \
  F(std::uint64_t, timestamp_ms)                        \
  F(std::vector<std::string>, names)                    \
  F(std::vector<std::string>, prefixes)                 \
  F(std::vector<std::uint8_t>, state)                   \
  F(std::vector<std::uint64_t>, total)                  \
  F(std::vector<std::optional<std::string>>, metadata)  \
  F(std::vector<std::uint32_t>, dep_indptr)             \
  F(std::vector<std::uint32_t>, dep_indices)

struct GroupGraphReport {
  ZELKOR_JSON_FIELDS(ZELKOR_GROUP_GRAPH_REPORT_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(GroupGraphReport);

// Dependencies before dependents, ready groups by name; groups on or behind
// a cycle last, by name.
GroupGraphReport compute_group_graph(core::scheduler::SchedulerStateView state, std::uint64_t timestamp_ms);
std::string group_graph_json(const GroupGraphReport& report);

}  // namespace zelkor::scheduler::observability
