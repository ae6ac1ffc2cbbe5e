// The transfer book's orders, gates and held-back queues.

#include "core/scheduler/transfer_book.hpp"

#include <algorithm>

#include "core/base/arith.hpp"
#include "core/scheduler/outbox.hpp"
#include "core/scheduler/tables.hpp"

namespace zelkor::core::scheduler {

// Keeps the orders for moving values between workers and decides whether each goes out at once or
// waits in the destination's queue. A new order is booked first. It is then either sent, which
// adds its bytes to the incoming figures and the total in flight and stamps a lease, or queued,
// which adds only to the deferred bytes. Cancelling an order depends on which of the two happened,
// and that is found out by trying to remove a queue entry. Ending a sent order makes room at the
// destination, but its queue moves on only when it is drained.
std::optional<WorkerAddress> first_registered_holder(const IndexedTextMap<SchedWorkerState>& workers,
                                                     const TaskState& ts, const WorkerAddress* except) {
  std::optional<WorkerAddress> out;
  ts.who_has.any_of([&](const WorkerAddress& h) {
    if ((except != nullptr && h == *except) || !workers.contains(h)) return false;
    out = h;
    return true;
  });
  return out;
}

bool TransferBook::gate_closed(const SchedWorkerState& dest, std::int64_t nbytes) const noexcept {
  // A credit count of zero means no limit on the number of incoming transfers.
  if (t_.credit_count != 0 && dest.incoming_count >= t_.credit_count) return true;
  // The byte limit applies only when something is already incoming, so a value larger than the
  // whole share can still go alone instead of waiting forever. With a limit of 1000 the share is
  // about 200: at 150 incoming, 50 more passes because 200 is not above the share, while 60 more
  // is held back.
  if (dest.memory_limit && dest.incoming_bytes >= 1) {
    const std::int64_t share = fraction_of(0.2, *dest.memory_limit);
    if (sat_add(dest.incoming_bytes, nbytes) > share) return true;
  }
  return false;
}

void TransferBook::issue_or_defer_send(const WorkerAddress& holder, const TaskKey& key, std::int64_t nbytes,
                                       const WorkerAddress& dest, const std::optional<TaskKey>& for_task,
                                       WorkerMessages& out) {
  // Without a requesting task the order is stored as being for the value's own key, so for_task in
  // a record is always filled.
  const TaskKey& stored_for = for_task ? *for_task : key;
  t_.own.pending_.insert_or_assign(TransferId{key, dest}, PendingTransfer{stored_for, holder, nbytes, 1});
  // A held-back order must have no lease, so one left by an earlier order for the same pair goes
  // here; emit_send_now stamps a new one if the order is sent.
  t_.own.leases_.erase(TransferRef{key, dest});
  SchedWorkerState* d = worker(dest);
  // An unregistered destination has no gate or queue, so its order is sent directly.
  if (d != nullptr && gate_closed(*d, nbytes)) {
    d->outbound.push_back(OutboundEntry{holder, key, stored_for, nbytes});
    d->deferred_bytes = sat_add(d->deferred_bytes, nbytes);
    return;
  }
  emit_send_now(holder, key, nbytes, dest, for_task, out);
}

// Does the accounting for one copy that really leaves: event, lease, incoming figures, total in
// flight and the message. It neither checks the gate nor books the order, so the caller must have
// put the record in pending_ already.
void TransferBook::emit_send_now(const WorkerAddress& holder, const TaskKey& key, std::int64_t nbytes,
                                 const WorkerAddress& dest, const std::optional<TaskKey>& for_task,
                                 WorkerMessages& out) {
  t_.events.emplace(ev::TransferStart{key, holder, dest, nbytes, for_task}, t_.now_event_us);
  t_.own.leases_.insert_or_assign(TransferId{key, dest}, t_.now.now_ns);
  if (SchedWorkerState* d = worker(dest)) {
    d->incoming_bytes = sat_add(d->incoming_bytes, nbytes);
    d->incoming_count += 1;
  }
  t_.own.pending_bytes_ = sat_add(t_.own.pending_bytes_, nbytes);
  if (SchedWorkerState* h = worker(holder)) h->bytes_sent = sat_add(h->bytes_sent, as_u64(nbytes));
  out::send_data(out, holder, {key}, dest);
  ++send_orders_;
}

void TransferBook::drain_outbound(const WorkerAddress& dest, WorkerMessages& out) {
  while (true) {
    // Looked up afresh on each pass, since the previous pass may have changed the figures and the
    // queue.
    SchedWorkerState* d = worker(dest);
    if (d == nullptr || d->outbound.empty()) return;
    // Strictly first in, first out: when the front order does not fit, smaller ones behind it wait
    // too.
    if (gate_closed(*d, d->outbound.front().nbytes)) return;
    // Moved out before the pop, which destroys the queue's own element.
    OutboundEntry e = std::move(d->outbound.front());
    d->outbound.pop_front();
    d->deferred_bytes = sub_floor0(d->deferred_bytes, e.nbytes);
    const TaskState* ts = t_.tasks.get(e.key);
    // The holder was chosen when the order was queued; since then it may have left or lost the
    // value, or the task may have left memory.
    const bool holder_ok = t_.workers.contains(e.holder) && ts != nullptr && ts->state == SchedulerTaskState::Memory &&
                           ts->who_has.contains(e.holder);
    if (holder_ok) {
      emit_send_now(e.holder, e.key, e.nbytes, dest, e.for_task, out);
      continue;
    }
    // Stale: re-route from another registered holder while the data exists.
    const TransferId id{e.key, dest};
    // The old record goes even if no replacement follows, as when no registered holder is left or
    // the destination has the value by now; otherwise an order would stay booked with nothing
    // queued or sent for it.
    t_.own.pending_.erase(id);
    t_.own.leases_.erase(id);
    if (ts != nullptr && ts->state == SchedulerTaskState::Memory && !ts->who_has.contains(dest)) {
      // The new order may land at the back of this same queue. The loop still ends, because the
      // new holder is registered and has the value, so the entry passes the holder check when its
      // turn comes.
      if (auto other = first_registered_holder(t_.workers, *ts))
        issue_or_defer_send(*other, e.key, ts->nbytes, dest, e.for_task, out);
    }
  }
}

// Also tells callers how the order stood: a result above zero means it was still held back, so its
// bytes were never counted as incoming or in flight and must not be taken off there.
std::size_t TransferBook::remove_outbound_entries(SchedWorkerState& dest, const TaskKey& key,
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

void TransferBook::drop_pending_transfer(const TaskKey& key, const WorkerAddress& dest, WorkerMessages& out) {
  // Called for every worker on each release: most find nothing, so look up
  // without building an id.
  const TransferRef id{key, dest};
  auto it = t_.own.pending_.find(id);
  if (it == t_.own.pending_.end()) return;
  const PendingTransfer rec = std::move(it->second);
  t_.own.pending_.erase(it);
  t_.own.leases_.erase(id);
  SchedWorkerState* d = worker(dest);
  if (d == nullptr) return;
  // A held-back order used no room at the gate, so there is nothing to subtract and no reason to
  // drain.
  if (remove_outbound_entries(*d, key, rec.holder) > 0) return;
  // Each copy was counted when it was sent, so all are taken off together: two copies of 100 bytes
  // remove 200 bytes and 2 from the count.
  const std::uint64_t c = std::max<std::uint64_t>(rec.copies, 1);
  const std::int64_t bytes = sat_mul(rec.nbytes, c);
  d->incoming_bytes = sat_sub(d->incoming_bytes, bytes);
  d->incoming_count = sub_floor0(d->incoming_count, c);
  t_.own.pending_bytes_ = sat_sub(t_.own.pending_bytes_, bytes);
  drain_outbound(dest, out);
}

// Retires one copy after a failed send, but only if the order still names `from` as its holder. No
// order at all also gives Taken, with no task, so the caller may issue a new one. The queue is not
// drained here; that is left to the caller.
std::pair<std::optional<TaskKey>, TakeOutcome> TransferBook::take_current_pending_transfer(
    const TaskKey& key, const WorkerAddress& from, const WorkerAddress& to) {
  const TransferRef id{key, to};
  auto it = t_.own.pending_.find(id);
  if (it == t_.own.pending_.end()) return {std::nullopt, TakeOutcome::Taken};
  if (it->second.holder != from) return {std::nullopt, TakeOutcome::OtherHolder};
  SchedWorkerState* d = worker(to);
  if (it->second.copies >= 2) {
    it->second.copies -= 1;
    // The remaining copy gets a fresh lease, so its time counts from now.
    t_.own.leases_.insert_or_assign(TransferId{key, to}, t_.now.now_ns);
    if (d != nullptr) {
      d->incoming_bytes = sat_sub(d->incoming_bytes, it->second.nbytes);
      d->incoming_count = sub_floor0(d->incoming_count, std::uint64_t{1});
    }
    t_.own.pending_bytes_ = sat_sub(t_.own.pending_bytes_, it->second.nbytes);
    return {it->second.for_task, TakeOutcome::StillPending};
  }
  const PendingTransfer rec = std::move(it->second);
  t_.own.pending_.erase(it);
  t_.own.leases_.erase(id);
  // The entry was still queued, so the in-flight figures stay as they are.
  if (d != nullptr && remove_outbound_entries(*d, key, from) > 0) return {rec.for_task, TakeOutcome::Taken};
  if (d != nullptr) {
    d->incoming_bytes = sat_sub(d->incoming_bytes, rec.nbytes);
    d->incoming_count = sub_floor0(d->incoming_count, std::uint64_t{1});
  }
  t_.own.pending_bytes_ = sat_sub(t_.own.pending_bytes_, rec.nbytes);
  return {rec.for_task, TakeOutcome::Taken};
}

std::optional<TaskKey> TransferBook::settle_arrival(const TaskKey& key, const WorkerAddress& dest,
                                                   const WorkerAddress& holder) {
  const TransferRef id{key, dest};
  auto it = t_.own.pending_.find(id);
  // An arrival from a holder the order does not name leaves the order and all figures untouched.
  if (it == t_.own.pending_.end() || it->second.holder != holder) return std::nullopt;
  std::optional<TaskKey> for_task = it->second.for_task;
  // Copied out now, since erasing the order below invalidates the iterator.
  const std::int64_t n = it->second.nbytes;
  if (it->second.copies >= 2) {
    it->second.copies -= 1;
    t_.own.leases_.insert_or_assign(TransferId{key, dest}, t_.now.now_ns);
  } else {
    t_.own.pending_.erase(it);
    t_.own.leases_.erase(id);
  }
  if (SchedWorkerState* d = worker(dest)) {
    d->incoming_bytes = sat_sub(d->incoming_bytes, n);
    d->incoming_count = sub_floor0(d->incoming_count, std::uint64_t{1});
  }
  t_.own.pending_bytes_ = sat_sub(t_.own.pending_bytes_, n);
  return for_task;
}

// Unlike drop_pending_transfer, this removes all copies without draining, so the caller drains the
// destination when `held_back` is false. The total in flight is corrected even when the
// destination is no longer registered.
std::optional<TransferBook::Withdrawn> TransferBook::withdraw(const TransferRef& id, TaskKey* last_for_task) {
  auto it = t_.own.pending_.find(id);
  if (it == t_.own.pending_.end()) return std::nullopt;
  Withdrawn out{std::move(it->second), false};
  t_.own.pending_.erase(it);
  t_.own.leases_.erase(id);
  if (last_for_task != nullptr) *last_for_task = out.order.for_task;
  SchedWorkerState* d = worker(id.dest);
  if (d != nullptr && remove_outbound_entries(*d, id.key, out.order.holder, last_for_task) > 0) {
    out.held_back = true;
    return out;
  }
  const std::uint64_t c = std::max<std::uint64_t>(out.order.copies, 1);
  const std::int64_t bytes = sat_mul(out.order.nbytes, c);
  t_.own.pending_bytes_ = sat_sub(t_.own.pending_bytes_, bytes);
  if (d != nullptr) {
    d->incoming_bytes = sat_sub(d->incoming_bytes, bytes);
    d->incoming_count = sub_floor0(d->incoming_count, c);
  }
  return out;
}

void TransferBook::send_another_copy(const TaskKey& key, const WorkerAddress& holder, std::int64_t nbytes,
                                     const WorkerAddress& dest, WorkerMessages& out) {
  const TransferId id{key, dest};
  auto it = t_.own.pending_.find(id);
  if (it != t_.own.pending_.end()) {
    // The record keeps its holder and task; only the copy count grows. After a second 100-byte
    // send the destination has 200 bytes and 2 transfers incoming, and each arrival or failure
    // takes one copy off.
    it->second.copies += 1;
  } else {
    t_.own.pending_.emplace(id, PendingTransfer{key, holder, nbytes, 1});
  }
  emit_send_now(holder, key, nbytes, dest, std::nullopt, out);
}

// Must follow issue_or_defer_send, which books a fresh record and so loses the earlier count.
void TransferBook::note_failures(const TransferRef& id, std::uint32_t failures) {
  if (auto it = t_.own.pending_.find(id); it != t_.own.pending_.end()) it->second.failures = failures;
}

void TransferBook::forget_destination(const SchedWorkerState& gone) {
  // The worker's own incoming figure covers all that was sent to it, so one subtraction replaces
  // one per order; held-back orders were never part of it.
  t_.own.pending_bytes_ = nonneg(sat_sub(t_.own.pending_bytes_, gone.incoming_bytes));
  std::vector<TransferId> towards;
  for (const auto& [id, order] : t_.own.pending_)
    if (id.dest == gone.address) towards.push_back(id);
  for (const TransferId& id : towards) {
    t_.own.pending_.erase(id);
    t_.own.leases_.erase(id);
  }
  boost::unordered::erase_if(t_.own.leases_, [&](const auto& kv) { return kv.first.dest == gone.address; });
}

void TransferBook::forget_holder(const WorkerAddress& gone, std::vector<Reroute>& reroutes,
                                 std::vector<WorkerAddress>& to_drain) {
  // The ids are copied first because withdraw erases from the map being walked.
  std::vector<TransferId> from;
  for (const auto& [id, order] : t_.own.pending_)
    if (order.holder == gone) from.push_back(id);
  for (const TransferId& id : from) {
    std::optional<Withdrawn> withdrawn = withdraw(TransferRef{id.key, id.dest});
    if (!withdrawn) continue;
    // Only a sent order frees room at the gate. The same destination can be listed more than once.
    if (!withdrawn->held_back && worker(id.dest) != nullptr) to_drain.push_back(id.dest);
    reroutes.push_back(Reroute{id.key, id.dest, withdrawn->order.for_task});
  }
  // withdraw has already removed the queue entries that belonged to the orders above; this sweep
  // takes out entries naming the gone holder that no such order matched.
  for (std::size_t i = 0; i < t_.workers.size(); ++i) {
    SchedWorkerState& o = t_.workers.at(i);
    if (o.outbound.empty()) continue;
    std::int64_t bytes = 0;
    std::erase_if(o.outbound, [&](const OutboundEntry& e) {
      if (!(e.holder == gone)) return false;
      bytes = sat_add(bytes, e.nbytes);
      return true;
    });
    o.deferred_bytes = sub_floor0(o.deferred_bytes, bytes);
  }
}

// The count of send orders made is kept, as it is a running total.
void TransferBook::clear() {
  t_.own.pending_.clear();
  t_.own.leases_.clear();
  t_.own.pending_bytes_ = 0;
}

}  // namespace zelkor::core::scheduler
