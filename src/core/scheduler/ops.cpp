// Operations driven by worker and client messages: data arrival, task
// errors, client data requests, completions, client results.

#include <algorithm>

#include <boost/container/small_vector.hpp>

#include "core/base/text_forms.hpp"
#include "core/observe/log.hpp"
#include "core/observe/tracing.hpp"
#include "core/base/arith.hpp"
#include "core/scheduler/outbox.hpp"
#include "core/scheduler/perf.hpp"
#include "core/scheduler/state.hpp"

namespace zelkor::core::scheduler {

namespace {
using S = SchedulerTaskState;

std::string_view state_debug(S s) { return to_text(s); }

bool is_processing_on(const TaskState* ts, const WorkerAddress& worker) {
  return ts != nullptr && ts->state == S::Processing && ts->processing_on && *ts->processing_on == worker;
}

// Whether the worker has yet to report its state cleared for a restart.
bool awaits_state_cleared(const WorkerAddress& w, const std::vector<PendingRestart>& restarts) {
  for (const PendingRestart& r : restarts)
    if (r.awaiting.contains(w)) return true;
  return false;
}

// Whether a report of `key` from worker `ws` was sent before the worker took
// in a cancel of the key or a restart. A worker answers a cancel only after
// the reports it sent before, and clears its state for a restart after them
// too; the key may meanwhile have been placed on it again, perhaps for other
// work, so such a report must not pass for the new run's.
bool report_predates_release(const SchedWorkerState* ws, const TaskKey& key,
                             const std::vector<PendingRestart>& restarts) {
  if (ws == nullptr) return false;
  if (!ws->cancelled_running.empty() && ws->cancelled_running.contains(key)) return true;
  return !restarts.empty() && awaits_state_cleared(ws->address, restarts);
}
}  // namespace

MessageMaps SchedulerState::handle_data_received(const std::vector<TaskKey>& keys, const WorkerAddress& from_worker,
                                                 const WorkerAddress& receiver,
                                                 const std::vector<std::uint64_t>& runs) {
  ZLOG_DEBUG("transfers", "DataReceived: {} to {}", list_form(keys), receiver.view());
  std::optional<SpanGuard> span = open_span("scheduler.data_received");
  if (span) span->set_count(keys.size());
  MessageMaps maps;
  SchedWorkerState* r = worker(receiver);
  // Most arrivals carry a key or two.
  boost::container::small_vector<std::pair<TaskKey, std::int64_t>, 4> landed;
  std::vector<TaskKey> placed_here;
  std::vector<TaskKey> unwanted;
  // The run of each unwanted copy: it is freed only while the worker still
  // holds that run, not a later value pushed since.
  std::vector<std::uint64_t> unwanted_runs;
  std::vector<TaskKey> earlier_runs;
  std::vector<TaskKey> kept;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const TaskKey& k = keys[i];
    const std::uint64_t run = runs.size() == keys.size() ? runs[i] : 0;
    TaskState* ts = task(k);
    if (ts != nullptr && run != 0 && ts->run != run) {
      // A value of an earlier run of the key, pushed before that run was
      // released: neither a replica nor the outcome of a transfer ordered
      // since.
      ZLOG_DEBUG("transfers", "Dropping copy of {} on {} from an earlier run", k.view(), receiver.view());
      earlier_runs.push_back(k);
      unwanted.push_back(k);
      unwanted_runs.push_back(run);
      continue;
    }
    if (ts != nullptr && ts->state == S::Memory && r != nullptr && !ts->who_has.contains(receiver) &&
        !transfers.pending().contains(TransferRef{k, receiver})) {
      // Nothing ordered this copy: it is a push of an earlier value of the
      // key, ordered before that value was released. Release drops the
      // pending orders, so recording it as a replica would serve the old
      // value to the next task placed here.
      ZLOG_DEBUG("transfers", "Dropping stale copy of {} on {} pushed by {}: no transfer of it is pending", k.view(),
                 receiver.view(), from_worker.view());
      unwanted.push_back(k);
      unwanted_runs.push_back(run);
    } else if (ts != nullptr && ts->state == S::Memory) {
      // A worker that is no longer registered is not recorded as a holder.
      if (r != nullptr) ts->who_has.insert(receiver);
      landed.emplace_back(k, ts->nbytes);
    } else if (ts != nullptr && ts->state == S::Processing && ts->processing_on && *ts->processing_on == receiver &&
               !ts->run_spec) {
      placed_here.push_back(k);
    } else if (ts != nullptr && r != nullptr &&
               (ts->state == S::Waiting || ts->state == S::Queued || ts->state == S::NoWorker ||
                ts->state == S::Processing)) {
      // Not freed (see stray_copies). Where the task is being computed again
      // on this worker, freeing would also drop its task record and the task
      // would never finish. The copy is recorded all the same: if that run is
      // cancelled, the cancel leaves a pushed value in place, and only the
      // release of the task frees it.
      auto& holders = stray_copies[k];
      if (std::find(holders.begin(), holders.end(), receiver) == holders.end()) holders.push_back(receiver);
      kept.push_back(k);
    } else {
      unwanted.push_back(k);
      unwanted_runs.push_back(run);
    }
  }
  if (r != nullptr) {
    auto settle = [&](const TaskKey& k) {
      const std::optional<TaskKey> for_task = book_.settle_arrival(k, receiver, from_worker);
      log_event(ev::TransferComplete{k, receiver, for_task});
    };
    for (const auto& [k, n] : landed) {
      if (r->has_what.insert(k).second) {
        r->managed_bytes = sat_add(r->managed_bytes, n);
        r->bytes_received = sat_add(r->bytes_received, as_u64(n));
      }
      settle(k);
    }
    for (const TaskKey& k : unwanted)
      if (std::find(earlier_runs.begin(), earlier_runs.end(), k) == earlier_runs.end()) settle(k);
    for (const TaskKey& k : kept) settle(k);
  }
  if (!unwanted.empty()) {
    const bool any_run = std::any_of(unwanted_runs.begin(), unwanted_runs.end(), [](std::uint64_t n) { return n != 0; });
    core::to_worker::FreeKeys free{std::move(unwanted), {}};
    if (any_run) free.runs = std::move(unwanted_runs);
    out::to_worker(maps.worker_messages, receiver, WorkerMessage(std::move(free)));
  }
  drain_outbound(receiver, maps.worker_messages);
  Recommendations recs = reused_recommendations();
  for (const TaskKey& k : placed_here) recs[k] = S::Memory;
  fill_freed_slots(receiver, recs);
  transitions_if_any(std::move(recs), maps);
  return maps;
}

