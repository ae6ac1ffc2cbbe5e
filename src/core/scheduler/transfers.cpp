// The transfer book: orders telling a holder to push a value to a
// destination, the per-destination gate (credit count and memory share), the
// deferred queues, and the handling of failed or timed-out transfers.

#include <algorithm>

#include "core/observe/log.hpp"
#include "core/base/arith.hpp"
#include "core/wire/value_failures.hpp"
#include "core/scheduler/outbox.hpp"
#include "core/scheduler/perf.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler/text.hpp"

namespace zelkor::core::scheduler {

bool SchedulerState::transfer_gate_closed(const SchedWorkerState& dest, std::int64_t nbytes) const noexcept {
  if (transfer_credit_count != 0 && dest.incoming_count >= transfer_credit_count) return true;
  if (dest.memory_limit && dest.incoming_bytes >= 1) {
    const std::int64_t share = fraction_of(0.2, *dest.memory_limit);
    if (sat_add(dest.incoming_bytes, nbytes) > share) return true;
  }
  return false;
}

void SchedulerState::issue_or_defer_send(const WorkerAddress& holder, const TaskKey& key, std::int64_t nbytes,
                                         const WorkerAddress& dest, const std::optional<TaskKey>& for_task,
                                         WorkerMessages& out) {
  const TaskKey& stored_for = for_task ? *for_task : key;
  pending_transfers.insert_or_assign(TransferId{key, dest}, PendingTransfer{stored_for, holder, nbytes, 1});
  pending_transfer_leases.erase(TransferRef{key, dest});
  SchedWorkerState* d = worker(dest);
  if (d != nullptr && transfer_gate_closed(*d, nbytes)) {
    d->outbound.push_back(OutboundEntry{holder, key, stored_for, nbytes});
    d->deferred_bytes = sat_add(d->deferred_bytes, nbytes);
    return;
  }
  emit_send_now(holder, key, nbytes, dest, for_task, out);
}

void SchedulerState::emit_send_now(const WorkerAddress& holder, const TaskKey& key, std::int64_t nbytes,
                                   const WorkerAddress& dest, const std::optional<TaskKey>& for_task,
                                   WorkerMessages& out) {
  log_event(ev::TransferStart{key, holder, dest, nbytes, for_task});
  pending_transfer_leases.insert_or_assign(TransferId{key, dest}, now_.now_ns);
  if (SchedWorkerState* d = worker(dest)) {
    d->incoming_bytes = sat_add(d->incoming_bytes, nbytes);
    d->incoming_count += 1;
  }
  pending_transfer_bytes = sat_add(pending_transfer_bytes, nbytes);
  if (SchedWorkerState* h = worker(holder)) h->bytes_sent = sat_add(h->bytes_sent, as_u64(nbytes));
  out::send_data(out, holder, {key}, dest);
  ++send_orders_;
}

void SchedulerState::drain_outbound(const WorkerAddress& dest, WorkerMessages& out) {
  while (true) {
    SchedWorkerState* d = worker(dest);
    if (d == nullptr || d->outbound.empty()) return;
    if (transfer_gate_closed(*d, d->outbound.front().nbytes)) return;
    OutboundEntry e = std::move(d->outbound.front());
    d->outbound.pop_front();
    d->deferred_bytes = sub_floor0(d->deferred_bytes, e.nbytes);
    const TaskState* ts = task(e.key);
    const bool holder_ok = is_worker(e.holder) && ts != nullptr && ts->state == SchedulerTaskState::Memory &&
                           ts->who_has.contains(e.holder);
    if (holder_ok) {
      emit_send_now(e.holder, e.key, e.nbytes, dest, e.for_task, out);
      continue;
    }
    // Stale: re-route from another registered holder while the data exists.
    const TransferId id{e.key, dest};
    pending_transfers.erase(id);
    pending_transfer_leases.erase(id);
    if (ts != nullptr && ts->state == SchedulerTaskState::Memory && !ts->who_has.contains(dest)) {
      if (auto other = first_registered_holder(*ts)) issue_or_defer_send(*other, e.key, ts->nbytes, dest, e.for_task, out);
    }
  }
}

std::size_t SchedulerState::remove_outbound_entries(SchedWorkerState& dest, const TaskKey& key,
                                                    const WorkerAddress& holder, TaskKey* last_for_task) {
  std::size_t removed = 0;
  std::int64_t bytes = 0;
  auto& q = dest.outbound;
  auto it = std::remove_if(q.begin(), q.end(), [&](const OutboundEntry& e) {
    if (e.key == key && e.holder == holder) {
      ++removed;
      bytes = sat_add(bytes, e.nbytes);
      if (last_for_task != nullptr) *last_for_task = e.for_task;
      return true;
    }
    return false;
  });
  q.erase(it, q.end());
  dest.deferred_bytes = sub_floor0(dest.deferred_bytes, bytes);
  return removed;
}

void SchedulerState::drop_pending_transfer(const TaskKey& key, const WorkerAddress& dest, WorkerMessages& out) {
  // Called for every worker on each release: most find nothing, so look up
  // without building an id.
  const TransferRef id{key, dest};
  auto it = pending_transfers.find(id);
  if (it == pending_transfers.end()) return;
  const PendingTransfer rec = std::move(it->second);
  pending_transfers.erase(it);
  pending_transfer_leases.erase(id);
  SchedWorkerState* d = worker(dest);
  if (d == nullptr) return;
  if (remove_outbound_entries(*d, key, rec.holder) > 0) return;
  const std::uint64_t c = std::max<std::uint64_t>(rec.copies, 1);
  const std::int64_t bytes = sat_mul(rec.nbytes, c);
  d->incoming_bytes = sat_sub(d->incoming_bytes, bytes);
  d->incoming_count = sub_floor0(d->incoming_count, c);
  pending_transfer_bytes = sat_sub(pending_transfer_bytes, bytes);
  drain_outbound(dest, out);
}

std::pair<std::optional<TaskKey>, TakeOutcome> SchedulerState::take_current_pending_transfer(
    const TaskKey& key, const WorkerAddress& from, const WorkerAddress& to) {
  const TransferRef id{key, to};
  auto it = pending_transfers.find(id);
  if (it == pending_transfers.end()) return {std::nullopt, TakeOutcome::Taken};
  if (it->second.holder != from) return {std::nullopt, TakeOutcome::OtherHolder};
  SchedWorkerState* d = worker(to);
  if (it->second.copies >= 2) {
    it->second.copies -= 1;
    pending_transfer_leases.insert_or_assign(TransferId{key, to}, now_.now_ns);
    if (d != nullptr) {
      d->incoming_bytes = sat_sub(d->incoming_bytes, it->second.nbytes);
      d->incoming_count = sub_floor0(d->incoming_count, std::uint64_t{1});
    }
    pending_transfer_bytes = sat_sub(pending_transfer_bytes, it->second.nbytes);
    return {it->second.for_task, TakeOutcome::StillPending};
  }
  const PendingTransfer rec = std::move(it->second);
  pending_transfers.erase(it);
  pending_transfer_leases.erase(id);
  if (d != nullptr && remove_outbound_entries(*d, key, from) > 0) return {rec.for_task, TakeOutcome::Taken};
  if (d != nullptr) {
    d->incoming_bytes = sat_sub(d->incoming_bytes, rec.nbytes);
    d->incoming_count = sub_floor0(d->incoming_count, std::uint64_t{1});
  }
  pending_transfer_bytes = sat_sub(pending_transfer_bytes, rec.nbytes);
  return {rec.for_task, TakeOutcome::Taken};
}

void SchedulerState::give_up_holder(const TaskKey& key, const WorkerAddress& from, const WorkerAddress& to,
                                    const std::string& reason, Recommendations& recs, MessageMaps& maps) {
  TaskState& ts = *task(key);
  if (names_unserializable_value(reason)) {
    // Computing the value again would make a value just as unsendable.
    ZLOG_ERROR("transfers", "{} cannot send {} to {}; the key fails with: {}", from.view(), key.view(), to.view(),
               reason);
    ts.exception = SharedBytes(std::string_view(reason));
    ts.traceback = SharedText(reason);
    transition_into(key, SchedulerTaskState::Erred, recs, maps.client_messages, maps.worker_messages);
    return;
  }
  ZLOG_ERROR("transfers", "{} failed {} times to send {} to {}; its copy counts as lost", from.view(),
             kMaxHolderSendFailures, key.view(), to.view());
  out::free_keys(maps.worker_messages, from, key);
  process_speculative_release(key, from, recs, maps.client_messages, maps.worker_messages);
}

MessageMaps SchedulerState::handle_transfer_failed(const std::vector<TaskKey>& keys, const WorkerAddress& from,
                                                   const WorkerAddress& to, const std::string& reason) {
  MessageMaps maps;
  ZLOG_WARN("transfers", "TransferFailed: {} from {} to {}: {}", list_form(keys), from.view(), to.view(), reason);
  relaxed_add(scheduler_perf().failed_transfer_keys, keys.size());

  if (!is_worker(to)) {
    for (const TaskKey& key : keys) {
      log_event(ev::TransferFailed{key, from, to, reason});
      const TransferId id{key, to};
      auto it = pending_transfers.find(id);
      if (it != pending_transfers.end()) {
        const std::uint64_t c = std::max<std::uint64_t>(it->second.copies, 1);
        pending_transfer_bytes = sat_sub(pending_transfer_bytes, sat_mul(it->second.nbytes, c));
        pending_transfers.erase(it);
        pending_transfer_leases.erase(id);
      }
    }
    ZLOG_WARN("transfers", "Dropping retry of {} to {} - destination already removed", list_form(keys), to.view());
    return maps;
  }

  if (reason.find("data not found") == std::string::npos) {
    // Retry path.
    const bool timed_out = reason.find("transfer timed out") != std::string::npos;
    Recommendations recs;
    bool gave_up = false;
    for (const TaskKey& key : keys) {
      log_event(ev::TransferFailed{key, from, to, reason});
      auto rit = pending_transfers.find(TransferRef{key, to});
      if (rit != pending_transfers.end() && rit->second.holder != from) continue;
      const std::uint32_t failures = rit != pending_transfers.end() ? rit->second.failures + 1 : 1;
      const TaskState* ts = task(key);
      std::optional<WorkerAddress> source;
      if (ts != nullptr && ts->state == SchedulerTaskState::Memory && !ts->who_has.contains(to)) {
        source = first_registered_holder(*ts, &from);
        if (!source && ts->who_has.contains(from)) source = from;
      }
      if (source) {
        ZLOG_INFO("transfers", "Retrying transfer of {} from {} to {}", key.view(), source->view(), to.view());
        const std::int64_t n = ts->nbytes;
        if (*source == from && timed_out) {
          // A second copy from the same holder, outside the gate: the first
          // may still arrive, and both outcomes are accounted for.
          const TransferId id{key, to};
          auto pit = pending_transfers.find(id);
          if (pit != pending_transfers.end()) {
            pit->second.copies += 1;
          } else {
            pending_transfers.emplace(id, PendingTransfer{key, from, n, 1});
          }
          emit_send_now(from, key, n, to, std::nullopt, maps.worker_messages);
        } else {
          auto [for_task, outcome] = take_current_pending_transfer(key, from, to);
          if (outcome == TakeOutcome::StillPending) continue;
          if (*source != from) {
            issue_or_defer_send(*source, key, n, to, for_task, maps.worker_messages);
          } else if (failures < kMaxHolderSendFailures) {
            issue_or_defer_send(from, key, n, to, for_task, maps.worker_messages);
            pending_transfers.find(TransferRef{key, to})->second.failures = failures;
          } else {
            give_up_holder(key, from, to, reason, recs, maps);
            gave_up = true;
          }
        }
        continue;
      }
      auto [_, outcome] = take_current_pending_transfer(key, from, to);
      if (outcome != TakeOutcome::StillPending)
        ZLOG_ERROR("transfers", "No source available for {} - task may be stuck", key.view());
    }
    // The retry itself changes no task; giving up on a holder may.
    if (gave_up) maps = transitions(std::move(recs), std::move(maps));
    drain_outbound(to, maps.worker_messages);
    return maps;
  }

  // Lost-source path: the holder no longer has the value.
  Recommendations recs;
  for (const TaskKey& key : keys) {
    log_event(ev::TransferFailed{key, from, to, reason});
    const TransferId id{key, to};
    std::optional<TaskKey> for_task;
    auto rit = pending_transfers.find(id);
    if (rit != pending_transfers.end()) {
      if (rit->second.holder != from) {
        process_speculative_release(key, from, recs, maps.client_messages, maps.worker_messages);
        continue;
      }
      const PendingTransfer rec = std::move(rit->second);
      pending_transfers.erase(rit);
      pending_transfer_leases.erase(id);
      for_task = rec.for_task;
      if (SchedWorkerState* d = worker(to)) {
        if (remove_outbound_entries(*d, key, from) == 0) {
          const std::uint64_t c = std::max<std::uint64_t>(rec.copies, 1);
          const std::int64_t bytes = sat_mul(rec.nbytes, c);
          d->incoming_bytes = sat_sub(d->incoming_bytes, bytes);
          d->incoming_count = sub_floor0(d->incoming_count, c);
          pending_transfer_bytes = sat_sub(pending_transfer_bytes, bytes);
        }
      }
    }
    process_speculative_release(key, from, recs, maps.client_messages, maps.worker_messages);
    const TaskState* ts = task(key);
    std::optional<WorkerAddress> holder;
    if (ts != nullptr && ts->state == SchedulerTaskState::Memory && !ts->who_has.contains(to))
      holder = first_registered_holder(*ts);
    if (holder) {
      ZLOG_INFO("transfers", "Source {} lost {}; retrying transfer to {} from {}", from.view(), key.view(), to.view(),
                holder->view());
      issue_or_defer_send(*holder, key, ts->nbytes, to, for_task, maps.worker_messages);
    } else {
      ZLOG_ERROR("transfers", "Data for {} no longer available anywhere; recompute scheduled if still needed",
                 key.view());
    }
  }
  maps = transitions(std::move(recs), std::move(maps));
  drain_outbound(to, maps.worker_messages);
  return maps;
}

}  // namespace zelkor::core::scheduler
