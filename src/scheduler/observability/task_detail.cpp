/*
 * Builds the detail report and the neighbour lists of one task from the scheduler's state, and
 * writes both as JSON. compute_task_detail makes all its rows first, through row_of and
 * relation_tree, and only then has fill_past_workers patch those still lacking a worker, through
 * pointers into the finished report. relation_tree serves both directions: neighbours picks the
 * edge set and largest_few chooses which edges to follow. compute_task_relations shares row_of but
 * skips the walk of the event log, so its rows name a worker only while the task has one.
 */
#include "scheduler/observability/task_detail.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include "scheduler/observability/json_text.hpp"

namespace zelkor::scheduler::observability {

namespace {

using core::scheduler::SchedulerStateView;
using core::scheduler::TaskState;
namespace ev = core::scheduler::ev;

// The row of a linked record; a placeholder (a key never submitted) gives
// the unknown row.
TaskInfo row_of(SchedulerStateView state, const TaskState* linked) {
  // The fallback reads the key from the link itself, so linked must not be null even where known
  // gives nothing.
  if (const TaskState* ts = core::scheduler::known(linked)) return task_info_of(state, *ts);
  return make_task_info(state, linked->key.view());
}

// A placeholder counts as 0 bytes, which ranks it behind any task of positive size in largest_few.
std::int64_t nbytes_of(const TaskState* linked) {
  const TaskState* ts = core::scheduler::known(linked);
  return ts != nullptr ? ts->nbytes : 0;
}

// Copies the links in the order the state keeps them, the order largest_few falls back on for
// equal sizes. The records stay owned by the state.
std::vector<const TaskState*> neighbours(const TaskState& ts, Relation relation) {
  std::vector<const TaskState*> out;
  if (relation == Relation::Dependencies) {
    out.assign(ts.dependencies.begin(), ts.dependencies.end());
  } else {
    out.reserve(ts.dependents.size());
    ts.dependents.for_each([&](const TaskState* d) { out.push_back(d); });
  }
  return out;
}

// The first kTreeFanout of `list` once stably sorted largest first, without
// sorting all of it: a wide node may have many thousands of neighbours.
std::vector<const TaskState*> largest_few(const std::vector<const TaskState*>& list) {
  std::vector<std::pair<std::int64_t, std::size_t>> order;
  order.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) order.emplace_back(nbytes_of(list[i]), i);
  // A list shorter than the fanout is taken whole; without the minimum, the middle iterator would
  // run past the end.
  const std::size_t n = std::min(kTreeFanout, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(),
                    [](const auto& a, const auto& b) {
                      // partial_sort is not stable, so the position settles equal sizes. Sizes 5,
                      // 9, 9, 1 give positions 1, 2, 0, the two nines in list order.
                      return a.first != b.first ? a.first > b.first : a.second < b.second;
                    });
  std::vector<const TaskState*> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(list[order[i].second]);
  return out;
}

// Breadth-first from the requested task through `relation`, at most
// kDetailRows rows, each key at most once.
std::vector<TaskTreeRow> relation_tree(SchedulerStateView state, const TaskState& root, Relation relation) {
  struct Entry {
    const TaskState* node;
    std::uint64_t depth;
    std::optional<std::string> parent;
  };
  // The root's key goes in first, so a path leading back to it does not make it a row of its own
  // tree.
  core::TextSet visited;
  visited.insert(root.key);
  std::deque<Entry> queue;
  auto push_largest = [&](const std::vector<const TaskState*>& list, std::uint64_t depth,
                          const std::optional<std::string>& parent) {
    for (const TaskState* n : largest_few(list)) {
      // Keys are marked when queued, not when popped, so a task reachable from two parents is
      // queued once, under the parent that reached it first. A key already seen still uses up one
      // of the fanout places.
      if (visited.insert(n->key).second) queue.push_back(Entry{n, depth, parent});
    }
  };
  // Direct neighbours have depth 0 and no parent key; their own neighbours have depth 1 and name
  // them as parent.
  push_largest(neighbours(root, relation), 0, std::nullopt);

  std::vector<TaskTreeRow> rows;
  // Entries still queued when the row limit is reached are dropped, and breadth-first order means
  // these are never nearer to the root than the rows kept.
  while (!queue.empty() && rows.size() < kDetailRows) {
    Entry e = std::move(queue.front());
    queue.pop_front();
    const TaskState* ts = core::scheduler::known(e.node);
    // A placeholder is shown as a leaf: it gets its row, but its links are not followed.
    if (ts == nullptr) {
      rows.push_back(TaskTreeRow{row_of(state, e.node), e.depth, std::move(e.parent), false});
      continue;
    }
    const auto list = neighbours(*ts, relation);
    // The flag compares the full neighbour count with the fanout: 4 neighbours set it, 3 do not.
    rows.push_back(TaskTreeRow{task_info_of(state, *ts), e.depth, std::move(e.parent), list.size() > kTreeFanout});
    push_largest(list, e.depth + 1, ts->key.str());
  }
  return rows;
}

// The worker of the newest placed, task_completed or task_erred event of the
// key, for every row of a known task that has no current worker: one walk of
// the log from the newest event, ending once each such row has its answer.
void fill_past_workers(SchedulerStateView state, std::vector<TaskInfo*> rows) {
  // Unknown rows leave here too, so a key without a record does not keep the walk going down to
  // the oldest event.
  std::erase_if(rows, [&](const TaskInfo* r) { return r->worker || r->state == "Unknown"; });
  if (rows.empty()) return;
  // One task can have rows in several lists, such as waiting_on and the dependency tree, so a key
  // maps to all its rows and one event fills them together.
  core::TextMap<std::vector<TaskInfo*>> wanted;
  for (TaskInfo* r : rows) wanted[core::SharedText(r->key)].push_back(r);
  const auto events = state.events().events();
  // The test lowers i before the body uses it, so the walk runs from size - 1 down to 0 and an
  // empty log is passed over.
  for (std::size_t i = events.size(); i-- > 0 && !wanted.empty();) {
    const core::TaskKey* key = nullptr;
    const core::WorkerAddress* worker = nullptr;
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          // The branch is chosen at compile time for each event type, so types without these
          // members still compile; they leave key null and are skipped below.
          if constexpr (std::is_same_v<T, ev::Placed> || std::is_same_v<T, ev::TaskCompleted> ||
                        std::is_same_v<T, ev::TaskErred>) {
            key = &e.key;
            worker = &e.worker;
          }
        },
        events[i].kind);
    if (key == nullptr) continue;
    auto it = wanted.find(*key);
    if (it == wanted.end()) continue;
    for (TaskInfo* r : it->second) r->worker = worker->str();
    // Dropping the key keeps older events from overwriting the newest worker, and lets the walk
    // end once the map is empty.
    wanted.erase(it);
  }
}

}  // namespace

