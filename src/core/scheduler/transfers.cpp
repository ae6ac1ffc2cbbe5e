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

// Decides what a failed push of a value from one worker to another leads to. The reason text picks
// the path: when it says the data was not found, the sender's copy is released and another holder
// is sought; otherwise the send is tried again, preferably from a different holder, until the same
// one has failed too often. Orders are first retired or withdrawn in the transfer book and then
// issued anew, so that bytes and counts stay right. State changes are collected as recommendations
// and run after the loop over the keys, and the destination's queue is drained last, when the
// freed room is known.
void SchedulerState::give_up_holder(const TaskKey& key, const WorkerAddress& from, const WorkerAddress& to,
                                    const std::string& reason, Recommendations& recs, MessageMaps& maps) {
  TaskState& ts = *task(key);
  if (names_unserializable_value(reason)) {
    // Computing the value again would make a value just as unsendable.
    ZLOG_ERROR("transfers", "{} cannot send {} to {}; the key fails with: {}", from.view(), key.view(), to.view(),
               reason);
    // Set before the transition, because the error passed on to clients and waiting tasks is read
    // from the task record.
    ts.exception = SharedBytes(std::string_view(reason));
    ts.traceback = SharedText(reason);
    transition_into(key, SchedulerTaskState::Erred, recs, maps.client_messages, maps.worker_messages);
    return;
  }
  ZLOG_ERROR("transfers", "{} failed {} times to send {} to {}; its copy counts as lost", from.view(),
             kMaxHolderSendFailures, key.view(), to.view());
  // Only this worker's copy is dropped; the task fails only if the steps that follow find it must.
  out::free_keys(maps.worker_messages, from, key);
  process_speculative_release(key, from, recs, maps.client_messages, maps.worker_messages);
}

// Handles all keys of one failure report and returns the messages to send. An unregistered
// destination ends the matter early: its orders are withdrawn and nothing is retried.
MessageMaps SchedulerState::handle_transfer_failed(const std::vector<TaskKey>& keys, const WorkerAddress& from,
                                                   const WorkerAddress& to, const std::string& reason) {
  MessageMaps maps;
  ZLOG_WARN("transfers", "TransferFailed: {} from {} to {}: {}", list_form(keys), from.view(), to.view(), reason);
  relaxed_add(scheduler_perf().failed_transfer_keys, keys.size());

  if (!is_worker(to)) {
    for (const TaskKey& key : keys) {
      log_event(ev::TransferFailed{key, from, to, reason});
      // No queue of a gone worker holds it: its copies' bytes leave the
      // figures in flight.
      book_.withdraw(TransferRef{key, to});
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
      const PendingTransfer* order = transfers.order(TransferRef{key, to});
      // The order has since been given to another holder, so this late report must not disturb it.
      if (order != nullptr && order->holder != from) continue;
      // Counts this failure too: an order with 1 earlier failure gives 2, and a missing order
      // gives 1.
      const std::uint32_t failures = order != nullptr ? order->failures + 1 : 1;
      const TaskState* ts = task(key);
      std::optional<WorkerAddress> source;
      // A retry makes sense only while the value is in memory and the destination lacks it.
      if (ts != nullptr && ts->state == SchedulerTaskState::Memory && !ts->who_has.contains(to)) {
        // Another registered holder is preferred; the one that just failed is used only when there
        // is no other.
        source = first_registered_holder(*ts, &from);
        if (!source && ts->who_has.contains(from)) source = from;
      }
      if (source) {
        ZLOG_INFO("transfers", "Retrying transfer of {} from {} to {}", key.view(), source->view(), to.view());
        const std::int64_t n = ts->nbytes;
        // After a timeout the first send may still arrive, so the order stays and gains a copy
        // instead of being replaced.
        if (*source == from && timed_out) {
          book_.send_another_copy(key, from, n, to, maps.worker_messages);
        } else {
          auto [for_task, outcome] = take_current_pending_transfer(key, from, to);
          // Another copy is still on its way, so a new order would be one too many.
          if (outcome == TakeOutcome::StillPending) continue;
          if (*source != from) {
            // The new record starts without failures, since the count belongs to one holder and
            // destination.
            issue_or_defer_send(*source, key, n, to, for_task, maps.worker_messages);
          } else if (failures < kMaxHolderSendFailures) {
            issue_or_defer_send(from, key, n, to, for_task, maps.worker_messages);
            // Written after the issue, which replaced the record and its count.
            book_.note_failures(TransferRef{key, to}, failures);
          } else {
            give_up_holder(key, from, to, reason, recs, maps);
            gave_up = true;
          }
        }
        continue;
      }
      // With no source left, the failed copy is still retired, or its bytes would keep the gate
      // narrower than it is.
      auto [_, outcome] = take_current_pending_transfer(key, from, to);
      if (outcome != TakeOutcome::StillPending)
        ZLOG_ERROR("transfers", "No source available for {} - task may be stuck", key.view());
    }
    // The retry itself changes no task; giving up on a holder may.
    if (gave_up) transitions_into(std::move(recs), maps);
    // Retired copies may have opened the gate for orders queued behind it.
    drain_outbound(to, maps.worker_messages);
    return maps;
  }

  // Lost-source path: the holder no longer has the value.
  Recommendations recs;
  for (const TaskKey& key : keys) {
    log_event(ev::TransferFailed{key, from, to, reason});
    std::optional<TaskKey> for_task;
    if (const PendingTransfer* order = transfers.order(TransferRef{key, to})) {
      // The order already relies on another holder, so only the reported loss of `from`'s copy is
      // handled.
      if (order->holder != from) {
        process_speculative_release(key, from, recs, maps.client_messages, maps.worker_messages);
        continue;
      }
      // `to` is a registered worker: the order leaves its queue, or its
      // bytes leave the figures in flight.
      for_task = book_.withdraw(TransferRef{key, to})->order.for_task;
    }
    // Done before the search for a holder, because that search does not exclude `from`.
    process_speculative_release(key, from, recs, maps.client_messages, maps.worker_messages);
    // Looked up after the release, which can affect the task; without a task in memory nothing is
    // sent again.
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
  // Run once for all keys, after the new orders are booked.
  transitions_into(std::move(recs), maps);
  drain_outbound(to, maps.worker_messages);
  return maps;
}

}  // namespace zelkor::core::scheduler
