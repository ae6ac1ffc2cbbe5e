/*
 * Builds the answers to state queries by reading the scheduler's tables through a view.
 * answer_state_query picks the answer by the message's kind and copies the query's id into it, so
 * the asker can match the two. Single-task and all-task queries are answered in place, while the
 * text dump and the structured report have functions of their own. The dump sorts workers and
 * tasks by name so that two dumps can be compared, whereas the report keeps the order of the
 * tables or of the requested keys.
 */
#include "scheduler/inbound/queries.hpp"
#include "core/scheduler/reports.hpp"
#include "core/scheduler/validator.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zelkor::scheduler {

namespace {

namespace ts = core::to_scheduler;
namespace qr = core::query_response;
using core::SchedulerTaskState;
using core::scheduler::SchedWorkerState;
using core::scheduler::TaskState;

std::string state_text(SchedulerTaskState s) { return std::string(core::to_text(s)); }

// ", "-joined items as for_each yields them.
template <class Set>
std::string joined(const Set& set) {
  std::string out;
  set.for_each([&](const auto& item) {
    if (!out.empty()) out += ", ";
    // Sets of task pointers are written by each task's key; other sets hold items that convert to
    // text directly.
    if constexpr (std::is_pointer_v<std::decay_t<decltype(item)>>) {
      out += item->key.view();
    } else {
      out += std::string_view(item);
    }
  });
  return out;
}

// An empty value writes no line, so callers can pass each field without checking it and an entry
// shows only what is set.
void field_line(std::string& out, std::string_view name, const std::string& value) {
  if (value.empty()) return;
  fmt::format_to(std::back_inserter(out), "    {}: {}\n", name, value);
}

void task_entry(std::string& out, const TaskState& ts) {
  fmt::format_to(std::back_inserter(out), "\n  {}\n", ts.key.view());
  if (ts.processing_on) field_line(out, "processing_on", std::string(ts.processing_on->view()));
  field_line(out, "waiting_on", joined(ts.waiting_on));
  field_line(out, "waiters", joined(ts.waiters));
  field_line(out, "who_has", joined(ts.who_has));
  field_line(out, "who_wants", joined(ts.who_wants));
  field_line(out, "desires_result", joined(ts.desires_result));
  // Pairs of client and worker joined by hand, since joined() takes single items: two requests
  // read as "c1→w1, c2→w1".
  std::string requests;
  ts.pending_data_requests.for_each([&](const core::ClientId& client, const core::WorkerAddress& worker) {
    if (!requests.empty()) requests += ", ";
    requests += fmt::format("{}\u2192{}", client.view(), worker.view());
  });
  field_line(out, "pending_data_requests", requests);
}

// `mono_now_ns` must come from the same clock as the worker's last_seen_ns, or the age computed
// below means nothing.
core::WorkerStateInfo worker_row(const SchedWorkerState& w, std::uint64_t mono_now_ns) {
  core::WorkerStateInfo row;
  row.address = w.address;
  row.processing.reserve(w.processing.size());
  for (const auto& key : w.processing) row.processing.push_back(key);
  row.has_what.reserve(w.has_what.size());
  for (const auto& key : w.has_what) row.has_what.push_back(key);
  row.nthreads = w.nthreads;
  row.cpu_percent = w.metrics.cpu_percent;
  row.memory_total = w.memory_bytes;
  row.memory_used = w.metrics.memory_bytes;
  row.data_count = w.metrics.data_count;
  row.spilled_count = w.metrics.spilled_count;
  row.spilled_bytes = w.metrics.spilled_bytes;
  row.executing_count = w.metrics.executing_count;
  // The values are unsigned, so a last_seen_ns later than now would wrap to a huge age; it counts
  // as zero instead.
  const std::uint64_t age = mono_now_ns > w.last_seen_ns ? mono_now_ns - w.last_seen_ns : 0;
  // Whole seconds and the remainder are converted separately, each small enough for a double to
  // hold exactly: an age of 2,500,000,000 ns gives 2 + 0.5 = 2.5.
  row.last_seen_secs = static_cast<double>(age / 1'000'000'000) + static_cast<double>(age % 1'000'000'000) / 1e9;
  return row;
}

}  // namespace

