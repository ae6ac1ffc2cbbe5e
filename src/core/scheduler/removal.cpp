// Removal of a worker that is gone: its transfers settled, its work
// re-planned, values only it held recomputed (or failed when scattered).

#include <algorithm>

#include "core/observe/log.hpp"
#include "core/base/arith.hpp"
#include "core/scheduler/outbox.hpp"
#include "core/scheduler/state.hpp"

namespace zelkor::core::scheduler {

namespace {
using S = SchedulerTaskState;
}  // namespace

// The definitions are in reports.cpp and no header declares them, so a change of signature must be
// made in both places.
void add_metrics_into(TransferPrefixMetrics& into, const TransferPrefixMetrics& from);
void add_metrics_into(SpillPrefixMetrics& into, const SpillPrefixMetrics& from);

namespace {

// "a, b and c"
std::string listed(const std::vector<WorkerAddress>& workers) {
  std::string out;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    // The last separator is " and " and the earlier ones are commas: two workers give "a and b",
    // one gives "a", and none gives an empty text.
    if (i > 0) out += i + 1 == workers.size() ? " and " : ", ";
    out += workers[i].view();
  }
  return out;
}

}  // namespace

// Only asks the worker to close; its record stays until remove_worker runs. The mark left in
// closing_workers makes that later removal count as Closed, so the tasks it was running are not
// charged with a lost worker. An unregistered address is sent the message but leaves no mark.
MessageMaps SchedulerState::handle_close_worker(const WorkerAddress& worker, std::string_view reason) {
  ZLOG_INFO("lifecycle", "Closing worker {} (reason: {})", worker.view(), reason);
  if (is_worker(worker)) closing_workers.insert(worker);
  MessageMaps out;
  out::to_worker(out.worker_messages, worker, to_worker::Close{std::string(reason)});
  return out;
}

MessageMaps SchedulerState::remove_worker(const WorkerAddress& address, Departure how) {
  MessageMaps maps;
  // A copy, since the caller's reference may point into an entry that is erased below.
  const WorkerAddress w = address;
  // The mark overrides the departure the caller passed. It is taken before the registration check,
  // so it goes even when no record is left.
  if (!closing_workers.empty() && closing_workers.erase(w) > 0) how = Departure::Closed;
  free_thread_workers.remove(w);
  log_event(ev::WorkerRemoved{w});
  // From here on the worker counts as unregistered, so nothing below finds it by its address,
  // while rec keeps its figures alive until the end. A second removal of the same worker stops at
  // the next line with empty maps.
  std::unique_ptr<SchedWorkerState> rec = workers.take(w);
  if (!rec) return maps;
  retire_worker_record(*rec);

  // Transfers towards w vanish; transfers from w are settled and re-routed.
  book_.forget_destination(*rec);
  std::vector<TransferBook::Reroute> reroutes;
  std::vector<WorkerAddress> to_drain;
  // The orders are only collected here; they are issued again after the transitions, once it is
  // known which values still exist.
  book_.forget_holder(w, reroutes, to_drain);

  ZLOG_INFO("zelkor_core::scheduler::state", "Removing worker {} (processing={}, has_what={})", w.view(),
            rec->processing.size(), rec->has_what.size());
  Recommendations recs;
  // Both steps add to one set of recommendations, which a single run of transitions then carries
  // out. Data requests are taken after lose_replicas_of, because that has already struck w from
  // who_has: taken earlier, a request could be redirected to w itself.
  replan_processing_of(*rec, how, recs);
  lose_replicas_of(*rec, recs);
  std::vector<DataRedirect> redirects = take_data_requests_from(w);

  // Processing tasks of w leave its bookkeeping with the record itself; the
  // handlers find no registered worker for them. Until the orders from w are
  // re-routed below, a task may wait for an input no transfer brings yet.
  validate_in_transitions_ = false;
  // The flag must come back on the failing path too, or the checks would stay off for every later
  // transition.
  try {
    transitions_into(std::move(recs), maps);
  } catch (...) {
    validate_in_transitions_ = true;
    throw;
  }
  validate_in_transitions_ = true;
  for (const DataRedirect& r : redirects) {
    // Looked up again by key, as the transitions may have dropped the task. The request is booked
    // under its new holder, so that losing that one as well redirects it once more.
    TaskState* ts = task(r.key);
    if (ts == nullptr) continue;
    ts->pending_data_requests.insert(r.client, r.holder);
    out::get_data(maps.worker_messages, r.holder, r.key, r.client);
  }
  for (const TransferBook::Reroute& r : reroutes) {
    // Skips an order whose destination has left too, or for which the transitions have already
    // arranged a transfer.
    if (!is_worker(r.dest) || transfers.pending().contains(TransferRef{r.key, r.dest})) continue;
    const TaskState* ts = task(r.key);
    // A value being recomputed cannot be sent now, and a destination that already holds it needs
    // no copy.
    if (ts == nullptr || ts->state != S::Memory || ts->who_has.contains(r.dest)) continue;
    if (auto holder = first_registered_holder(*ts)) issue_or_defer_send(*holder, r.key, ts->nbytes, r.dest, r.for_task, maps.worker_messages);
  }
  for (const WorkerAddress& d : to_drain) drain_outbound(d, maps.worker_messages);
  // Asked after the transitions, so tasks that have just erred are not reported as waiting.
  if (workers.size() == 0) tell_clients_no_workers(maps.client_messages);
  validate_if_enabled();
  return maps;
}

