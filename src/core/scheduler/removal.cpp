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

void add_metrics_into(TransferPrefixMetrics& into, const TransferPrefixMetrics& from);
void add_metrics_into(SpillPrefixMetrics& into, const SpillPrefixMetrics& from);

namespace {

// "a, b and c"
std::string listed(const std::vector<WorkerAddress>& workers) {
  std::string out;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    if (i > 0) out += i + 1 == workers.size() ? " and " : ", ";
    out += workers[i].view();
  }
  return out;
}

}  // namespace

MessageMaps SchedulerState::handle_close_worker(const WorkerAddress& worker, std::string_view reason) {
  ZLOG_INFO("lifecycle", "Closing worker {} (reason: {})", worker.view(), reason);
  if (is_worker(worker)) closing_workers.insert(worker);
  MessageMaps out;
  out::to_worker(out.worker_messages, worker, to_worker::Close{std::string(reason)});
  return out;
}

MessageMaps SchedulerState::remove_worker(const WorkerAddress& address, Departure how) {
  MessageMaps maps;
  const WorkerAddress w = address;
  if (!closing_workers.empty() && closing_workers.erase(w) > 0) how = Departure::Closed;
  free_thread_workers.remove(w);
  log_event(ev::WorkerRemoved{w});
  std::unique_ptr<SchedWorkerState> rec = workers.take(w);
  if (!rec) return maps;
  if (!stray_copies.empty()) {
    boost::unordered::erase_if(stray_copies, [&](auto& entry) {
      std::erase(entry.second, w);
      return entry.second.empty();
    });
  }
  shared->publish_worker_count(workers.size());
  total_nthreads = sub_floor0(total_nthreads, rec->nthreads);
  total_occupancy = std::max(total_occupancy - rec->occupancy, 0.0);
  pending_transfer_bytes = nonneg(sat_sub(pending_transfer_bytes, rec->incoming_bytes));
  for (const auto& [prefix, m] : rec->metrics.transfer_prefixes) add_metrics_into(departed_transfer_prefixes[SharedText(prefix)], m);
  for (const auto& [prefix, m] : rec->metrics.spill_prefixes) add_metrics_into(departed_spill_prefixes[SharedText(prefix)], m);

  // Transfers towards w vanish; transfers from w are settled and re-routed.
  struct Reroute {
    TaskKey key;
    WorkerAddress dest;
    TaskKey for_task;
  };
  std::vector<Reroute> reroutes;
  std::vector<WorkerAddress> to_drain;
  std::vector<TransferId> towards;
  std::vector<TransferId> from_w;
  for (const auto& [id, pt] : pending_transfers) {
    if (id.dest == w) {
      towards.push_back(id);
    } else if (pt.holder == w) {
      from_w.push_back(id);
    }
  }
  for (const TransferId& id : towards) {
    pending_transfers.erase(id);
    pending_transfer_leases.erase(id);
  }
  boost::unordered::erase_if(pending_transfer_leases, [&](const auto& kv) { return kv.first.dest == w; });
  for (const TransferId& id : from_w) {
    auto it = pending_transfers.find(id);
    if (it == pending_transfers.end()) continue;
    const PendingTransfer pt = std::move(it->second);
    pending_transfers.erase(it);
    pending_transfer_leases.erase(id);
    const std::uint64_t c = std::max<std::uint64_t>(pt.copies, 1);
    SchedWorkerState* d = worker(id.dest);
    if (d != nullptr && remove_outbound_entries(*d, id.key, w) > 0) {
      reroutes.push_back(Reroute{id.key, id.dest, pt.for_task});
      continue;
    }
    const std::int64_t bytes = sat_mul(pt.nbytes, c);
    if (d != nullptr) {
      d->incoming_bytes = sat_sub(d->incoming_bytes, bytes);
      d->incoming_count = sub_floor0(d->incoming_count, c);
      to_drain.push_back(id.dest);
    }
    pending_transfer_bytes = sat_sub(pending_transfer_bytes, bytes);
    reroutes.push_back(Reroute{id.key, id.dest, pt.for_task});
  }
  for (std::size_t i = 0; i < workers.size(); ++i) {
    SchedWorkerState& o = workers.at(i);
    if (o.outbound.empty()) continue;
    std::int64_t bytes = 0;
    std::erase_if(o.outbound, [&](const OutboundEntry& e) {
      if (!(e.holder == w)) return false;
      bytes = sat_add(bytes, e.nbytes);
      return true;
    });
    o.deferred_bytes = sub_floor0(o.deferred_bytes, bytes);
  }

  ZLOG_INFO("zelkor_core::scheduler::state", "Removing worker {} (processing={}, has_what={})", w.view(),
            rec->processing.size(), rec->has_what.size());
  Recommendations recs;
  for (const TaskKey& p : rec->processing) {
    TaskState* ts = task(p);
    if (ts == nullptr) {
      recs[p] = S::Released;
      continue;
    }
    ts->waiting_on.for_each([&](TaskState* in) {
      if (known(in) != nullptr) in->deliver_to.remove(w);
    });
    ts->processing_on.reset();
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
    if (ts->run_spec) {
      recs[p] = S::Released;
    } else {
      const std::string text = "Scattered data " + p.str() + " was lost before reaching a worker";
      ts->exception = SharedBytes(std::string_view(text));
      ts->traceback = SharedText(text);
      recs[p] = S::Erred;
    }
  }
  for (const TaskKey& k : rec->has_what) {
    TaskState* ts = task(k);
    if (ts == nullptr) continue;
    ts->who_has.remove(w);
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
  struct Redirect {
    TaskKey key;
    ClientId client;
    WorkerAddress holder;
  };
  std::vector<Redirect> redirects;
  for (const auto& [k, ts] : tasks) {
    if (ts->pending_data_requests.empty()) continue;
    std::vector<ClientId> lost;
    ts->pending_data_requests.for_each([&](const ClientId& c, const WorkerAddress& target) {
      if (target == w) lost.push_back(c);
    });
    for (const ClientId& c : lost) {
      ts->pending_data_requests.remove(c);
      if (!ts->who_has.empty()) redirects.push_back(Redirect{k, c, ts->who_has.first()});
    }
  }

  // Processing tasks of w leave its bookkeeping with the record itself; the
  // handlers find no registered worker for them. Until the orders from w are
  // re-routed below, a task may wait for an input no transfer brings yet.
  validate_in_transitions_ = false;
  try {
    transitions_into(std::move(recs), maps);
  } catch (...) {
    validate_in_transitions_ = true;
    throw;
  }
  validate_in_transitions_ = true;
  for (const Redirect& r : redirects) {
    TaskState* ts = task(r.key);
    if (ts == nullptr) continue;
    ts->pending_data_requests.insert(r.client, r.holder);
    out::get_data(maps.worker_messages, r.holder, r.key, r.client);
  }
  for (const Reroute& r : reroutes) {
    if (!is_worker(r.dest) || pending_transfers.contains(TransferRef{r.key, r.dest})) continue;
    const TaskState* ts = task(r.key);
    if (ts == nullptr || ts->state != S::Memory || ts->who_has.contains(r.dest)) continue;
    if (auto holder = first_registered_holder(*ts)) issue_or_defer_send(*holder, r.key, ts->nbytes, r.dest, r.for_task, maps.worker_messages);
  }
  for (const WorkerAddress& d : to_drain) drain_outbound(d, maps.worker_messages);
  if (workers.size() == 0) tell_clients_no_workers(maps.client_messages);
  validate_if_enabled();
  return maps;
}

void SchedulerState::tell_clients_no_workers(ClientMessages& out) const {
  std::uint64_t total = 0;
  std::size_t told = 0;
  for (const auto& [id, client] : clients) {
    std::uint64_t waiting = 0;
    for (const TaskKey& k : client.wants_what) {
      const TaskState* ts = task(k);
      if (ts != nullptr && ts->state != S::Memory && ts->state != S::Erred) ++waiting;
    }
    if (waiting == 0) continue;
    out::to_client(out, id, to_client::NoWorkers{waiting});
    total += waiting;
    ++told;
  }
  if (told > 0) {
    ZLOG_WARN("lifecycle", "No worker is left: {} tasks that {} clients wait for cannot run until a worker joins",
              total, told);
  }
}

}  // namespace zelkor::core::scheduler