MessageMaps SchedulerState::handle_cancel_compute_done(const std::vector<TaskKey>& keys, const WorkerAddress& worker) {
  SchedWorkerState* ws = this->worker(worker);
  // Answers to cancels sent before a restart arrive ahead of the worker's
  // StateCleared; they answer nothing sent since.
  if (ws == nullptr || awaits_state_cleared(worker, pending_restarts)) return {};
  const std::uint64_t before = ws->held_threads;
  for (const TaskKey& key : keys) {
    auto it = ws->cancelled_running.find(key);
    if (it == ws->cancelled_running.end()) continue;
    if (--it->second == 0) ws->cancelled_running.erase(it);
    ws->held_threads = sub_floor0(ws->held_threads, std::uint64_t{1});
  }
  if (ws->held_threads == before) return {};
  update_free_thread(*ws);
  MessageMaps maps;
  // A paused cluster's forced pull stays the heartbeat's.
  fill_freed_slots(worker, maps, /*may_force=*/false);
  return maps;
}

MessageMaps SchedulerState::handle_pushed_data_freed(const std::vector<TaskKey>& keys, const WorkerAddress& worker) {
  MessageMaps maps;
  if (this->worker(worker) == nullptr) return maps;
  Recommendations recs;
  for (const TaskKey& k : keys) {
    // Whatever this worker reported holding was sent before this report.
    if (auto it = stray_copies.find(k); it != stray_copies.end()) {
      std::erase(it->second, worker);
      if (it->second.empty()) stray_copies.erase(it);
    }
    process_speculative_release(k, worker, recs, maps.client_messages, maps.worker_messages);
  }
  transitions_into(std::move(recs), maps);
  return maps;
}

