/*
 * Builds a compact picture of the task graph and, for a reader that already has one, the state
 * changes since then. The full report sorts the tasks, numbers them by position and expresses
 * prefixes and dependencies as indices into its own arrays. Its cursor is the event total at that
 * moment; passed back as `since`, it makes the transitions report start with the first event after
 * the picture. If the log has already lost part of that range, the second report only says so.
 */
#include "scheduler/observability/graph.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "scheduler/observability/json_text.hpp"
#include "scheduler/observability/query.hpp"

namespace zelkor::scheduler::observability {

namespace {

using core::scheduler::SchedulerStateView;
using core::scheduler::TaskState;
namespace ev = core::scheduler::ev;

}  // namespace

GraphReport compute_graph(SchedulerStateView state, std::uint64_t timestamp_ms) {
  GraphReport report;
  report.timestamp_ms = timestamp_ms;
  // Holds pointers into the state, good only while this call runs; nothing of it goes into the
  // report.
  struct Entry {
    std::int32_t order;
    const TaskState* task;
  };
  std::vector<Entry> order;
  order.reserve(state.tasks().size());
  for (const auto& entry : state.tasks()) {
    const TaskState* ts = entry.second;
    // A task without a priority takes the largest number and so sorts last, next to any task whose
    // own number is that large.
    order.push_back(Entry{ts->priority ? ts->priority->second : std::numeric_limits<std::int32_t>::max(), ts});
  }
  std::sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
    if (a.order != b.order) return a.order < b.order;
    // Breaking ties by key makes the order independent of how the task table happens to iterate.
    return a.task->key.view() < b.task->key.view();
  });

  // Report index of every task, kept on the side: the records are the state's.
  boost::unordered_flat_map<const TaskState*, std::uint32_t> index;
  index.reserve(order.size());
  // Must be complete before the main loop, because a dependency may sort after the task that needs
  // it.
  for (std::size_t i = 0; i < order.size(); ++i) index.emplace(order[i].task, static_cast<std::uint32_t>(i));

  // A task's prefix record names its prefix, so the key's bytes are not
  // read here; the report's index of each record is found once.
  constexpr std::uint32_t kUnseen = std::numeric_limits<std::uint32_t>::max();
  // Two caches work together: this one goes from a prefix record's number to the report's index,
  // and prefix_index goes from name to index. The second makes records and fallback names with
  // equal text share one entry in prefix_names.
  std::vector<std::uint32_t> record_index(state.prefixes().size(), kUnseen);
  core::TextMap<std::uint32_t> prefix_index;
  auto report_prefix = [&](std::string_view prefix) {
    auto found = prefix_index.find(prefix);
    if (found == prefix_index.end()) {
      found =
          prefix_index.emplace(core::SharedText(prefix), static_cast<std::uint32_t>(report.prefix_names.size())).first;
      report.prefix_names.emplace_back(prefix);
    }
    return found->second;
  };
  report.keys.reserve(order.size());
  report.prefix.reserve(order.size());
  report.state.reserve(order.size());
  report.dep_indptr.reserve(order.size() + 1);
  // The leading zero makes the array one longer than the tasks. Tasks with 0, 2 and 1 listed
  // dependencies give 0, 0, 2, 3, so the last task owns the entry at index 2.
  report.dep_indptr.push_back(0);
  for (const Entry& e : order) {
    const TaskState& ts = *e.task;
    // Shares the key's bytes: the report may outlive the task.
    report.keys.push_back(ts.key);
    std::uint32_t prefix;
    // A record number outside the table cannot be looked up; the prefix is then split from the key
    // itself.
    if (ts.prefix < record_index.size()) {
      std::uint32_t& slot = record_index[ts.prefix];
      if (slot == kUnseen) slot = report_prefix(state.prefixes()[ts.prefix].name.view());
      prefix = slot;
    } else {
      prefix = report_prefix(core::key_split(ts.key.view()));
    }
    report.prefix.push_back(prefix);
    report.state.push_back(static_cast<std::uint8_t>(ts.state));
    // A dependency never submitted (or no longer a task) is left out.
    for (const TaskState* dep : ts.dependencies) {
      if (auto found = index.find(dep); found != index.end()) report.dep_indices.push_back(found->second);
    }
    // Pushed for a task with no dependencies too, as this end is also the start of the next task's
    // range.
    report.dep_indptr.push_back(static_cast<std::uint32_t>(report.dep_indices.size()));
  }
  report.generation = state.graphs_ingested();
  // Read in the same call as the tasks, so the cursor matches the states listed above.
  report.cursor = state.events().total();
  return report;
}

ZELKOR_JSON_WRITER(GraphReport, ZELKOR_GRAPH_REPORT_MEMBERS)

std::string graph_json(const GraphReport& r) {
  std::string out;
  // About the final size: every key with its quotes and comma, and up to
  // a dozen digits for each of the numbers.
  std::size_t size = 256;
  // Only an estimate to avoid regrowth; if it falls short, the string grows as usual.
  for (const core::TaskKey& key : r.keys) size += key.size() + 3;
  for (const std::string& name : r.prefix_names) size += name.size() + 3;
  size += 6 * (r.prefix.size() + r.state.size()) + 12 * (r.dep_indptr.size() + r.dep_indices.size());
  out.reserve(size);
  append_json(JsonTag{}, out, r);
  return out;
}

// An absent `since` stays absent here and counts as 0 in compute_graph_transitions, which reports
// a loss as soon as the log has dropped anything.
core::Result<GraphTransitionsQuery> parse_graph_transitions_query(std::string_view query) {
  auto fields = known_fields(query, {"since"});
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto since = unsigned_field(*fields, "since");
  if (!since) return std::unexpected(std::move(since.error()));
  return GraphTransitionsQuery{*since};
}

GraphTransitionsReport compute_graph_transitions(SchedulerStateView state,
                                                 std::optional<std::uint64_t> since_query) {
  GraphTransitionsReport report;
  const std::uint64_t since = since_query.value_or(0);
  const auto events = state.events().events();
  report.cursor = state.events().total();
  // The position of the first event still held: a total of 1200 with 1000 retained gives 200. A
  // `since` of 150 has lost events, 200 starts at index 0 and 1190 at index 990.
  const std::uint64_t oldest = report.cursor - events.size();
  if (since < oldest) {
    // Returns without a partial list: keys and states stay empty, and only the cursor is set.
    report.dropped = true;
    return report;
  }
  // A `since` at or past the total makes the loop end at once, giving an empty report that is not
  // marked as dropped.
  for (std::uint64_t i = since - oldest; i < events.size(); ++i) {
    const auto& kind = events[static_cast<std::size_t>(i)].kind;
    // The two arrays grow in step, in log order. A key can appear several times, and its last
    // entry is the latest state.
    if (const auto* t = std::get_if<ev::Transition>(&kind)) {
      report.keys.push_back(t->key.str());
      report.states.push_back(static_cast<std::uint8_t>(t->to_state));
    } else if (const auto* e = std::get_if<ev::TaskErred>(&kind)) {
      report.keys.push_back(e->key.str());
      // This event carries no target state, so the number is supplied here.
      report.states.push_back(static_cast<std::uint8_t>(core::SchedulerTaskState::Erred));
    }
  }
  return report;
}

ZELKOR_JSON_WRITER(GraphTransitionsReport, ZELKOR_GRAPH_TRANSITIONS_REPORT_MEMBERS)

std::string graph_transitions_json(const GraphTransitionsReport& r) {
  std::string out;
  append_json(JsonTag{}, out, r);
  return out;
}

}  // namespace zelkor::scheduler::observability
