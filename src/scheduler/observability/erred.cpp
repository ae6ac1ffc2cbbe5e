/*
 * Builds two reports from a view of the scheduler state. The erred one lists failed tasks with the
 * dependents they hold up, and groups the failures by signature, using the recorded worker
 * failures to tell where an error arose. The blocked one ranks waiting tasks by their missing
 * inputs and names one such input for each. In both, total counts the matching tasks before the
 * limit is applied, and returned counts those listed.
 */
#include "scheduler/observability/erred.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/base/env.hpp"
#include "core/scheduler/events.hpp"
#include "scheduler/observability/erred_events.hpp"
#include "scheduler/observability/json_text.hpp"

namespace zelkor::scheduler::observability {

namespace {

using core::SchedulerTaskState;
using core::scheduler::SchedulerStateView;
using core::scheduler::TaskState;

std::optional<std::string> text_of(const core::TextMap<core::WorkerAddress>& map, const core::TaskKey& key) {
  auto it = map.find(key);
  return it == map.end() ? std::nullopt : std::optional<std::string>(it->second.view());
}

std::optional<std::string> exception_text(const TaskState& ts) {
  return ts.traceback ? std::optional<std::string>(ts.traceback->view()) : std::nullopt;
}

// An index beyond the prefix table gives an empty name instead of reading past its end.
std::string_view prefix_name(SchedulerStateView state, const TaskState& ts) {
  return ts.prefix < state.prefixes().size() ? state.prefixes()[ts.prefix].name.view() : std::string_view();
}

// The records in state `s`, in table order.
std::vector<const TaskState*> tasks_in_state(SchedulerStateView state, SchedulerTaskState s) {
  std::vector<const TaskState*> out;
  for (const auto& entry : state.tasks()) {
    if (entry.second->state == s) out.push_back(entry.second);
  }
  return out;
}

// A group under construction. The sample stays a pointer into the state until the end, so its key
// and traceback are copied just once, after the final choice is made.
struct GroupBuild {
  ErredGroupInfo info;
  const TaskState* sample = nullptr;
  bool sample_has_event = false;
  core::TextMap<std::size_t> prefix_at;  // prefix name -> index in info.prefixes
};

void append_blocked_task(std::string& out, const BlockedTaskInfo& t) {
  JsonObject o(out);
  o.text("key", t.key)
      .u64("n_waiting_on", t.n_waiting_on)
      .u64("n_dependencies", t.n_dependencies)
      .u64("n_dependents", t.n_dependents);
  // Key and state are written together or not at all, so a reader never sees a state without its
  // key.
  if (t.blocking_example_key) {
    o.text("blocking_example_key", *t.blocking_example_key).text("blocking_example_state", t.blocking_example_state);
  }
  o.close();
}

}  // namespace

// For example, a text ending in "  ValueError: bad", a newline and a blank line gives "ValueError:
// bad". Text with no such line gets the placeholder, so those failures share one group.
std::string failure_signature(std::string_view exception_text) {
  const std::optional<std::string> line = core::scheduler::last_nonblank_line(exception_text);
  return line ? std::string(core::trim_white_space(*line)) : std::string("<no message>");
}

ErredReport compute_erred_report(SchedulerStateView state, std::uint64_t limit, std::uint64_t timestamp_ms) {
  ErredReport r;
  r.timestamp_ms = timestamp_ms;
  const std::vector<const TaskState*> erred = tasks_in_state(state, SchedulerTaskState::Erred);
  r.total = erred.size();
  if (erred.empty()) return r;
  const core::TextMap<core::WorkerAddress> worker = latest_erred_worker(state);

  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limit, erred.size()));
  r.tasks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const TaskState& ts = *erred[i];
    ErredTaskInfo t;
    t.key = std::string(ts.key.view());
    t.worker = text_of(worker, ts.key);
    t.n_dependents = ts.dependents.size();
    ts.dependents.for_each([&](const TaskState* d) {
      // Dependents that known() rejects are skipped; of the rest, each one not in Memory counts as
      // blocked. With dependents in Memory, Waiting and Erred, the count is 2.
      if (core::scheduler::known(d) != nullptr && d->state != SchedulerTaskState::Memory) ++t.n_dependents_blocked;
    });
    t.exception_text = exception_text(ts);
    r.tasks.push_back(std::move(t));
  }
  std::stable_sort(r.tasks.begin(), r.tasks.end(), [](const ErredTaskInfo& a, const ErredTaskInfo& b) {
    return a.n_dependents_blocked > b.n_dependents_blocked;
  });
  r.returned = r.tasks.size();

  std::vector<GroupBuild> groups;
  std::unordered_map<std::string, std::size_t> group_at;
  // Runs over all erred tasks, not just the listed ones, so the limit does not affect the group
  // counts.
  for (const TaskState* ts : erred) {
    // Without a traceback there is no signature to group by, so the task is only counted as
    // secondary. This also guarantees that every sample has a traceback to read later.
    if (!ts->traceback) {
      ++r.n_secondary;
      continue;
    }
    const bool has_event = worker.contains(ts->key);
    // The map stores indexes because the vector may move its elements as it grows. A new signature
    // gets the current size, which is where emplace_back then puts its group; a known one keeps
    // its old index.
    auto [at, added] = group_at.try_emplace(failure_signature(ts->traceback->view()), groups.size());
    if (added) {
      groups.emplace_back();
      groups.back().info.signature = at->first;
      groups.back().sample = ts;
      groups.back().sample_has_event = has_event;
    }
    // Taken only after any growth above, which could have left the reference dangling.
    GroupBuild& g = groups[at->second];
    ++g.info.count;
    if (has_event) ++g.info.n_root;
    const std::string_view prefix = prefix_name(state, *ts);
    // Same scheme as for groups: the size before the push is the new entry's index.
    auto [p, new_prefix] = g.prefix_at.try_emplace(core::SharedText(prefix), g.info.prefixes.size());
    if (new_prefix) g.info.prefixes.push_back(PrefixCount{std::string(prefix), 0});
    ++g.info.prefixes[p->second].count;
    // A sample that failed on a worker explains more than one that only
    // inherited the failure.
    if (has_event && !g.sample_has_event) {
      g.sample = ts;
      g.sample_has_event = true;
    }
  }
  // Counted before the cut below: 35 distinct signatures give n_groups 35 and 20 listed groups.
  r.n_groups = groups.size();
  r.groups.reserve(groups.size());
  for (GroupBuild& g : groups) {
    std::stable_sort(g.info.prefixes.begin(), g.info.prefixes.end(),
                     [](const PrefixCount& a, const PrefixCount& b) { return a.count > b.count; });
    g.info.sample_key = std::string(g.sample->key.view());
    g.info.sample_worker = text_of(worker, g.sample->key);
    g.info.traceback = std::string(g.sample->traceback->view());
    r.groups.push_back(std::move(g.info));
  }
  // Groups of equal size stay in the order in which they were first met.
  std::stable_sort(r.groups.begin(), r.groups.end(),
                   [](const ErredGroupInfo& a, const ErredGroupInfo& b) { return a.count > b.count; });
  if (r.groups.size() > kMaxErredGroups) r.groups.resize(kMaxErredGroups);
  return r;
}

