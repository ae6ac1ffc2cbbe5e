// Tasks into processing: a task placed where the placement unit chose, with
// its ComputeTask and transfer orders; the root-ish queues with pulling; and
// speculative placement and release of dependents.

#include <algorithm>

#include <boost/container/small_vector.hpp>

#include "core/base/text_forms.hpp"
#include "core/observe/log.hpp"
#include "core/base/arith.hpp"
#include "core/scheduler/outbox.hpp"
#include "core/scheduler/perf.hpp"
#include "core/scheduler/state.hpp"

namespace zelkor::core::scheduler {

namespace {
using S = SchedulerTaskState;
}  // namespace

// Collects the inputs that nobody but ts still needs on completion: ts is their sole waiter, no
// client wants them, and they are in memory with a copy on w. An input with two waiters is left
// out even if the other waiter also runs on w. The deps entries may be null and are then skipped.
void SchedulerState::compute_release_on_complete(const TaskState& ts, const WorkerAddress& w,
                                                 std::span<const TaskState* const> deps,
                                                 std::vector<TaskKey>& out) const {
  for (std::size_t i = 0; i < deps.size(); ++i) {
    const TaskState* dep = deps[i];
    if (dep == nullptr || dep->waiters.size() != 1 || !dep->waiters.contains(&ts)) continue;
    if (!dep->who_wants.empty() || dep->state != S::Memory || !dep->who_has.contains(w)) continue;
    // Most inputs of a reduction go at once: room for all of them.
    if (out.empty()) out.reserve(deps.size() - i);
    out.push_back(dep->key);
  }
}

// Adds the order to run ts to w's message list. It reads the task's record as it stands, so the
// caller sets the state and estimates first.
void SchedulerState::append_compute_task(const TaskState& ts, const WorkerAddress& w,
                                         std::span<const TaskState* const> deps, WorkerMessages& wmsgs) {
  // Filled where it stands in the worker's list.
  auto& msg = out::new_to_worker<core::to_worker::ComputeTask>(wmsgs, w);
  msg.key = ts.key;
  msg.priority = ts.priority_or_zero();
  if (ts.run_spec) msg.run_spec = *ts.run_spec;
  msg.trace_ctx = ts.trace_ctx;
  msg.run = ts.run;
  // A task without inputs (most roots) has neither list to fill.
  if (!ts.dependencies.empty()) {
    msg.dependencies = dependency_keys(ts);
    msg.dependency_runs = dependency_runs(ts);
    compute_release_on_complete(ts, w, deps, msg.release_on_complete);
  }
  shared->compute_requests_issued.fetch_add(1, std::memory_order_relaxed);
}

// Moves a waiting or queued task towards a worker. The outcome is one of three: it stays where it
// is, it joins the queue, or place_task takes over with a chosen worker. A valid pin wins over the
// placement unit's choice.
void SchedulerState::waiting_to_processing(TaskState& ts, WorkerMessages& wmsgs) {
  const S entry = ts.state;
  if (entry == S::Waiting && !ts.waiting_on.empty()) return;
  const bool rootish = Placement::is_rootish(ts);
  // Only tasks coming from Waiting face this gate. A task pulled from the queue has already been
  // granted a slot and would otherwise go straight back. Without workers the gate is skipped too,
  // and the task keeps its state because no worker can be chosen.
  if (entry == S::Waiting && !workers.empty() && rootish &&
      !placement_.rootish_gate_open(ts, Placement::Change{applying_pass_, changes_started_})) {
    set_task_state(ts, S::Queued);
    push_queued(ts);
    return;
  }
  std::optional<WorkerAddress> chosen;
  SchedWorkerState* pinned_ws = nullptr;
  if (ts.pinned_to) {
    // The pin is used up here whether or not it is honoured, so a later placement cannot follow an
    // outdated one.
    WorkerAddress pinned = std::move(*ts.pinned_to);
    ts.pinned_to.reset();
    const bool allowed = !ts.worker_restrictions ||
                         std::find(ts.worker_restrictions->begin(), ts.worker_restrictions->end(), pinned) !=
                             ts.worker_restrictions->end();
    SchedWorkerState* pw = worker(pinned);
    // A pin may outlive its worker's registration or conflict with the restrictions; then the
    // placement unit decides as for an unpinned task.
    if (pw != nullptr && pw->nthreads > 0 && allowed) {
      chosen = std::move(pinned);
      pinned_ws = pw;
    }
  }
  const DepRecords deps = dep_records(ts);
  if (!chosen && !workers.empty()) chosen = placement_.decide_worker(ts, deps);
  if (!chosen) {
    // pull_for_worker withdrew the task from its queue before recommending it, so it must go back
    // in or it would be Queued without an entry. If it is still in, the push does nothing.
    if (entry == S::Queued) push_queued(ts);
    return;
  }
  place_task(ts, *chosen, pinned_ws, entry, deps, wmsgs);
}

// Sorts the inputs into those to fetch, those still computing and those that cannot be delivered,
// then decides. An undeliverable input sends the task back to Waiting, a closed transfer gate
// sends it to the queue, and otherwise it starts on w. Both refusals come before any load is
// booked on the worker, so nothing has to be undone.
void SchedulerState::place_task(TaskState& ts, const WorkerAddress& w, SchedWorkerState* known,
                                SchedulerTaskState entry, std::span<const TaskState* const> deps,
                                WorkerMessages& wmsgs) {
  const TaskKey& key = ts.key;
  // A task takes few inputs from elsewhere: no allocation for them.
  boost::container::small_vector<InputOrder, 4> orders;
  boost::container::small_vector<TaskState*, 4> computing;
  std::vector<TaskState*> undeliverable;
  // deps[i] is the looked-up record of ts.dependencies[i] and may be null. The link itself is kept
  // for the lists, since it still carries the key when the lookup gave nothing.
  for (std::size_t i = 0; i < deps.size(); ++i) {
    TaskState* link = ts.dependencies[i];
    const TaskState* dep = deps[i];
    if (dep == nullptr) {
      undeliverable.push_back(link);
    } else if (dep->state == S::Processing) {
      computing.push_back(link);
    } else if (dep->state == S::Memory) {
      // No order is needed when w holds the input or a transfer to w is already pending; a second
      // one would repeat it.
      if (dep->who_has.empty() || dep->who_has.contains(w) || transfers.pending().contains(TransferRef{dep->key, w}))
        continue;
      orders.push_back(InputOrder{dep->who_has.first_member(), &dep->key, dep->nbytes});
    } else {
      undeliverable.push_back(link);
    }
  }
  if (!undeliverable.empty()) {
    std::vector<TaskKey> names;
    for (const TaskState* d : undeliverable) names.push_back(d->key);
    ZLOG_WARN("scheduling", "refusing to place {} on {} with undeliverable deps {}; holding in Waiting", key.view(),
              w.view(), list_form(names));
    // Putting the inputs back into waiting_on keeps waiting_to_processing from placing the task
    // again while they are outstanding. A placeholder gets no waiter entry.
    for (TaskState* d : undeliverable) {
      ts.waiting_on.insert(d);
      if (!d->placeholder) d->waiters.insert(&ts);
    }
    // Withdrawn while still Queued, so that no queue entry remains for a task that is now Waiting.
    if (entry == S::Queued) discard_queued(ts);
    set_task_state(ts, S::Waiting);
    return;
  }
  SchedWorkerState* ws = known != nullptr ? known : worker(w);
  // Only the first order's size is put to the gate, not the sum of them. A task without inputs to
  // fetch passes regardless.
  if (!orders.empty() && ws != nullptr && transfer_gate_closed(*ws, orders.front().nbytes)) {
    if (entry != S::Queued) set_task_state(ts, S::Queued);
    push_queued(ts);
    return;
  }
  if (ts.dependencies.empty()) {
    log_event(ev::Placed{key, w, false, 0, 0, 0});
  } else {
    std::uint64_t local = 0;
    std::int64_t local_bytes = 0;
    for (const TaskState* dep : deps) {
      if (dep != nullptr && dep->who_has.contains(w)) {
        ++local;
        local_bytes = sat_add(local_bytes, dep->nbytes);
      }
    }
    log_event(ev::Placed{key, w, true, local, ts.dependencies.size(), local_bytes});
  }
  ZLOG_DEBUG("scheduling", "{} → {}", key.view(), w.view());
  start_processing(ts, w, ws, false, orders, deps, wmsgs);
  // Inputs still being computed got no transfer order above, so w is noted on their records as a
  // place to deliver to.
  for (TaskState* dep : computing) dep->deliver_to.insert(w);
  maybe_speculate_dependent(key, w, wmsgs, &ts);
}

// Commits ts to w: state, estimates and the worker's load first, then the messages, with the
// compute order added ahead of the data requests and transfers. Normal and speculative placement
// both end here, so the load figures are booked in one way. A null ws skips the booking but not
// the messages.
void SchedulerState::start_processing(TaskState& ts, const WorkerAddress& w, SchedWorkerState* ws, bool speculative,
                                      std::span<const InputOrder> orders, std::span<const TaskState* const> deps,
                                      WorkerMessages& wmsgs) {
  const TaskKey& key = ts.key;
  set_task_state(ts, S::Processing);
  ts.processing_on = w;
  // A negative average means there is no measurement yet, as does a prefix id beyond the table;
  // both give an expected duration of 0.1. A measured average of 0 is kept as 0.
  const double avg = ts.prefix < prefixes.size() ? prefixes[ts.prefix].duration_average : -1.0;
  ts.expected_duration = avg < 0 ? 0.1 : avg;
  ts.expected_nbytes = placement_.expected_nbytes_of(ts.prefix);
  if (ws != nullptr) {
    ws->processing.insert(key);
    // A speculative task waits on its input computed on w: not runnable yet.
    if (speculative) ws->processing_unrunnable += 1;
    ws->occupancy += ts.expected_duration;
    total_occupancy += ts.expected_duration;
    ws->expected_output_bytes = sat_add(ws->expected_output_bytes, ts.expected_nbytes);
    // Comes after the processing set and the unrunnable count have changed, so the worker is
    // judged by its new load.
    update_free_thread(*ws);
  }
  append_compute_task(ts, w, deps, wmsgs);
  ts.desires_result.for_each([&](const ClientId& c) {
    // A client with a request already pending for this key, on whichever worker, is not given a
    // second one.
    if (ts.pending_data_requests.get(c) != nullptr) return;
    if (speculative) {
      ZLOG_INFO("client", "Preemptive GetData (speculative) for key {} -> worker {} on behalf of client {}",
                key.view(), w.view(), c.view());
    } else {
      ZLOG_INFO("client", "Preemptive GetData for key {} -> worker {} on behalf of client {} (task just assigned)",
                key.view(), w.view(), c.view());
    }
    ts.pending_data_requests.insert(c, w);
    out::get_data(wmsgs, w, key, c);
  });
  for (const InputOrder& o : orders) issue_or_defer_send(*o.source, *o.key, o.nbytes, w, key, wmsgs);
}

// ---- root-ish queues

void SchedulerState::push_queued(TaskState& ts) {
  // Makes pushing idempotent: a second push would count the task twice and leave two entries for
  // it.
  if (is_queued(ts)) return;
  // A fresh stamp goes into both the record and the entry, so an entry left from an earlier stay
  // in the queue no longer matches the record.
  ts.queue_stamp = ++queue_stamps_;
  ++queued.count_;
  prefix_queues[ts.prefix].push(&ts, ts.priority_or_zero(), ts.queue_stamp);
}

void SchedulerState::discard_queued(const TaskKey& key) {
  if (TaskState* ts = task(key)) discard_queued(*ts);
}

void SchedulerState::discard_queued(TaskState& ts) {
  if (!is_queued(ts)) return;
  auto qit = prefix_queues.find(ts.prefix);
  // With no queue for the prefix there is no entry to withdraw; only the record's mark and the
  // total are put right.
  if (qit == prefix_queues.end()) {
    ts.queue_stamp = 0;
    --queued.count_;
    return;
  }
  discard_queued(ts, qit->second);
}

// Withdraws without searching for the entry: the stamp is cleared and the queue is told that one
// entry is dead. When that leaves the queue empty it is erased, so the caller must not use its
// reference afterwards.
void SchedulerState::discard_queued(TaskState& ts, PrefixQueue& queue) {
  if (!is_queued(ts)) return;
  ts.queue_stamp = 0;
  --queued.count_;
  queue.withdrawn();
  if (queue.empty()) prefix_queues.erase(ts.prefix);
}

// One worker that is processing something or is not paused makes this false. With no workers at
// all it is true, so pull_force_for looks up its worker first.
bool SchedulerState::all_workers_paused_and_idle() const {
  for (std::size_t i = 0; i < workers.size(); ++i) {
    const SchedWorkerState& o = workers.at(i);
    if (!o.processing.empty() || !o.paused()) return false;
  }
  return true;
}

bool SchedulerState::pull_force_for(const WorkerAddress& w) const {
  const SchedWorkerState* ws = worker(w);
  return ws != nullptr && ws->paused() && all_workers_paused_and_idle();
}

// Collects the pulled tasks as recommendations and then runs them as transitions, so placement
// starts only after the queues have been read.
void SchedulerState::fill_freed_slots(const WorkerAddress& w, MessageMaps& maps, bool may_force) {
  if (queued.empty()) return;
  Recommendations pulled = reused_recommendations();
  fill_freed_slots(w, pulled, may_force);
  transitions_if_any(std::move(pulled), maps);
}

// Takes queued tasks for w, at most as many as it has usable threads. Each round compares the head
// of every prefix queue that is not full and takes the one with the lowest priority value. Tasks
// are only recommended here; the transition to Processing places them later.
void SchedulerState::pull_for_worker(const WorkerAddress& w, bool force, Recommendations& recs) {
  SchedWorkerState* ws = worker(w);
  // A worker without threads pulls nothing: it could never start the task.
  if (ws == nullptr || ws->usable_threads() == 0) return;
  const std::uint64_t limit = ws->usable_threads();
  std::uint64_t taken = 0;
  // Called after every batch of completions and usually over one or two
  // prefixes: small inline lists, no allocation.
  // Per prefix: its root-ish slots free on w, and the tasks taken from it.
  // Nothing the loop does changes w's load or the prefix's figures, so the
  // slots are worked out once, when the prefix first has a task to give.
  struct FromPrefix {
    std::uint32_t prefix;
    std::uint64_t free;
    std::uint64_t taken;
  };
  boost::container::small_vector<FromPrefix, 4> taken_from;
  boost::container::small_vector<std::uint32_t, 4> full;
  boost::container::small_vector<std::uint32_t, 4> snapshot;
  boost::container::small_vector<std::uint32_t, 4> emptied;
  auto is_full = [&](std::uint32_t pid) { return std::find(full.begin(), full.end(), pid) != full.end(); };
  auto from_prefix_of = [&](std::uint32_t pid) -> FromPrefix& {
    for (FromPrefix& f : taken_from)
      if (f.prefix == pid) return f;
    // The slot count is rounded up and the runnable tasks on w are subtracted, never going below
    // zero. Slots of 2.4 become 3; with 5 tasks processing, 2 of them unrunnable, 3 are in use and
    // none is free.
    std::uint64_t cap = ceil_to_u64(placement_.rootish_slots(*ws, placement_.slot_multiplier(pid)));
    const std::uint64_t nproc = ws->processing.size();
    // A worker with nothing runnable gets at least one slot, even if its slots round to 0, so it
    // cannot sit idle beside a filled queue. A paused worker gets this only when forced.
    if (nproc <= ws->processing_unrunnable && (force || !ws->paused())) cap = std::max<std::uint64_t>(cap, 1);
    return taken_from.emplace_back(FromPrefix{pid, sub_floor0(cap, sub_floor0(nproc, ws->processing_unrunnable)), 0});
  };
  while (taken < limit) {
    snapshot.clear();
    // The prefix ids are copied because discard_queued may erase a queue during the scan, which
    // would break a loop over the map itself.
    for (const auto& [pid, _] : prefix_queues) snapshot.push_back(pid);
    emptied.clear();
    std::optional<std::pair<TaskState*, TaskPriority>> best;
    std::uint32_t best_prefix = 0;
    PrefixQueue* best_queue = nullptr;
    for (std::uint32_t pid : snapshot) {
      if (is_full(pid)) continue;
      auto qit = prefix_queues.find(pid);
      if (qit == prefix_queues.end()) continue;
      const PrefixQueue::Entry* head = qit->second.front();
      if (head == nullptr) {
        emptied.push_back(pid);
        continue;
      }
      TaskState* ts = head->task;
      if (ts->state != S::Queued) {
        // The head left Queued by another path. This call may erase its queue, so neither qit nor
        // head is touched after it.
        discard_queued(*ts);
        continue;
      }
      const TaskPriority p = ts->priority_or_zero();
      // The strict comparison gives a tie to the prefix scanned first.
      if (!best || p < best->second) {
        best = std::make_pair(ts, p);
        best_prefix = pid;
        best_queue = &qit->second;
      }
    }
    for (std::uint32_t pid : emptied) {
      auto qit = prefix_queues.find(pid);
      if (qit != prefix_queues.end() && qit->second.empty()) prefix_queues.erase(qit);
    }
    if (!best) break;
    // Records stay put and nothing was released since the heads were read;
    // erasing the emptied queues moved no other.
    TaskState* ts = best->first;
    const TaskKey& key = ts->key;
    // May erase the queue behind best_queue, which is why the full case below goes through
    // push_queued instead of that pointer.
    discard_queued(*ts, *best_queue);
    if (recs.contains(key)) continue;
    // No longer root-ish, so it is recommended without a pin and the placement unit may choose a
    // worker other than w. It still counts towards the limit.
    if (!Placement::is_rootish(*ts)) {
      recs.set(*ts, S::Processing);
      ++taken;
      continue;
    }
    FromPrefix& from_prefix = from_prefix_of(best_prefix);
    if (from_prefix.taken < from_prefix.free) {
      ++from_prefix.taken;
      // The pin carries the choice of w to waiting_to_processing, which would otherwise ask the
      // placement unit again.
      ts->pinned_to = w;
      recs.set(*ts, S::Processing);
      ++taken;
    } else {
      // The prefix has no slot left on w: its task returns to the queue under a new stamp, and
      // later rounds skip the prefix. The loop still ends, since such a round takes one more
      // prefix out of the scan.
      full.push_back(best_prefix);
      push_queued(*ts);
    }
  }
}

// ---- speculation

void SchedulerState::maybe_speculate_dependent(const TaskKey& key, const WorkerAddress& w, WorkerMessages& wmsgs,
                                               const TaskState* record) {
  auto& perf = scheduler_perf();
  relaxed_add(perf.speculate_calls, 1);
  if (speculate_depth == 0) return;
  // Most finished tasks have no dependent to offer: skip the worker checks.
  if (record != nullptr && record->dependents.empty()) return;
  // The record whose dependents are offered: no change here frees it.
  const TaskState* current = record != nullptr ? record : task(key);
  // Each level places one dependent on w and then offers that task's dependents. With a depth of
  // 2, finishing or placing a can start b and then c, which needs b. The worker checks are
  // repeated because every start adds to w's load.
  for (std::uint64_t level = 0; level < speculate_depth; ++level) {
    // If some workers have free threads, w must be one of them. If none has, w is still accepted.
    if (!free_thread_workers.empty() && !free_thread_workers.contains(w)) return;
    SchedWorkerState* ws = worker(w);
    // A missing or zero memory limit turns this check off.
    if (ws != nullptr && ws->memory_limit.value_or(0) > 0 &&
        Placement::projected_memory(*ws) > fraction_of(tuning.spill_fraction, *ws->memory_limit))
      return;
    const TaskState* c = current;
    const std::size_t ndependents = c == nullptr ? 0 : c->dependents.size();
    if (ndependents >= tuning.speculate_dependent_limit) return;
    if (c == nullptr) return;
    relaxed_add(perf.speculate_dependents_scanned, ndependents);
    std::vector<std::pair<TaskPriority, TaskState*>> cands;
    c->dependents.for_each([&](TaskState* d) {
      // The dependent must lack nothing but c; with a second unfinished input it could be stuck on
      // w.
      if (d->state != S::Waiting || d->waiting_on.size() != 1 || !d->waiting_on.contains(c)) return;
      // Its other inputs must be on w or be computing there, so that being started early does not
      // depend on another worker's progress.
      for (const TaskState* x : d->dependencies) {
        if (x == c) continue;
        const TaskState* xs = known(x);
        if (xs == nullptr) return;
        const bool held = xs->who_has.contains(w);
        const bool computing_here = xs->state == S::Processing && xs->processing_on && *xs->processing_on == w;
        if (!held && !computing_here) return;
      }
      if (d->worker_restrictions &&
          std::find(d->worker_restrictions->begin(), d->worker_restrictions->end(), w) == d->worker_restrictions->end())
        return;
      cands.emplace_back(d->priority.value_or(kNoPriority), d);
    });
    if (cands.empty()) return;
    // The first candidate of lowest priority: what the front of a stable sort
    // would be, without sorting (or the sort's scratch allocation).
    TaskState& d =
        *std::min_element(cands.begin(), cands.end(), [](const auto& a, const auto& b) { return a.first < b.first; })
             ->second;
    relaxed_add(perf.speculative_placements, 1);
    const DepRecords deps = dep_records(d);
    boost::container::small_vector<InputOrder, 4> orders;
    for (std::size_t i = 0; i < deps.size(); ++i) {
      const TaskState* xs = deps[i];
      // c is left out because its result is produced on w itself.
      if (d.dependencies[i] == c || xs == nullptr || xs->state != S::Memory || xs->who_has.empty()) continue;
      if (xs->who_has.contains(w) || transfers.pending().contains(TransferRef{xs->key, w})) continue;
      orders.push_back(InputOrder{xs->who_has.first_member(), &xs->key, xs->nbytes});
    }
    // A refusal by the gate ends the chain: a dependent placed after the
    // refused one would wait on an input nobody brings to w.
    if (!orders.empty() && ws != nullptr && transfer_gate_closed(*ws, orders.front().nbytes)) return;
    start_processing(d, w, ws, true, orders, deps, wmsgs);
    // d is now processing on w, so the next level may count it as an input computed there.
    current = &d;
  }
}

// Handles w having given up its copy of key. The copy is struck from the books, transfers out of w
// are withdrawn, and then either the task is released, if that was the last copy, or clients are
// pointed to another holder. A report about a copy that is not on record changes nothing.
void SchedulerState::process_speculative_release(const TaskKey& key, const WorkerAddress& w, Recommendations& recs,
                                                 ClientMessages& cmsgs, WorkerMessages& wmsgs) {
  TaskState* tp = task(key);
  if (tp == nullptr || !tp->who_has.contains(w)) return;
  TaskState& ts = *tp;
  // Removed first, so that the last-copy test and the search for another holder below see only the
  // remaining copies.
  ts.who_has.remove(w);
  std::vector<ClientId> redirected;
  ts.pending_data_requests.for_each([&](const ClientId& c, const WorkerAddress& target) {
    if (target == w) redirected.push_back(c);
  });
  // Removal waits until the iteration is over, since it changes the collection being walked.
  for (const ClientId& c : redirected) ts.pending_data_requests.remove(c);
  const bool last_copy = ts.who_has.empty() && ts.state == S::Memory;
  std::optional<WorkerAddress> other;
  if (!ts.who_has.empty()) other = ts.who_has.first();
  if (SchedWorkerState* ws = worker(w)) {
    ws->has_what.erase(key);
    ws->managed_bytes = sub_floor0(ws->managed_bytes, ts.nbytes);
  }
  // Gathered before any withdrawal, because withdrawing changes the pending transfers this loop
  // walks.
  std::vector<std::pair<TaskKey, WorkerAddress>> from_w;
  for (const auto& [id, rec] : transfers.pending())
    if (id.key == key && rec.holder == w) from_w.emplace_back(id.key, id.dest);
  std::vector<WorkerAddress> to_drain;
  for (const auto& [k, dest] : from_w) {
    TaskKey last_for;
    const std::optional<TransferBook::Withdrawn> withdrawn = book_.withdraw(TransferRef{k, dest}, &last_for);
    if (!withdrawn) continue;
    // A transfer that was held back is ordered anew from another holder, if there is one and the
    // destination still lacks the data. Otherwise the destination is only noted for draining.
    if (withdrawn->held_back) {
      if (ts.state == S::Memory && !ts.who_has.contains(dest)) {
        if (auto holder = first_registered_holder(ts)) issue_or_defer_send(*holder, key, ts.nbytes, dest, last_for, wmsgs);
      }
      continue;
    }
    if (worker(dest) != nullptr) to_drain.push_back(dest);
  }
  log_event(ev::DataFreed{key, w});
  if (last_copy) {
    ZLOG_INFO("zelkor_core::scheduler::transitions", "Task {} speculatively released its last replica, will recompute",
              key.view());
    transition_into(key, S::Released, recs, cmsgs, wmsgs);
  } else {
    ts.dependents.for_each([&](TaskState* d) {
      // These tasks were placed counting on the copy w has just dropped, so they are recommended
      // for release even though the data exists elsewhere.
      if (d->state == S::Processing && d->processing_on && *d->processing_on == w) recs.set(*d, S::Released);
    });
    if (other) {
      for (const ClientId& c : redirected) {
        ts.pending_data_requests.insert(c, *other);
        out::get_data(wmsgs, *other, key, c);
      }
    }
  }
  // Drained last, once the task's state and holders are settled, so that the sends it starts do
  // not rest on the copy just given up.
  for (const WorkerAddress& dest : to_drain) drain_outbound(dest, wmsgs);
  ZLOG_DEBUG("scheduling", "Speculative release: {} freed from {}", key.view(), w.view());
}

}  // namespace zelkor::core::scheduler
