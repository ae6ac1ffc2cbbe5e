// Compute requests, deferred requests and the start of ready tasks.

#include "core/observe/log.hpp"
#include "core/observe/tracing.hpp"
#include "core/worker/detail.hpp"
#include "core/worker/state.hpp"

namespace zelkor::core::worker {

namespace {

// An idle period must exceed this to be recorded as a span.
constexpr std::uint64_t kMinIdleSpanNs = 1'000'000;

}  // namespace

Instructions WorkerStateData::on(events::ComputeTask&& e, std::uint64_t now) {
  const TaskKey key = e.key;
  ZLOG_TRACE("execution", "{}: received with priority ({}, {})", key.view(), e.priority.first, e.priority.second);
  auto it = tasks.find(key);
  if (it != tasks.end() && it->second.state != WorkerTaskState::Released) {
    ZLOG_DEBUG("execution", "{}: ignoring stale ComputeTask while worker task is {}", key.view(),
               to_text(it->second.state));
    return {};
  }
  // A request for an earlier run than one this worker already knows of was
  // sent before that run was released; its cancel follows.
  if (is_earlier_run(key, e.run)) {
    ZLOG_DEBUG("execution", "{}: ignoring ComputeTask of an earlier run", key.view());
    return {};
  }
  // A released record whose earlier execution has not reported back yet: the
  // new request waits for that outcome.
  const bool deferred = it != tasks.end() && executing.contains(key);
  [[maybe_unused]] auto span = span_with_key("worker.receive_task", e.trace_ctx.trace_id, e.trace_ctx.span_id, key);

  if (it == tasks.end()) {
    WorkerTaskData fresh;
    fresh.key = key;
    it = tasks.emplace(key, std::move(fresh)).first;
  }
  WorkerTaskData& rec = it->second;
  rec.priority = e.priority;
  rec.run_spec = std::move(e.run_spec);
  rec.dependencies = TextSet(e.dependencies.begin(), e.dependencies.end());
  rec.trace_ctx = e.trace_ctx;
  rec.release_on_complete = TextSet(e.release_on_complete.begin(), e.release_on_complete.end());
  rec.run = e.run;
  rec.input_runs.clear();
  if (e.dependency_runs.size() == e.dependencies.size()) {
    for (std::size_t i = 0; i < e.dependencies.size(); ++i)
      if (e.dependency_runs[i] != 0) rec.input_runs.insert_or_assign(e.dependencies[i], e.dependency_runs[i]);
  }
  for (const TaskKey& dep : rec.dependencies) dependents[dep].insert(key);

  Instructions out;
  // A copy of an earlier run of the key, pushed here, must not be served
  // for this run while it computes.
  if (const std::uint64_t held = view().held_run(key); held != 0 && e.run != 0 && held != e.run && !deferred)
    append(out, remove_data_honoring_io(key, now));
  auto target = compute_task_target(key);
  if (deferred) return out;
  Recommendations recs;
  recs.insert(key, *target);
  process_recs(std::move(recs), now, out);
  append(out, maybe_do_io(now));
  return out;
}

std::optional<WorkerTaskState> WorkerStateData::compute_task_target(const TaskKey& key) {
  auto it = tasks.find(key);
  if (it == tasks.end()) return std::nullopt;
  WorkerTaskData& rec = it->second;
  TextSet missing;
  TextSet on_disk;
  for (const TaskKey& dep : rec.dependencies) {
    // A value released while its disk operation is in flight is already gone.
    if (released_in_flight(dep) || !held_run_fits(rec, dep)) {
      missing.insert(dep);
    } else if (data.contains(dep)) {
      continue;
    } else if (spilled.contains(dep)) {
      on_disk.insert(dep);
    } else {
      missing.insert(dep);
    }
  }
  rec.waiting_for_data = std::move(missing);
  rec.waiting_for_disk = std::move(on_disk);
  if (!rec.waiting_for_data.empty()) return WorkerTaskState::Waiting;
  if (!rec.waiting_for_disk.empty()) return WorkerTaskState::WaitingOnDisk;
  return WorkerTaskState::Ready;
}

Instructions WorkerStateData::resume_deferred_compute(const TaskKey& key, std::uint64_t now) {
  auto target = compute_task_target(key);
  if (!target) return maybe_do_io(now);
  Recommendations recs;
  recs.insert(key, *target);
  Instructions out = process_recs(std::move(recs), now);
  maybe_start_executing(now, out);
  append(out, maybe_do_io(now));
  return out;
}

Instructions WorkerStateData::maybe_start_executing(std::uint64_t now) {
  Instructions out;
  maybe_start_executing(now, out);
  return out;
}

void WorkerStateData::maybe_start_executing(std::uint64_t now, Instructions& out) {
  std::uint64_t slots;
  if (paused) {
    // A paused worker still makes progress one task at a time, but only when
    // nothing else is running or moving to or from disk.
    if (!executing.empty() || !spilling.empty() || !unspilling.empty() || ready.empty()) return;
    slots = 1;
  } else {
    slots = sub_floor0(nthreads, executing.size());
  }

  Recommendations recs;
  for (std::uint64_t taken = 0; taken < slots; ++taken) {
    auto next = ready.pop();
    if (!next) break;
    recs.insert(next->first.key, WorkerTaskState::Executing);
  }
  process_recs(std::move(recs), now, out);

  if (ready.empty() && executing.empty()) {
    if (!idle) {
      idle = true;
      idle_since_ns = now;
    }
  } else if (idle) {
    idle = false;
    if (sub_floor0(now, idle_since_ns) > kMinIdleSpanNs) record_untraced_span("worker.idle", idle_since_ns, now);
  }
}

}  // namespace zelkor::core::worker