// Takes the worker out of the cluster-wide figures. The record must already be out of the table,
// as the published count is read from its size.
void SchedulerState::retire_worker_record(const SchedWorkerState& gone) {
  const WorkerAddress& w = gone.address;
  if (!stray_copies.empty()) {
    boost::unordered::erase_if(stray_copies, [&](auto& entry) {
      // An entry whose last listed worker goes is erased with it, so no empty list stays behind.
      std::erase(entry.second, w);
      return entry.second.empty();
    });
  }
  shared->publish_worker_count(workers.size());
  total_nthreads = sub_floor0(total_nthreads, gone.nthreads);
  // Adding and subtracting doubles can leave a tiny negative rest, hence the floor at zero.
  total_occupancy = std::max(total_occupancy - gone.occupancy, 0.0);
  // The figures of a departed worker are kept per prefix; transfer_prefix_totals and
  // spill_prefix_totals start from them, so totals do not drop when a worker leaves.
  for (const auto& [prefix, m] : gone.metrics.transfer_prefixes) add_metrics_into(departed_transfer_prefixes[SharedText(prefix)], m);
  for (const auto& [prefix, m] : gone.metrics.spill_prefixes) add_metrics_into(departed_spill_prefixes[SharedText(prefix)], m);
}

// Recommends Released for a task that can run again and Erred for one that cannot or should not.
// It changes the records but runs no transition itself.
void SchedulerState::replan_processing_of(const SchedWorkerState& gone, Departure how, Recommendations& recs) {
  const WorkerAddress& w = gone.address;
  for (const TaskKey& p : gone.processing) {
    TaskState* ts = task(p);
    if (ts == nullptr) {
      recs[p] = S::Released;
      continue;
    }
    // Inputs still awaited must no longer list w as a place to deliver to. Placeholders are passed
    // over.
    ts->waiting_on.for_each([&](TaskState* in) {
      if (known(in) != nullptr) in->deliver_to.remove(w);
    });
    ts->processing_on.reset();
    // Only an unexpected loss counts against a task; a worker that was asked to close does not.
    // The list is kept by task key across removals. Were the limit 3, losing a and then b would
    // release the task each time, and losing c would make it erred with "a, b and c" in the text.
    if (ts->run_spec && how == Departure::Lost) {
      std::vector<WorkerAddress>& lost = workers_lost_running[p];
      lost.push_back(w);
      if (lost.size() >= kMaxWorkerLossesPerTask) {
        // Most likely the task itself ends its worker's process: running it
        // again would take down one worker after another.
        const std::string text = "Task " + p.str() + " erred: " + std::to_string(lost.size()) +
                                 " workers were lost while running it (" + listed(lost) +
                                 "); it is not run again, as it may be what ends them";
        ZLOG_ERROR("lifecycle", "{}", text);
        ts->exception = SharedBytes(std::string_view(text));
        ts->traceback = SharedText(text);
        recs[p] = S::Erred;
        continue;
      }
    }
    // Without a run_spec there is nothing to compute the value from, so the task fails instead of
    // being planned again.
    if (ts->run_spec) {
      recs[p] = S::Released;
    } else {
      const std::string text = "Scattered data " + p.str() + " was lost before reaching a worker";
      ts->exception = SharedBytes(std::string_view(text));
      ts->traceback = SharedText(text);
      recs[p] = S::Erred;
    }
  }
}

