/*
 * Computes the list of all workers and the detail of a single one from a view of the scheduler
 * state, and turns either report into JSON text. The detail takes candidate keys from the worker's
 * sets, orders them, and only then cuts them to the limit while building a row for each. Task rows
 * come from compute_worker_detail, and the worker's own figures from worker_progress.
 */
#include "scheduler/observability/workers.hpp"

#include <algorithm>
#include <utility>

#include "scheduler/observability/erred_events.hpp"
#include "scheduler/observability/json_record.hpp"

namespace zelkor::scheduler::observability {

namespace {

using core::SchedulerTaskState;
using core::scheduler::SchedulerStateView;
using core::scheduler::SchedWorkerState;

// The keys of `keys` to show: all of them when the set is small enough to
// sort whole, else its first `limit` in iteration order.
template <class Keys>
std::vector<core::TaskKey> candidate_keys(const Keys& keys, std::uint64_t limit) {
  std::vector<core::TaskKey> out;
  // The limit applies here only to a set too large to sort. With 60,000 keys and a limit of 100,
  // the caller sorts just the 100 keys met first, so its list need not hold the set's true first
  // or largest keys.
  const bool whole = keys.size() <= kMaxKeysSorted;
  for (const core::TaskKey& key : keys) {
    if (!whole && out.size() >= limit) break;
    out.push_back(key);
  }
  return out;
}

// Keeps the order of `keys` and cuts from the end, so callers must sort before calling.
std::vector<WorkerTaskRow> rows(SchedulerStateView state, const std::vector<core::TaskKey>& keys,
                                std::uint64_t limit, std::string_view default_state) {
  std::vector<WorkerTaskRow> out;
  // The minimum is taken in 64 bits before the cast, so a huge limit shrinks to the number of keys
  // and cannot inflate the reserve.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(keys.size(), limit));
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(compute_worker_detail(state, keys[i], default_state));
  return out;
}

// Compares as text, not by number: "task-10" comes before "task-2".
bool by_text(const core::TaskKey& a, const core::TaskKey& b) { return a.view() < b.view(); }

}  // namespace

WorkerListReport compute_workers_report(SchedulerStateView state, std::uint64_t timestamp_ms) {
  WorkerListReport r;
  r.timestamp_ms = timestamp_ms;
  r.workers.reserve(state.workers().size());
  for (std::size_t i = 0; i < state.workers().size(); ++i) r.workers.push_back(worker_progress(state.workers().at(i)));
  std::stable_sort(r.workers.begin(), r.workers.end(),
                   [](const WorkerProgress& a, const WorkerProgress& b) { return a.address < b.address; });
  r.idle.reserve(state.free_thread_workers().size());
  for (std::size_t i = 0; i < state.free_thread_workers().size(); ++i)
    r.idle.emplace_back(state.free_thread_workers().at(i).view());
  return r;
}

WorkerTaskRow compute_worker_detail(SchedulerStateView state, const core::TaskKey& key,
                                    std::string_view default_state) {
  WorkerTaskRow row;
  row.key = std::string(key.view());
  // Set before any lookup, so it stands both for a key without a task record and for a prefix
  // index outside the table.
  row.duration_avg = -1.0;
  const core::scheduler::TaskState* ts = state.task(key);
  if (ts == nullptr) {
    // The caller passes the state that fits the list it is filling, so a key without a record
    // still shows why it is listed.
    row.state = std::string(default_state);
    return row;
  }
  row.state = std::string(core::to_text(ts->state));
  row.nbytes = ts->nbytes;
  row.n_dependencies = ts->dependencies.size();
  row.n_dependents = ts->dependents.size();
  if (ts->prefix < state.prefixes().size()) row.duration_avg = state.prefixes()[ts->prefix].duration_average;
  return row;
}

std::optional<WorkerDetailReport> compute_worker_detail_report(SchedulerStateView state, std::string_view address,
                                                               std::uint64_t limit, std::uint64_t timestamp_ms) {
  const SchedWorkerState* w = state.worker(core::WorkerAddress(address));
  if (w == nullptr) return std::nullopt;
  WorkerDetailReport r;
  r.timestamp_ms = timestamp_ms;
  // Totals count the whole sets, so they can exceed the lengths of the limited lists below.
  r.processing_total = w->processing.size();
  r.in_memory_total = w->has_what.size();

  std::vector<core::TaskKey> processing = candidate_keys(w->processing, limit);
  std::sort(processing.begin(), processing.end(), by_text);
  r.processing = rows(state, processing, limit, "Processing");

  std::vector<core::TaskKey> held = candidate_keys(w->has_what, limit);
  std::vector<std::pair<std::int64_t, core::TaskKey>> sized;
  sized.reserve(held.size());
  for (auto& key : held) {
    const core::scheduler::TaskState* ts = state.task(key);
    // The size is looked up once per key and kept beside it, which spares the sort a lookup at
    // each comparison. A key without a record counts as 0 bytes.
    sized.emplace_back(ts != nullptr ? ts->nbytes : 0, std::move(key));
  }
  // Largest first, ties by key text: b with 10 bytes, c with 30 and a with 10 come out as c, a, b.
  // The tie rule keeps equal sizes from changing places between reports.
  std::sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.view() < b.second.view();
  });
  // The keys left here were moved from; the vector is emptied and refilled in size order.
  held.clear();
  for (auto& entry : sized) held.push_back(std::move(entry.second));
  r.in_memory = rows(state, held, limit, "Memory");

  std::vector<core::TaskKey> erred;
  for (const auto& [key, worker] : latest_erred_worker(state)) {
    if (worker != w->address) continue;
    const core::scheduler::TaskState* ts = state.task(key);
    // The worker match alone is not enough: the key must still have a task record, and that task
    // must be in the Erred state now.
    if (ts != nullptr && ts->state == SchedulerTaskState::Erred) erred.push_back(key);
  }
  // Counted before the limit is applied. Unlike the other two lists, this one is sorted whole
  // whatever its size.
  r.erred_total = erred.size();
  std::sort(erred.begin(), erred.end(), by_text);
  r.erred = rows(state, erred, limit, "Erred");

  r.worker = worker_progress(*w);
  return r;
}

ZELKOR_JSON_WRITER(WorkerListReport, ZELKOR_WORKER_LIST_REPORT_MEMBERS)
ZELKOR_JSON_WRITER(WorkerTaskRow, ZELKOR_WORKER_TASK_ROW_MEMBERS)
ZELKOR_JSON_WRITER(WorkerDetailReport, ZELKOR_WORKER_DETAIL_REPORT_MEMBERS)

std::string workers_json(const WorkerListReport& r) {
  std::string out;
  append_json(JsonTag{}, out, r);
  return out;
}

std::string worker_detail_json(const WorkerDetailReport& r) {
  std::string out;
  append_json(JsonTag{}, out, r);
  return out;
}

}  // namespace zelkor::scheduler::observability