ZELKOR_JSON_WRITER(ErredTaskInfo, ZELKOR_ERRED_TASK_INFO_MEMBERS)
ZELKOR_JSON_WRITER(PrefixCount, ZELKOR_PREFIX_COUNT_MEMBERS)
ZELKOR_JSON_WRITER(ErredGroupInfo, ZELKOR_ERRED_GROUP_INFO_MEMBERS)
ZELKOR_JSON_WRITER(ErredReport, ZELKOR_ERRED_REPORT_MEMBERS)

std::string erred_json(const ErredReport& r) {
  std::string out;
  append_json(JsonTag{}, out, r);
  return out;
}

BlockedReport compute_blocked_report(SchedulerStateView state, std::uint64_t limit, std::uint64_t timestamp_ms) {
  BlockedReport r;
  r.timestamp_ms = timestamp_ms;
  std::vector<const TaskState*> waiting = tasks_in_state(state, SchedulerTaskState::Waiting);
  r.total = waiting.size();
  // Most missing inputs first, then most dependencies. Writing (missing, dependencies), the order
  // is (3, 5), (3, 4), (2, 9). The sort covers all waiting tasks before the limit cuts the list.
  std::stable_sort(waiting.begin(), waiting.end(), [](const TaskState* a, const TaskState* b) {
    if (a->waiting_on.size() != b->waiting_on.size()) return a->waiting_on.size() > b->waiting_on.size();
    return a->dependencies.size() > b->dependencies.size();
  });
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limit, waiting.size()));
  r.tasks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const TaskState& ts = *waiting[i];
    BlockedTaskInfo t;
    t.key = std::string(ts.key.view());
    t.n_waiting_on = ts.waiting_on.size();
    t.n_dependencies = ts.dependencies.size();
    t.n_dependents = ts.dependents.size();
    // Null when the set is empty, which leaves both example fields unset.
    if (const TaskState* const* input = ts.waiting_on.first_member()) {
      t.blocking_example_key = std::string((*input)->key.view());
      // Looks the input up by key, so the state comes from the task table; an input with no record
      // there is shown as "Unknown".
      const TaskState* found = state.task((*input)->key);
      t.blocking_example_state = found != nullptr ? std::string(core::to_text(found->state)) : "Unknown";
    }
    r.tasks.push_back(std::move(t));
  }
  r.returned = r.tasks.size();
  return r;
}

std::string blocked_json(const BlockedReport& r) {
  return counted_rows_json(r.timestamp_ms, r.total, r.returned, r.tasks, append_blocked_task);
}

}  // namespace zelkor::scheduler::observability