MessageMaps SchedulerState::handle_task_erred(const TaskKey& key, const WorkerAddress& worker, std::string exception,
                                              const std::string& traceback) {
  MessageMaps maps;
  TaskState* ts = task(key);
  if (!is_processing_on(ts, worker) || report_predates_release(this->worker(worker), key, pending_restarts)) {
    // A holder asked for the value on behalf of clients reports that it
    // cannot send it (the value does not serialize): the clients are told.
    if (ts != nullptr && ts->state == S::Memory && ts->who_has.contains(worker)) {
      std::vector<ClientId> clients;
      ts->pending_data_requests.for_each([&](const ClientId& c, const WorkerAddress& w) {
        if (w == worker) clients.push_back(c);
      });
      if (!clients.empty()) return handle_undeliverable_value(*ts, worker, clients, std::move(exception));
    }
    ZLOG_DEBUG("execution", "Ignoring stale TaskErred for {} from {}", key.view(), worker.view());
    return maps;
  }
  ZLOG_ERROR("execution", "Task {} failed on worker {}", key.view(), worker.view());
  relaxed_add(scheduler_perf().tasks_failed, 1);
  log_event(ev::TaskErred{key, worker});
  TaskStreamEvent te;
  te.key = key;
  te.worker = worker;
  te.startstops.push_back(Startstop{StartstopAction::Erred, now_.now_ns, now_.now_ns});
  te.erred = true;
  te.exception_text = last_nonblank_line(traceback);
  task_stream.record(std::move(te));
  ts->exception = SharedBytes(std::string_view(exception));
  ts->traceback = SharedText(traceback);
  Recommendations recs;
  transition_into(key, S::Erred, recs, maps.client_messages, maps.worker_messages);
  transitions_into(std::move(recs), maps);
  // The freed slot takes a queued task now, as after a value; else it
  // waited for the next heartbeat's pull.
  fill_freed_slots(worker, maps);
  return maps;
}

MessageMaps SchedulerState::handle_undeliverable_value(TaskState& ts, const WorkerAddress& worker,
                                                       const std::vector<ClientId>& clients, std::string exception) {
  MessageMaps maps;
  // The holders after this one, in the set's order: a chain of failing
  // holders ends at the last one.
  std::optional<WorkerAddress> next;
  bool after = false;
  ts.who_has.any_of([&](const WorkerAddress& h) {
    if (after && is_worker(h)) next = h;
    after = after || h == worker;
    return next.has_value();
  });
  if (next) {
    ZLOG_WARN("client", "Value of {} could not be sent by {}; asking {} for clients {}", ts.key.view(), worker.view(),
              next->view(), list_form(clients));
    for (const ClientId& c : clients) {
      ts.pending_data_requests.insert(c, *next);
      out::get_data(maps.worker_messages, *next, ts.key, c);
    }
    return maps;
  }
  ZLOG_ERROR("client", "Value of {} could not be sent by {}; clients {} get its error", ts.key.view(), worker.view(),
             list_form(clients));
  const std::optional<SharedBytes> error{SharedBytes(std::string_view(exception))};
  for (const ClientId& c : clients) {
    ts.pending_data_requests.remove(c);
    ts.desires_result.remove(c);
    out::task_erred(maps.client_messages, c, ts.key, error);
  }
  return maps;
}