// Strikes the worker from the holders of each value it had. A value with another replica left
// needs nothing more; one in Memory with none left is released for recomputing, or erred when it
// has no run_spec.
void SchedulerState::lose_replicas_of(const SchedWorkerState& gone, Recommendations& recs) {
  for (const TaskKey& k : gone.has_what) {
    TaskState* ts = task(k);
    if (ts == nullptr) continue;
    ts->who_has.remove(gone.address);
    if (!ts->who_has.empty() || ts->state != S::Memory) continue;
    if (ts->run_spec) {
      ZLOG_INFO("zelkor_core::scheduler::state", "Task {} lost only replica, will recompute", k.view());
      recs[k] = S::Released;
    } else {
      const std::string text = "Scattered data " + k.str() + " was lost after worker receipt";
      ts->exception = SharedBytes(std::string_view(text));
      ts->traceback = SharedText(text);
      recs[k] = S::Erred;
    }
  }
}

// Removes each client request that was waiting on w and returns those another holder can answer.
// It looks through all tasks, as requests are stored with the task and not by worker.
std::vector<SchedulerState::DataRedirect> SchedulerState::take_data_requests_from(const WorkerAddress& w) {
  std::vector<DataRedirect> redirects;
  for (const auto& [k, ts] : tasks) {
    if (ts->pending_data_requests.empty()) continue;
    // Gathered first and removed afterwards, so the map is not changed while it is being walked.
    std::vector<ClientId> lost;
    ts->pending_data_requests.for_each([&](const ClientId& c, const WorkerAddress& target) {
      if (target == w) lost.push_back(c);
    });
    for (const ClientId& c : lost) {
      ts->pending_data_requests.remove(c);
      // With no replica left no redirect is made: the request is simply taken off the task.
      if (!ts->who_has.empty()) redirects.push_back(DataRedirect{k, c, ts->who_has.first()});
    }
  }
  return redirects;
}

void SchedulerState::tell_clients_no_workers(ClientMessages& out) const {
  std::uint64_t total = 0;
  std::size_t told = 0;
  for (const auto& [id, client] : clients) {
    std::uint64_t waiting = 0;
    for (const TaskKey& k : client.wants_what) {
      const TaskState* ts = task(k);
      // Values in Memory and erred tasks are settled, and unknown keys are not counted. A client
      // wanting three tasks, one of them in Memory, is told 2.
      if (ts != nullptr && ts->state != S::Memory && ts->state != S::Erred) ++waiting;
    }
    if (waiting == 0) continue;
    out::to_client(out, id, to_client::NoWorkers{waiting});
    // A sum over clients: a task that two clients wait for adds two.
    total += waiting;
    ++told;
  }
  if (told > 0) {
    ZLOG_WARN("lifecycle", "No worker is left: {} tasks that {} clients wait for cannot run until a worker joins",
              total, told);
  }
}

}  // namespace zelkor::core::scheduler
