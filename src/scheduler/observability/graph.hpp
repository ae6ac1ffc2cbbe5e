#pragma once
// /api/graph: every task with its prefix, state and dependencies in
// compressed sparse row form, with the graph generation and the event
// cursor; /api/graph/transitions: the state changes recorded after a cursor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/scheduler/state_view.hpp"
#include "scheduler/observability/json_members.hpp"

namespace zelkor::scheduler::observability {

// Per task, in `keys` order: prefix, an index into prefix_names; state, the
// state's number (Released 0, Waiting 1, Queued 2, NoWorker 3, Processing 4,
// Memory 5, Erred 6, Forgotten 7). The dependencies of task i are
// dep_indices[dep_indptr[i] .. dep_indptr[i + 1]).
#define ZELKOR_GRAPH_REPORT_MEMBERS(F, S)      \
  F(std::uint64_t, generation)                 \
  F(std::uint64_t, cursor)                     \
  F(std::vector<core::TaskKey>, keys)          \
  F(std::vector<std::string>, prefix_names)    \
  F(std::vector<std::uint32_t>, prefix)        \
  F(std::vector<std::uint8_t>, state)          \
  F(std::vector<std::uint32_t>, dep_indptr)    \
  F(std::vector<std::uint32_t>, dep_indices)   \
  F(std::uint64_t, timestamp_ms)

struct GraphReport {
  ZELKOR_JSON_FIELDS(ZELKOR_GRAPH_REPORT_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(GraphReport);

// Tasks ordered by the second part of their priority (those without one
// last), equal ones by key.
GraphReport compute_graph(core::scheduler::SchedulerStateView state, std::uint64_t timestamp_ms);
std::string graph_json(const GraphReport& report);

struct GraphTransitionsQuery {
  std::optional<std::uint64_t> since;
};
core::Result<GraphTransitionsQuery> parse_graph_transitions_query(std::string_view query);

// dropped: some of the changes after `since` are no longer in the log.
#define ZELKOR_GRAPH_TRANSITIONS_REPORT_MEMBERS(F, S) \
  F(std::uint64_t, cursor)                            \
  F(bool, dropped)                                    \
  F(std::vector<std::string>, keys)                   \
  F(std::vector<std::uint8_t>, states)

struct GraphTransitionsReport {
  ZELKOR_JSON_FIELDS(ZELKOR_GRAPH_TRANSITIONS_REPORT_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(GraphTransitionsReport);

GraphTransitionsReport compute_graph_transitions(core::scheduler::SchedulerStateView state,
                                                 std::optional<std::uint64_t> since);
std::string graph_transitions_json(const GraphTransitionsReport& report);

}  // namespace zelkor::scheduler::observability