MessageMaps SchedulerState::handle_client_desires(const std::vector<TaskKey>& keys, const ClientId& client) {
  MessageMaps maps;
  std::vector<std::pair<WorkerAddress, std::vector<TaskKey>>> per_worker;
  for (const TaskKey& k : keys) {
    TaskState* ts = task(k);
    if (ts == nullptr) {
      ZLOG_WARN("client", "ClientDesires for unknown key {} from client {} \u2014 silently dropped", k.view(),
                client.view());
      continue;
    }
    if (ts->state == S::Erred) {
      out::task_erred(maps.client_messages, client, k, ts->exception);
      continue;
    }
    ts->desires_result.insert(client);
    std::optional<WorkerAddress> target;
    if (ts->state == S::Memory) {
      if (ts->who_has.empty()) {
        ZLOG_WARN("client",
                  "ClientDesires for key {} (client {}): task in Memory but who_has is empty \u2014 result will never "
                  "be delivered until who_has populates",
                  k.view(), client.view());
        continue;
      }
      target = ts->who_has.first();
    } else {
      if (!ts->processing_on) {
        ZLOG_INFO("client",
                  "ClientDesires for key {} (client {}): state={}, no worker yet \u2014 GetData will fire when the "
                  "task is assigned",
                  k.view(), client.view(), state_debug(ts->state));
        continue;
      }
      target = ts->processing_on;
    }
    ZLOG_INFO("client", "ClientDesires for key {} (client {}): state={}, sending GetData to {}", k.view(),
              client.view(), state_debug(ts->state), target->view());
    ts->pending_data_requests.insert(client, *target);
    auto it = std::find_if(per_worker.begin(), per_worker.end(), [&](const auto& p) { return p.first == *target; });
    if (it == per_worker.end()) {
      per_worker.emplace_back(*target, out::one_key(k));
    } else {
      it->second.push_back(k);
    }
  }
  for (auto& [w, ks] : per_worker)
    out::to_worker(maps.worker_messages, w, WorkerMessage(core::to_worker::GetData{std::move(ks), client}));
  return maps;
}

MessageMaps SchedulerState::handle_tasks_finished(const WorkerAddress& worker, std::vector<TaskFinishedSpec> reports) {
  MessageMaps maps;
  handle_tasks_finished(worker, std::move(reports), maps);
  return maps;
}