std::string dump_state(SchedulerStateView state) {
  std::string out;
  // A failed validation is only reported at the top; the dump goes on, since the state is most
  // worth seeing then.
  if (auto error = core::scheduler::try_validate_state(state)) {
    out += "!!! VALIDATION ERROR !!!\n";
    out += error->to_text();
    out += "\n\n";
  }
  out += "=== Scheduler State ===\n";
  fmt::format_to(std::back_inserter(out), "Workers: {}  Clients: {}  Tasks: {}\n", state.workers().size(),
                 state.clients().size(), state.tasks().size());

  if (!state.workers().empty()) {
    out += "\n--- Workers ---\n";
    // Pointers are sorted rather than the workers themselves, so the table keeps its order. They
    // are used only within this call.
    std::vector<const SchedWorkerState*> workers;
    for (std::size_t i = 0; i < state.workers().size(); ++i) workers.push_back(&state.workers().at(i));
    std::sort(workers.begin(), workers.end(), [](const SchedWorkerState* a, const SchedWorkerState* b) {
      return a->address.view() < b->address.view();
    });
    for (const SchedWorkerState* w : workers)
      fmt::format_to(std::back_inserter(out), "{}: processing={} has={}\n", w->address.view(), w->processing.size(),
                     w->has_what.size());
  }

  // The sections come in this fixed order, each from its own pass over all tasks. A task in any
  // other state would count in the total above but be listed nowhere.
  for (SchedulerTaskState section : {SchedulerTaskState::Processing, SchedulerTaskState::Waiting,
                                     SchedulerTaskState::Erred, SchedulerTaskState::Memory}) {
    std::vector<const TaskState*> tasks;
    for (const auto& entry : state.tasks())
      if (entry.second->state == section) tasks.push_back(entry.second);
    if (tasks.empty()) continue;
    std::sort(tasks.begin(), tasks.end(),
              [](const TaskState* a, const TaskState* b) { return a->key.view() < b->key.view(); });
    fmt::format_to(std::back_inserter(out), "\n--- {} ({}) ---\n", core::to_text(section), tasks.size());
    // Tasks in memory get one comma-separated line of keys, without the per-field entries of the
    // other sections.
    if (section == SchedulerTaskState::Memory) {
      for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (i > 0) out += ", ";
        out += tasks[i]->key.view();
      }
      out += "\n";
      continue;
    }
    for (const TaskState* ts : tasks) task_entry(out, *ts);
  }
  return out;
}

core::SchedulerStateInfo scheduler_state_info(SchedulerStateView state, const std::vector<core::TaskKey>& keys,
                                              bool include_tasks, bool include_workers, std::uint64_t mono_now_ns) {
  core::SchedulerStateInfo info;
  if (include_tasks) {
    if (keys.empty()) {
      info.tasks.reserve(state.tasks().size());
      for (const auto& entry : state.tasks()) info.tasks.push_back(core::scheduler::task_to_info(*entry.second));
    } else {
      // Unknown keys are skipped without an error, and a key listed twice is reported twice.
      for (const auto& key : keys)
        if (const TaskState* ts = state.task(key)) info.tasks.push_back(core::scheduler::task_to_info(*ts));
    }
  }
  // The loop runs even when no worker rows are wanted, because the thread and memory totals are
  // summed here.
  for (std::size_t i = 0; i < state.workers().size(); ++i) {
    const SchedWorkerState& w = state.workers().at(i);
    info.total_threads += w.nthreads;
    info.total_memory += w.memory_bytes;
    if (include_workers) info.workers.push_back(worker_row(w, mono_now_ns));
  }
  info.n_workers = state.workers().size();
  return info;
}

core::SchedulerQueryResponse answer_state_query(SchedulerStateView state, const core::SchedulerMessage& message,
                                                std::uint64_t mono_now_ns) {
  if (const auto* q = std::get_if<ts::QueryTaskState>(&message)) {
    // Stays empty for an unknown key, so the asker still gets an answer, one without a state.
    std::optional<std::string> text;
    if (const TaskState* ts = state.task(q->key)) text = state_text(ts->state);
    return qr::TaskState{q->query_id, q->key, std::move(text)};
  }
  if (const auto* q = std::get_if<ts::QueryAllTaskStates>(&message)) {
    qr::AllTaskStates all{q->query_id, {}};
    all.states.reserve(state.tasks().size());
    for (const auto& entry : state.tasks()) all.states.emplace_back(entry.first, state_text(entry.second->state));
    return all;
  }
  if (const auto* q = std::get_if<ts::QueryDumpState>(&message)) return qr::DumpState{q->query_id, dump_state(state)};
  // The last kind left: std::get throws std::bad_variant_access if the message is not a state
  // query at all.
  const auto& q = std::get<ts::QuerySchedulerState>(message);
  return qr::SchedulerState{q.query_id,
                            scheduler_state_info(state, q.keys, q.include_tasks, q.include_workers, mono_now_ns)};
}

}  // namespace zelkor::scheduler
