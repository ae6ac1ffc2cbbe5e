/*
 * Reduces the scheduler's group records to two reports and writes each as JSON. compute_groups
 * copies each record into a row and sorts the rows; compute_group_graph numbers the groups with
 * live tasks, resolves dependency names to those numbers, orders the nodes and emits parallel
 * columns plus edges. Both take totals from live_total, so a group's total is computed alike in
 * either report. The JSON writers are expanded from the member lists in the header.
 */
#include "scheduler/observability/groups.hpp"

#include <algorithm>
#include <functional>
#include <queue>
#include <string_view>
#include <utility>

#include "scheduler/observability/json_text.hpp"

namespace zelkor::scheduler::observability {

namespace {

using core::SchedulerTaskState;
using core::scheduler::GroupRecord;
using core::scheduler::SchedulerStateView;

std::uint64_t count(const GroupRecord& g, SchedulerTaskState s) {
  return g.state_counts[static_cast<std::size_t>(s)];
}

// A group with 3 tasks in memory and 10 forgotten totals 3; one with nothing but forgotten tasks
// totals 0 and so gets no node in the graph.
std::uint64_t live_total(const GroupRecord& g) {
  std::uint64_t total = 0;
  for (std::size_t s = 0; s < core::scheduler::kStateCount; ++s)
    if (static_cast<SchedulerTaskState>(s) != SchedulerTaskState::Forgotten) total += g.state_counts[s];
  return total;
}

std::string prefix_name(SchedulerStateView state, const GroupRecord& g) {
  // A prefix index past the table gives an empty name instead of an out-of-bounds read.
  return g.prefix < state.prefixes().size() ? state.prefixes()[g.prefix].name.str() : std::string();
}

// The code of the state that best sums up a group's live tasks.
std::uint8_t summary_state(const GroupRecord& g) {
  using S = SchedulerTaskState;
  S s = S::Released;
  // The first match wins, so the order of the tests is the ranking: 1 erred task among 50
  // processing makes the group Erred. Released is left for groups with none of the tested states.
  if (count(g, S::Erred) > 0) {
    s = S::Erred;
  } else if (count(g, S::Processing) > 0) {
    s = S::Processing;
  } else if (count(g, S::Waiting) + count(g, S::Queued) + count(g, S::NoWorker) > 0) {
    s = S::Waiting;
  } else if (count(g, S::Memory) > 0) {
    s = S::Memory;
  }
  return static_cast<std::uint8_t>(s);
}

}  // namespace

GroupsReport compute_groups(SchedulerStateView state, std::uint64_t timestamp_ms) {
  using S = SchedulerTaskState;
  GroupsReport report;
  report.timestamp_ms = timestamp_ms;
  report.groups.reserve(state.groups().size());
  for (const GroupRecord& g : state.groups()) {
    GroupRow row;
    row.name = g.name.str();
    row.prefix = prefix_name(state, g);
    row.example_key = g.creator_key.str();
    row.released = count(g, S::Released);
    row.waiting = count(g, S::Waiting);
    row.queued = count(g, S::Queued);
    row.no_worker = count(g, S::NoWorker);
    row.processing = count(g, S::Processing);
    row.memory = count(g, S::Memory);
    row.erred = count(g, S::Erred);
    row.forgotten = count(g, S::Forgotten);
    row.total = live_total(g);
    row.memory_bytes = g.memory_bytes;
    row.cumulative_duration = g.cumulative_duration;
    row.cumulative_bytes = static_cast<std::int64_t>(g.cumulative_bytes);
    row.metadata = g.group_metadata;
    report.groups.push_back(std::move(row));
  }
  // Rows equal in all three keys keep their group-list order, because the sort is stable.
  std::stable_sort(report.groups.begin(), report.groups.end(), [](const GroupRow& a, const GroupRow& b) {
    if (a.total != b.total) return a.total > b.total;
    if (a.memory_bytes != b.memory_bytes) return a.memory_bytes > b.memory_bytes;
    return a.name < b.name;
  });
  return report;
}

ZELKOR_JSON_WRITER(GroupRow, ZELKOR_GROUP_ROW_MEMBERS)
ZELKOR_JSON_WRITER(GroupsReport, ZELKOR_GROUPS_REPORT_MEMBERS)
ZELKOR_JSON_WRITER(GroupGraphReport, ZELKOR_GROUP_GRAPH_REPORT_MEMBERS)

std::string groups_json(const GroupsReport& report) {
  std::string out;
  append_json(JsonTag{}, out, report);
  return out;
}

GroupGraphReport compute_group_graph(SchedulerStateView state, std::uint64_t timestamp_ms) {
  GroupGraphReport report;
  report.timestamp_ms = timestamp_ms;

  // Nodes: groups with live tasks, numbered in group-list order.
  constexpr std::uint32_t kNotNode = UINT32_MAX;
  // node_of maps a group index to its node number, group_of maps back. Live totals 3, 0, 5 give
  // node_of {0, kNotNode, 1} and group_of {0, 2}.
  std::vector<std::uint32_t> node_of(state.groups().size(), kNotNode);
  std::vector<std::uint32_t> group_of;
  for (std::size_t g = 0; g < state.groups().size(); ++g) {
    if (live_total(state.groups()[g]) == 0) continue;
    node_of[g] = static_cast<std::uint32_t>(group_of.size());
    group_of.push_back(static_cast<std::uint32_t>(g));
  }
  const std::size_t n = group_of.size();
  auto name = [&](std::uint32_t node) { return state.groups()[group_of[node]].name.view(); };

  // Each node's dependency nodes, ascending and distinct; names of no
  // group, of groups without live tasks and of the node itself are skipped.
  std::vector<std::vector<std::uint32_t>> deps(n);
  for (std::uint32_t v = 0; v < n; ++v) {
    for (const std::string& dep_name : state.groups()[group_of[v]].dependency_names) {
      auto it = state.group_index().find(std::string_view(dep_name));
      if (it == state.group_index().end() || it->second >= node_of.size()) continue;
      const std::uint32_t d = node_of[it->second];
      // A self-dependency would keep the node's pending count above zero and leave it among the
      // cycle nodes.
      if (d != kNotNode && d != v) deps[v].push_back(d);
    }
    // unique drops adjacent repeats, so it needs the sort; a dependency named twice would
    // otherwise become two edges.
    std::sort(deps[v].begin(), deps[v].end());
    deps[v].erase(std::unique(deps[v].begin(), deps[v].end()), deps[v].end());
  }

  // Kahn's order, the ready node with the smallest name first.
  std::vector<std::size_t> pending(n);
  std::vector<std::vector<std::uint32_t>> dependents(n);
  for (std::uint32_t v = 0; v < n; ++v) {
    // pending counts dependencies not yet placed; dependents holds the reversed edges, so that
    // placing a node finds the counts to lower.
    pending[v] = deps[v].size();
    for (std::uint32_t d : deps[v]) dependents[d].push_back(v);
  }
  using Ready = std::pair<std::string_view, std::uint32_t>;
  // std::greater makes this a min-heap on (name, node), so equal names fall back to the lower node
  // number.
  std::priority_queue<Ready, std::vector<Ready>, std::greater<>> ready;
  for (std::uint32_t v = 0; v < n; ++v)
    if (pending[v] == 0) ready.emplace(name(v), v);
  std::vector<std::uint32_t> order;
  order.reserve(n);
  std::vector<bool> placed(n, false);
  while (!ready.empty()) {
    const std::uint32_t v = ready.top().second;
    ready.pop();
    order.push_back(v);
    placed[v] = true;
    // Here d is a dependent of v. Each edge lowers its count once, so a node is queued exactly
    // when its last dependency is placed.
    for (std::uint32_t d : dependents[v])
      if (--pending[d] == 0) ready.emplace(name(d), d);
  }
  // Nodes on or behind a cycle, by name.
  std::vector<std::uint32_t> unplaced;
  for (std::uint32_t v = 0; v < n; ++v)
    if (!placed[v]) unplaced.push_back(v);
  std::stable_sort(unplaced.begin(), unplaced.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return name(a) < name(b); });
  order.insert(order.end(), unplaced.begin(), unplaced.end());

