// Failed or timed-out transfers: what they mean for the value's task (the
// book itself is core/scheduler/transfer_book.hpp).

#include <algorithm>

#include "core/base/text_forms.hpp"
#include "core/observe/log.hpp"
#include "core/base/arith.hpp"
#include "core/wire/value_failures.hpp"
#include "core/scheduler/outbox.hpp"
#include "core/scheduler/perf.hpp"
#include "core/scheduler/state.hpp"

namespace zelkor::core::scheduler {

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
    if (gave_up) transitions_into(std::move(recs), maps);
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
  transitions_into(std::move(recs), maps);
  drain_outbound(to, maps.worker_messages);
  return maps;
}

}  // namespace zelkor::core::scheduler
