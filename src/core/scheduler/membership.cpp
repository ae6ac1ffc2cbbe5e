// Workers and clients joining and leaving: a worker's registration (with the
// report of its previous incarnation's death), the worker added to the
// tables, and the end of a worker's or client's connection.

#include <fmt/format.h>

#include "core/base/arith.hpp"
#include "core/observe/log.hpp"
#include "core/scheduler/state.hpp"

namespace zelkor::core::scheduler {

namespace {
using S = SchedulerTaskState;
}  // namespace

MessageMaps SchedulerState::add_worker_with_transitions(const WorkerAddress& address, std::uint64_t nthreads,
                                                        std::uint64_t memory_bytes,
                                                        std::optional<std::uint64_t> memory_limit) {
  MessageMaps maps;
  if (is_worker(address)) {
    ZLOG_WARN("zelkor_core::scheduler::transitions", "Worker {} re-registered; discarding its previous state",
              address.view());
    // The old incarnation's work is rescheduled and its replicas dropped.
    maps = remove_worker(address, Departure::Lost);
  }
  auto rec = std::make_unique<SchedWorkerState>();
  rec->address = address;
  rec->nthreads = nthreads;
  rec->memory_limit = memory_limit;
  rec->memory_bytes = memory_bytes;
  rec->last_seen_ns = now_.mono_ns;
  rec->listed_free = true;
  workers.put(address, std::move(rec));
  free_thread_workers.insert(address);
  total_nthreads = sat_add(total_nthreads, nthreads);
  shared->publish_worker_count(workers.size());
  log_event(ev::WorkerAdded{address});
  Recommendations recs;
  for (const auto& [k, ts] : tasks)
    if (ts->state == S::Waiting && ts->waiting_on.empty()) recs[k] = S::Processing;
  maybe_release_queued(recs);
  transitions_into(std::move(recs), maps);
  return maps;
}

MessageMaps SchedulerState::handle_register_worker(const WorkerAddress& address, std::uint64_t nthreads,
                                                   std::uint64_t memory_bytes,
                                                   std::optional<std::uint64_t> memory_limit,
                                                   std::optional<std::string> instance_type,
                                                   const std::optional<std::string>& prior_death) {
  if (prior_death) {
    // Both texts come from the peer and end up on a terminal.
    const std::string who = printable_text(address.view(), kMaxPrintedPeerText);
    const std::string dump = printable_text(*prior_death, kMaxPrintedPeerText);
    ZLOG_WARN("lifecycle", "Worker {} restarted after a prior-incarnation death dump: {}", who, dump);
    facts_.stderr_lines.push_back(fmt::format(
        "ZELKOR_WORKER_PRIOR_DEATH Worker {} restarted after a prior-incarnation death dump: {}\n", who, dump));
  }
  MessageMaps maps = add_worker_with_transitions(address, nthreads, memory_bytes, memory_limit);
  if (SchedWorkerState* ws = worker(address)) ws->instance_type = std::move(instance_type);
  return maps;
}

MessageMaps SchedulerState::handle_peer_disconnected(const SharedText& peer, std::string_view reason) {
  if (is_worker(peer)) {
    if (closing_workers.contains(peer)) {
      ZLOG_INFO("lifecycle", "Worker {} closed: {}", peer.view(), reason);
    } else {
      const SchedWorkerState* ws = worker(peer);
      const std::size_t running = ws != nullptr ? ws->processing.size() : 0;
      ZLOG_WARN("lifecycle", "Worker {} disconnected unexpectedly: {} (processing {} tasks)", peer.view(), reason,
                running);
      // Visible whatever the log configuration: a worker process that ends
      // on its own is what a user must be able to find afterwards.
      facts_.stderr_lines.push_back(fmt::format(
          "ZELKOR_WORKER_LOST Worker {} disconnected unexpectedly while processing {} tasks: {}\n",
          printable_text(peer.view(), kMaxPrintedPeerText), running, printable_text(reason, kMaxPrintedPeerText)));
    }
    MessageMaps maps = remove_worker(peer, Departure::Lost);
    // No restart waits for a worker that is gone.
    ClientMessages notices = complete_restarts_no_longer_waiting_on(peer);
    if (!notices.empty()) maps.append(MessageMaps{std::move(notices), {}});
    return maps;
  }
  // Not a worker: a client, or a connection that never said who it was.
  active_client_phases.erase(peer);
  client_metrics.erase(peer);
  auto cit = clients.find(peer);
  if (cit == clients.end()) {
    ZLOG_DEBUG("lifecycle", "Client {} disconnected ({})", peer.view(), reason);
    return {};
  }
  const ClientId client = cit->first;
  std::vector<TaskKey> keys;
  keys.reserve(cit->second.wants_what.size());
  for (const TaskKey& k : cit->second.wants_what) keys.push_back(k);
  ZLOG_WARN("lifecycle", "Client {} disconnected ({}); releasing {} keys", client.view(), reason, keys.size());
  // Results it asked for without wanting the task (ClientDesires) go too:
  // released together with its keys, a task that only this client's wish
  // kept is let go rather than left behind.
  for (const auto& [k, ts] : tasks) {
    if (ts->desires_result.contains(client) || ts->pending_data_requests.get(client) != nullptr) {
      if (!cit->second.wants_what.contains(k)) keys.push_back(k);
    }
  }
  MessageMaps maps = handle_client_releases_keys(keys, client);
  clients.erase(client);
  return maps;
}

}  // namespace zelkor::core::scheduler
