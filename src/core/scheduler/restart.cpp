// Cluster restart: every task and what is kept about tasks is dropped at
// once, while workers and clients stay registered; the requester is answered
// when every worker has cleared its own state or left.

#include "core/base/arith.hpp"
#include "core/observe/log.hpp"
#include "core/observe/tracing.hpp"
#include "core/scheduler/outbox.hpp"
#include "core/scheduler/state.hpp"

namespace zelkor::core::scheduler {

void SchedulerState::reset_tasks_for_restart() {
  // Every record goes back to the pool: the tasks, and the placeholders of
  // keys named as inputs but never submitted.
  std::vector<TaskState*> records;
  records.reserve(tasks.size() + missing_dependents.size());
  for (const auto& [_, ts] : tasks) records.push_back(ts);
  for (const auto& [_, p] : missing_dependents) records.push_back(p);
  tasks = KeyedRecordTable<TaskState>();
  missing_dependents.clear();
  for (TaskState* r : records) task_pool_.release(r);
  task_pool_.shrink_if_unused();
  shared->task_count.store(0, std::memory_order_relaxed);

  queued.count_ = 0;
  prefix_queues.clear();
  stray_copies.clear();
  workers_lost_running.clear();
  book_.clear();
  total_occupancy = 0.0;
  for (auto& [_, c] : clients) c.wants_what = KeySet();

  free_thread_workers.clear();
  for (std::size_t i = 0; i < workers.size(); ++i) {
    SchedWorkerState& w = workers.at(i);
    w.processing.clear();
    w.processing_unrunnable = 0;
    // Runs cancelled before the restart are no longer answered for.
    w.cancelled_running.clear();
    w.held_threads = 0;
    w.has_what = KeySet();
    w.occupancy = 0.0;
    w.managed_bytes = 0;
    w.expected_output_bytes = 0;
    // The transfers these figures count are gone with the transfer book, and
    // nothing would ever bring them down again: left standing they would
    // hold the transfer gate shut for the worker.
    w.incoming_count = 0;
    w.incoming_bytes = 0;
    w.outbound.clear();
    w.deferred_bytes = 0;
    WorkerMetrics& m = w.metrics;
    m.memory_bytes = 0;
    m.managed_memory_bytes = 0;
    m.spilled_count = 0;
    m.spilled_bytes = 0;
    m.data_count = 0;
    m.ready_count = 0;
    m.executing_count = 0;
    m.waiting_on_disk_count = 0;
    m.transfer_prefixes.clear();
    m.spill_prefixes.clear();
    w.listed_free = true;
    free_thread_workers.insert(w.address);
  }

  for (PrefixRecord& p : prefixes) {
    SharedText name = std::move(p.name);
    p = PrefixRecord{};
    p.name = std::move(name);
  }
  groups.clear();
  group_index.clear();
  events.clear();
  task_stream.clear();
  client_metrics.clear();
  active_client_phases.clear();
  departed_transfer_prefixes.clear();
  departed_spill_prefixes.clear();
  progress_pending = false;
  placement_.forget_gate();
}

MessageMaps SchedulerState::handle_restart(const ClientId& client, std::uint64_t request_id) {
  ZLOG_INFO("lifecycle", "Client {} requested restart", client.view());
  reset_tasks_for_restart();
  // Spans recorded so far describe work that no longer exists.
  (void)take_spans();
  MessageMaps maps;
  for (const auto& [c, _] : clients)
    if (c != client) out::to_client(maps.client_messages, c, to_client::ClusterRestarted{});
  TextSet awaiting;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    const WorkerAddress& w = workers.key_at(i);
    out::to_worker(maps.worker_messages, w, to_worker::ClearState{});
    awaiting.insert(w);
  }
  if (awaiting.empty()) {
    out::to_client(maps.client_messages, client, to_client::RestartComplete{request_id});
  } else {
    pending_restarts.push_back(PendingRestart{client, std::move(awaiting), request_id});
  }
  return maps;
}

MessageMaps SchedulerState::handle_state_cleared(const WorkerAddress& worker, std::uint64_t data_count,
                                                 std::uint64_t spilled_count) {
  if (SchedWorkerState* w = this->worker(worker)) {
    w->metrics.data_count = data_count;
    w->metrics.spilled_count = spilled_count;
    w->metrics.spilled_bytes = 0;
    w->metrics.memory_bytes = 0;
    w->metrics.managed_memory_bytes = 0;
    // What it holds was sent after it cleared: normally nothing.
    std::int64_t held = 0;
    for (const TaskKey& k : w->has_what)
      if (const TaskState* ts = task(k)) held = sat_add(held, ts->nbytes);
    w->managed_bytes = held;
  }
  return MessageMaps{complete_restarts_no_longer_waiting_on(worker), {}};
}

ClientMessages SchedulerState::complete_restarts_no_longer_waiting_on(const WorkerAddress& worker) {
  ClientMessages out;
  std::vector<PendingRestart> keep;
  for (PendingRestart& r : pending_restarts) {
    r.awaiting.erase(worker);
    if (r.awaiting.empty()) {
      out::to_client(out, r.client, ClientMessage(core::to_client::RestartComplete{r.request_id}));
    } else {
      keep.push_back(std::move(r));
    }
  }
  pending_restarts = std::move(keep);
  return out;
}

}  // namespace zelkor::core::scheduler
