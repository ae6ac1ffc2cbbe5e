#pragma once
// /api/groups: one row per task group with its task counts and totals;
// /api/groups/graph: the groups that still hold live tasks as a dependency
// graph in a stable topological order, edges in compressed sparse row form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/state_view.hpp"

namespace zelkor::scheduler::observability {

struct GroupRow {
  std::string name;
  std::string prefix;
  std::string example_key;
  std::uint64_t released = 0;
  std::uint64_t waiting = 0;
  std::uint64_t queued = 0;
  std::uint64_t no_worker = 0;
  std::uint64_t processing = 0;
  std::uint64_t memory = 0;
  std::uint64_t erred = 0;
  std::uint64_t forgotten = 0;
  // Every task but the forgotten ones.
  std::uint64_t total = 0;
  std::int64_t memory_bytes = 0;
  double cumulative_duration = 0.0;
  std::int64_t cumulative_bytes = 0;
  std::optional<std::string> metadata;
};

struct GroupsReport {
  std::vector<GroupRow> groups;
  std::uint64_t timestamp_ms = 0;
};

// Rows by total descending, then memory bytes descending, then name.
GroupsReport compute_groups(core::scheduler::SchedulerStateView state, std::uint64_t timestamp_ms);
std::string groups_json(const GroupsReport& report);

struct GroupGraphReport {
  std::uint64_t timestamp_ms = 0;
  std::vector<std::string> names;
  std::vector<std::string> prefixes;
  std::vector<std::uint8_t> state;
  std::vector<std::uint64_t> total;
  std::vector<std::optional<std::string>> metadata;
  std::vector<std::uint32_t> dep_indptr;
  std::vector<std::uint32_t> dep_indices;
};

// Dependencies before dependents, ready groups by name; groups on or behind
// a cycle last, by name.
GroupGraphReport compute_group_graph(core::scheduler::SchedulerStateView state, std::uint64_t timestamp_ms);
std::string group_graph_json(const GroupGraphReport& report);

}  // namespace zelkor::scheduler::observability