std::optional<TaskDetailReport> compute_task_detail(SchedulerStateView state, std::string_view key,
                                                    std::uint64_t timestamp_ms) {
  const TaskState* ts = state.task(core::SharedText(key));
  if (ts == nullptr) return std::nullopt;
  TaskDetailReport report;
  report.timestamp_ms = timestamp_ms;
  report.task = task_info_of(state, *ts);
  // Returning true stops any_of. With 25 pending inputs, the 21st call ends the walk and 20 rows
  // remain.
  ts->waiting_on.any_of([&](const TaskState* dep) {
    if (report.waiting_on.size() == kDetailRows) return true;
    report.waiting_on.push_back(row_of(state, dep));
    return false;
  });
  report.dependents_tree = relation_tree(state, *ts, Relation::Dependents);
  report.dependency_tree = relation_tree(state, *ts, Relation::Dependencies);

  // The pointers aim into the report's own vectors, so they are taken only when every list is
  // complete: a later push_back could move the rows and leave them dangling.
  std::vector<TaskInfo*> rows{&report.task};
  for (auto& r : report.waiting_on) rows.push_back(&r);
  for (auto& r : report.dependents_tree) rows.push_back(&r.task);
  for (auto& r : report.dependency_tree) rows.push_back(&r.task);
  fill_past_workers(state, std::move(rows));
  return report;
}

ZELKOR_JSON_WRITER(TaskTreeRow, ZELKOR_TASK_TREE_ROW_MEMBERS)
ZELKOR_JSON_WRITER(TaskDetailReport, ZELKOR_TASK_DETAIL_REPORT_MEMBERS)

std::string task_detail_json(const TaskDetailReport& report) {
  std::string out;
  append_json(JsonTag{}, out, report);
  return out;
}

std::optional<TaskRelationReport> compute_task_relations(SchedulerStateView state, std::string_view key,
                                                         Relation relation, std::uint64_t limit,
                                                         std::uint64_t timestamp_ms) {
  const TaskState* ts = state.task(core::SharedText(key));
  if (ts == nullptr) return std::nullopt;
  TaskRelationReport report;
  report.timestamp_ms = timestamp_ms;
  report.key = std::string(key);
  // True means full and stops both the loop and any_of. A limit of 0 gives no rows, while total is
  // still set.
  auto take = [&](const TaskState* n) {
    if (report.tasks.size() >= limit) return true;
    report.tasks.push_back(row_of(state, n));
    return false;
  };
  if (relation == Relation::Dependencies) {
    report.total = ts->dependencies.size();
    for (const TaskState* d : ts->dependencies)
      if (take(d)) break;
    std::stable_sort(report.tasks.begin(), report.tasks.end(), [](const TaskInfo& a, const TaskInfo& b) {
      const bool a_memory = a.state == "Memory";
      const bool b_memory = b.state == "Memory";
      // If just one of the two is in memory, a goes first when that one is b. A 10-byte row not in
      // memory thus precedes a 900-byte row in memory.
      if (a_memory != b_memory) return b_memory;
      return a.nbytes > b.nbytes;
    });
  } else {
    report.total = ts->dependents.size();
    ts->dependents.any_of(take);
    std::stable_sort(report.tasks.begin(), report.tasks.end(),
                     [](const TaskInfo& a, const TaskInfo& b) { return a.nbytes > b.nbytes; });
  }
  return report;
}

std::string task_relation_json(const TaskRelationReport& report) {
  std::string out;
  JsonObject o(out);
  // returned is counted from the rows, so a reader sees that the limit cut the list when it is
  // below total.
  o.u64("timestamp_ms", report.timestamp_ms)
      .text("key", report.key)
      .u64("total", report.total)
      .u64("returned", report.tasks.size());
  append_json_value(o.raw("tasks"), report.tasks);
  o.close();
  return out;
}

}  // namespace zelkor::scheduler::observability