void SchedulerState::handle_tasks_finished(const WorkerAddress& reported_by, std::vector<TaskFinishedSpec> reports,
                                           MessageMaps& maps) {
  if (reports.empty()) return;
  SchedWorkerState* const reporter = this->worker(reported_by);
  // The registered copy of the address: the records it lands in (a pin, a
  // holder) then find their worker by pointer rather than by hashing the
  // text, as a decoded address does not share the registered bytes.
  const WorkerAddress& worker = reporter != nullptr ? reporter->address : reported_by;
  // Only the messages this call adds are counted as sent; maps without a
  // peer hold none.
  const std::size_t nw_before = maps.worker_messages.empty() ? 0 : maps.worker_message_count();
  const std::size_t nc_before = maps.client_messages.empty() ? 0 : maps.client_message_count();
  const std::uint64_t t0 = steady_ns();
  auto& perf = scheduler_perf();
  Recommendations recs = reused_recommendations();
  // Each report makes about two changes: its own and the pull that fills
  // the freed slot.
  recs.reserve(2 * reports.size());
  std::vector<TaskKey> stale_values;
  // The reporting worker's set of held keys takes each value: its slots
  // start coming in while the records are found.
  if (reporter != nullptr) {
    for (const TaskFinishedSpec& rep : reports) reporter->has_what.prefetch(rep.key);
  }
  std::vector<RecordRef<TaskState>> records = std::move(finished_records_);
  find_tasks(reports, [](const TaskFinishedSpec& rep) -> const TaskKey& { return rep.key; }, records);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    TaskFinishedSpec& rep = reports[i];
    // A report's change may release records found above.
    TaskState* ts = task(rep.key, records[i]);
    const bool predates_release = report_predates_release(reporter, rep.key, pending_restarts);
    if (predates_release || !is_processing_on(ts, worker)) {
      ZLOG_DEBUG("scheduling", "Ignoring stale TaskFinished for {} from {}", rep.key.view(), worker.view());
      // The worker did drop these replicas, whatever became of the task.
      for (const TaskKey& k : rep.released_keys)
        process_speculative_release(k, worker, recs, maps.client_messages, maps.worker_messages);
      // The value it reports is not wanted there: let it go. A cancel or a
      // restart takes it by itself, and a FreeKeys sent now could reach the
      // worker after a new assignment of the key.
      if (reporter != nullptr && !predates_release && (ts == nullptr || !ts->who_has.contains(worker)))
        stale_values.push_back(rep.key);
      continue;
    }
    relaxed_add(perf.tasks_completed, 1);
    const std::int64_t nbytes = nonneg(rep.nbytes);
    std::uint64_t duration_ns = 0;
    for (const Startstop& ss : rep.startstops) {
      if (ss.action == StartstopAction::Compute) {
        duration_ns = ss.stop_ns > ss.start_ns ? ss.stop_ns - ss.start_ns : 0;
        break;
      }
    }
    const double seconds = static_cast<double>(duration_ns) / 1e9;
    log_event(ev::TaskCompleted{rep.key, worker, duration_ns / 1000, nbytes});
    if (!rep.startstops.empty()) {
      TaskStreamEvent te;
      te.key = rep.key;
      te.worker = worker;
      te.thread_id = rep.thread_id;
      te.startstops = std::move(rep.startstops);
      task_stream.record(std::move(te), ts->prefix < prefixes.size() ? &prefixes[ts->prefix].name : nullptr);
    }
    if (ts->prefix < prefixes.size()) {
      PrefixRecord& p = prefixes[ts->prefix];
      if (seconds > 0) {
        p.duration_average = p.duration_average < 0 ? seconds : 0.1 * seconds + 0.9 * p.duration_average;
        p.cumulative_duration += seconds;
      }
      p.cumulative_bytes = sat_add(p.cumulative_bytes, as_u64(nbytes));
    }
    if (ts->has_group() && ts->group < groups.size()) {
      GroupRecord& g = groups[ts->group];
      if (seconds > 0) g.cumulative_duration += seconds;
      g.cumulative_bytes = sat_add(g.cumulative_bytes, as_u64(nbytes));
    }
    ts->nbytes = nbytes;
    // The report's key is not read again: the change takes it.
    if (ts->state != S::Memory)
      apply_transition(std::move(rep.key), ts, S::Memory, recs, maps.client_messages, maps.worker_messages);
    for (const TaskKey& k : rep.released_keys)
      process_speculative_release(k, worker, recs, maps.client_messages, maps.worker_messages);
  }
  records.clear();
  if (records.capacity() <= kKeptScratch) finished_records_ = std::move(records);
  if (!stale_values.empty())
    out::to_worker(maps.worker_messages, worker, WorkerMessage(core::to_worker::FreeKeys{std::move(stale_values)}));
  transitions_into(std::move(recs), maps);
  fill_freed_slots(worker, maps);
  relaxed_add(perf.messages_sent_to_workers, maps.worker_message_count() - nw_before);
  relaxed_add(perf.messages_sent_to_clients, maps.client_message_count() - nc_before);
  perf.handle_task_finished.add(steady_ns() - t0, reports.size());
}

MessageMaps SchedulerState::handle_data_for_client(const TaskKey& key, SerializedValue value, const ClientId& client) {
  MessageMaps maps;
  handle_data_for_client(key, std::move(value), client, maps.client_messages);
  return maps;
}

void SchedulerState::handle_data_for_client(const TaskKey& key, SerializedValue value, const ClientId& client,
                                            ClientMessages& into) {
  std::size_t size = value.header.size();
  for (const auto& b : value.buffers) size += b.size();
  ZLOG_INFO("client", "Forwarding TaskResult for key {} to client {} ({} bytes)", key.view(), client.view(), size);
  out::to_client(into, client, core::to_client::TaskResult{key, std::move(value)});
  if (TaskState* ts = task(key)) {
    ts->desires_result.remove(client);
    ts->pending_data_requests.remove(client);
  }
}

}  // namespace zelkor::core::scheduler
