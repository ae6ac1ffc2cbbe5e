// Execution outcomes: a task finished or raised.

#include "core/observe/log.hpp"
#include "core/observe/tracing.hpp"
#include "core/worker/state.hpp"

namespace zelkor::core::worker {

namespace {

bool is_live(const TextMap<WorkerTaskData>& tasks, const TaskKey& key) {
  auto it = tasks.find(key);
  return it != tasks.end() && it->second.state != WorkerTaskState::Released;
}

}  // namespace

Instructions WorkerStateData::on(events::TaskFinished&& e, std::uint64_t now) {
  const TaskKey& key = e.key;
  if (!is_live(tasks, key)) {
    // Cancelled or released while it ran: the result and its phases are
    // dropped. A copy pushed here meanwhile stays: the scheduler may count
    // it (the key is in memory elsewhere, or this worker is to take it), and
    // frees it itself where it does not.
    executing.erase(key);
    Instructions out;
    if ((data.contains(key) || spilled.contains(key)) && !received_by_push.contains(key))
      append(out, remove_data_honoring_io(key, now));
    append(out, settle_stale_execution(key, now));
    return out;
  }

  auto& rec = tasks.find(key)->second;
  rec.nbytes = e.nbytes;
  // The runtime stored the value just before, of this run, unless a later
  // run's was held (see the driver).
  if (rec.run == 0 || view().held_run(key) <= rec.run) set_held_run(key, rec.run);
  TextSet release = std::exchange(rec.release_on_complete, TextSet{});
  const TraceContext trace = rec.trace_ctx;
  [[maybe_unused]] auto span = span_with_key("worker.task_complete", trace.trace_id, trace.span_id, key);

  Recommendations recs;
  recs.insert(key, WorkerTaskState::Memory);

  Instructions freed;
  std::vector<TaskKey> released_keys;
  for (const TaskKey& k : release) {
    auto dep = dependents.find(k);
    bool still_needed = dep != dependents.end() && !dep->second.empty() &&
                        !(dep->second.size() == 1 && dep->second.contains(key));
    if (still_needed) continue;
    append(freed, free_key(k, now));
    released_keys.push_back(k);
  }

  Instructions out;
  // The completion, usually the next task's Execute and a value for a
  // waiting client: room for them at once rather than growing the list.
  out.reserve(4 + freed.size());
  out.emplace_back(SendToScheduler{to_scheduler::TaskFinished{
      .key = key,
      .worker = address,
      .nbytes = e.nbytes,
      .trace_ctx = trace,
      .thread_id = e.thread_id,
      .startstops = std::move(e.startstops),
      .released_keys = std::move(released_keys),
  }});
  span.reset();
  append(out, std::move(freed));
  process_recs(std::move(recs), now, out);
  append(out, maybe_do_io(now));
  return out;
}

Instructions WorkerStateData::on(events::TaskErred&& e, std::uint64_t now) {
  const TaskKey& key = e.key;
  if (!is_live(tasks, key)) {
    // A stale error never releases held data.
    executing.erase(key);
    return settle_stale_execution(key, now);
  }
  Recommendations recs;
  recs.insert(key, WorkerTaskState::Error);
  Instructions out;
  out.emplace_back(SendToScheduler{to_scheduler::TaskErred{
      .key = key,
      .worker = address,
      .exception = std::move(e.exception),
      .traceback = std::move(e.traceback),
  }});
  process_recs(std::move(recs), now, out);
  return out;
}

Instructions WorkerStateData::settle_stale_execution(const TaskKey& key, std::uint64_t now) {
  Instructions out;
  if (cancels_owed.erase(key) > 0)
    out.emplace_back(SendToScheduler{to_scheduler::CancelComputeDone{.keys = {key}, .worker = address}});
  auto it = tasks.find(key);
  // A compute request deferred behind this execution takes over now.
  if (it != tasks.end() && it->second.run_spec) {
    append(out, resume_deferred_compute(key, now));
    return out;
  }
  if (it != tasks.end()) tasks.erase(it);
  append(out, maybe_start_executing(now));
  append(out, maybe_do_io(now));
  return out;
}

}  // namespace zelkor::core::worker