  std::vector<std::uint32_t> position(n);
  // Inverts order: edges are reported as row positions, not as node numbers.
  for (std::size_t p = 0; p < n; ++p) position[order[p]] = static_cast<std::uint32_t>(p);
  report.dep_indptr.reserve(n + 1);
  report.dep_indptr.push_back(0);
  // Row p's dependencies run from dep_indices[dep_indptr[p]] up to, not including, dep_indptr[p +
  // 1]. With rows a, b, c where b needs a and c needs both, dep_indptr is {0, 0, 1, 3} and
  // dep_indices {0, 0, 1}.
  for (std::uint32_t v : order) {
    const GroupRecord& g = state.groups()[group_of[v]];
    report.names.push_back(g.name.str());
    report.prefixes.push_back(prefix_name(state, g));
    report.state.push_back(summary_state(g));
    report.total.push_back(live_total(g));
    report.metadata.push_back(g.group_metadata);
    const std::size_t start = report.dep_indices.size();
    for (std::uint32_t d : deps[v]) report.dep_indices.push_back(position[d]);
    // deps ascends by node number, which need not match row order, so this row's slice is sorted
    // again by position.
    std::sort(report.dep_indices.begin() + static_cast<std::ptrdiff_t>(start), report.dep_indices.end());
    report.dep_indptr.push_back(static_cast<std::uint32_t>(report.dep_indices.size()));
  }
  return report;
}

std::string group_graph_json(const GroupGraphReport& r) {
  std::string out;
  append_json(JsonTag{}, out, r);
  return out;
}

}  // namespace zelkor::scheduler::observability
