// One handler per supported state change, and the shared steps they are
// built from. Handlers write states only through set_task_state and make
// further changes by recommending them.

#include <algorithm>

#include "core/observe/log.hpp"
#include "core/base/arith.hpp"
#include "core/scheduler/outbox.hpp"
#include "core/scheduler/state.hpp"

namespace zelkor::core::scheduler {

namespace {
using S = SchedulerTaskState;

// Carries out the state changes of tasks, keeping the task, its inputs, its dependents, the worker
// figures and the outgoing messages in step. A handler changes the records it owns, then names
// follow-up changes in the recommendations, so one change spreads through the graph step by step.
// Order matters throughout: links and worker assignments are read before they are cleared, and the
// state is often set before inputs are detached, because detaching looks at it. A task counts as
// unneeded when no client wants or asks for it and no task waits for it; such tasks are released,
// and their records are forgotten once nothing depends on them.
bool unneeded(const TaskState& ts) {
  return ts.who_wants.empty() && ts.desires_result.empty() && ts.waiters.empty();
}
// Being unneeded is not enough: a task already released or erred must not be recommended for
// release again.
bool releasable(const TaskState& ts) {
  return unneeded(ts) &&
         (ts.state == S::Waiting || ts.state == S::Queued || ts.state == S::Processing || ts.state == S::Memory);
}
}  // namespace

// Takes back what the task added to its worker's load. `had_waiting` must be read before
// waiting_on is cleared, since only a task with missing inputs was counted as unrunnable. Returns
// null, with no figure changed, when the worker is not registered.
SchedWorkerState* SchedulerState::leave_processing(TaskState& ts, const WorkerAddress& w, bool had_waiting) {
  SchedWorkerState* ws = worker(w);
  if (ws == nullptr) return nullptr;
  ws->processing.erase(ts.key);
  if (had_waiting) ws->processing_unrunnable = sub_floor0(ws->processing_unrunnable, std::uint64_t{1});
  // Repeated floating-point subtraction can end just below zero: 0.3 less 0.1 three times gives
  // about -3e-17, hence the floor.
  ws->occupancy = std::max(ws->occupancy - ts.expected_duration, 0.0);
  total_occupancy = std::max(total_occupancy - ts.expected_duration, 0.0);
  ws->expected_output_bytes = sub_floor0(ws->expected_output_bytes, ts.expected_nbytes);
  update_free_thread(*ws);
  return ws;
}

// Besides sending the cancel, counts one thread of the worker as still held, because the task may
// go on running for a while. Cancellations are counted per key, as the same key can be cancelled
// there more than once.
void SchedulerState::cancel_compute_on(const WorkerAddress& w, const TaskKey& key, WorkerMessages& wmsgs) {
  out::cancel_compute(wmsgs, w, key);
  SchedWorkerState* ws = worker(w);
  if (ws == nullptr) return;
  ++ws->cancelled_running[key];
  ++ws->held_threads;
  update_free_thread(*ws);
}

// Cancels both kinds of delivery to the worker: transfers already ordered, and those promised for
// when an input has been computed, which deliver_to lists.
void SchedulerState::stop_inputs_to(const TaskLinks& inputs, const WorkerAddress& w, WorkerMessages& wmsgs) {
  inputs.for_each([&](TaskState* in) {
    drop_pending_transfer(in->key, w, wmsgs);
    if (known(in) != nullptr) in->deliver_to.remove(w);
  });
}

// Works out which inputs are missing and starts those that can be started. With A in memory and B
// released, the task waits on B alone and B is recommended for waiting; when B reaches memory,
// notify_dependents_and_clients moves this task on.
void SchedulerState::released_to_waiting(TaskState& ts, const TaskKey& key, Recommendations& recs) {
  TaskLinks waiting;
  for (TaskState* dep : ts.dependencies) {
    if (dep->placeholder) {
      ZLOG_WARN("scheduling", "Dependency {} not found in task map for task {}", dep->key.view(), key.view());
      waiting.insert(dep);
    } else if (dep->state != S::Memory) {
      waiting.insert(dep);
    }
  }
  set_task_state(ts, S::Waiting);
  // Read before the set is moved into the task.
  const bool nothing_missing = waiting.empty();
  ts.waiting_on = std::move(waiting);
  // A placeholder learns its waiters when its key is submitted.
  for (TaskState* dep : ts.dependencies)
    if (!dep->placeholder) dep->waiters.insert(&ts);
  // One failed input settles the matter, so this comes before any released input is started for
  // nothing. An exception the task already has is kept.
  for (const TaskState* dep : ts.dependencies) {
    if (!dep->placeholder && dep->state == S::Erred) {
      if (!ts.exception) {
        ts.exception = dep->exception;
        ts.traceback = dep->traceback;
      }
      log_event(ev::DepsErred{key, dep->key});
      recs.set(ts, S::Erred);
      return;
    }
  }
  for (TaskState* dep : ts.dependencies) {
    if (!dep->placeholder && dep->state == S::Released) recs.set(*dep, S::Waiting);
  }
  // All inputs are in memory, so no later arrival would trigger the next step; it has to be
  // recommended here.
  if (nothing_missing) recs.set(ts, S::Processing);
}

void SchedulerState::released_to_erred(const TaskKey& key, Recommendations& recs, ClientMessages& cmsgs) {
  set_task_state(key, S::Erred);
  propagate_error(key, recs, cmsgs);
}

void SchedulerState::waiting_to_memory(TaskState& ts, const TaskKey& key, Recommendations& recs,
                                       ClientMessages& cmsgs, WorkerMessages& wmsgs) {
  set_task_state(ts, S::Memory);
  // No worker computed the value here, so holders come from the stray copies, and they must be
  // known before dependents are told.
  adopt_stray_copies(ts);
  notify_dependents_and_clients(ts, key, recs, cmsgs, wmsgs);
}

void SchedulerState::waiting_to_erred(const TaskKey& key, Recommendations& recs, ClientMessages& cmsgs) {
  // Set before detaching: an erred task lets its inputs go even if clients still want it.
  set_task_state(key, S::Erred);
  detach_from_dependencies(key, recs);
  propagate_error(key, recs, cmsgs);
}

void SchedulerState::queued_to_released(const TaskKey& key, Recommendations& recs) {
  discard_queued(key);
  detach_from_dependencies(key, recs);
  set_task_state(key, S::Released);
}

void SchedulerState::queued_to_erred(const TaskKey& key, Recommendations& recs, ClientMessages& cmsgs) {
  discard_queued(key);
  set_task_state(key, S::Erred);
  detach_from_dependencies(key, recs);
  propagate_error(key, recs, cmsgs);
}

// Records the value as held by the worker that computed it, sends it to the workers promised a
// copy, wakes the dependents and lets go of inputs nobody else needs.
void SchedulerState::processing_to_memory(TaskState& ts, const TaskKey& key, Recommendations& recs,
                                          ClientMessages& cmsgs, WorkerMessages& wmsgs) {
  std::vector<WorkerAddress> deliver = ts.deliver_to.take();
  std::optional<WorkerAddress> w = std::exchange(ts.processing_on, std::nullopt);
  // Entered before stray copies are adopted, so a stray entry for the same worker is skipped there
  // and its bytes are counted once, below.
  if (w) ts.who_has.insert(*w);
  set_task_state(ts, S::Memory);
  adopt_stray_copies(ts);
  // Saved for leave_processing, since waiting_on is emptied before that call.
  const bool had_waiting = !ts.waiting_on.empty();
  if (w && had_waiting) {
    // The value was computed by an earlier assignment on the same worker:
    // inputs still on their way there are no longer needed.
    stop_inputs_to(ts.waiting_on, *w, wmsgs);
  }
  ts.waiting_on.clear();
  if (w) {
    if (SchedWorkerState* ws = leave_processing(ts, *w, had_waiting)) {
      ws->has_what.insert(key);
      ws->managed_bytes = sat_add(ws->managed_bytes, ts.nbytes);
      // A task with a run spec was computed by the worker; one without had its value handed to it.
      if (ts.run_spec) {
        ws->bytes_produced = sat_add(ws->bytes_produced, as_u64(ts.nbytes));
      } else {
        ws->bytes_received = sat_add(ws->bytes_received, as_u64(ts.nbytes));
      }
    }
    for (const WorkerAddress& d : deliver) issue_or_defer_send(*w, key, ts.nbytes, d, std::nullopt, wmsgs);
  }
  notify_dependents_and_clients(ts, key, recs, cmsgs, wmsgs);
  for (TaskState* dep : ts.dependencies) {
    if (dep->placeholder) continue;
    dep->waiters.remove(&ts);
    if (releasable(*dep)) recs.set(*dep, S::Released);
  }
  // Comes last, as the notifications above decide whether anything still waits for the value.
  if (unneeded(ts)) recs.set(ts, S::Released);
}

void SchedulerState::processing_to_erred(const TaskKey& key, Recommendations& recs, ClientMessages& cmsgs,
                                         WorkerMessages& wmsgs) {
  TaskState* tp = task(key);
  if (tp == nullptr) return;
  TaskState& ts = *tp;
  std::optional<WorkerAddress> w = std::exchange(ts.processing_on, std::nullopt);
  // Read before detach_from_dependencies clears waiting_on.
  const bool had_waiting = !ts.waiting_on.empty();
  set_task_state(key, S::Erred);
  detach_from_dependencies(key, recs);
  if (!w) {
    propagate_error(key, recs, cmsgs);
    return;
  }
  leave_processing(ts, *w, had_waiting);
  // An erred task runs no more (its worker reported the error, or is gone):
  // its thread is not held.
  out::cancel_compute(wmsgs, *w, key);
  propagate_error(key, recs, cmsgs);
}

void SchedulerState::processing_to_released(const TaskKey& key, Recommendations& recs, WorkerMessages& wmsgs) {
  TaskState* tp = task(key);
  if (tp == nullptr) return;
  TaskState& ts = *tp;
  // Dependents can be assigned to a worker while this value is still being computed. They count on
  // it, so they are released as well.
  ts.dependents.for_each([&](TaskState* dep) {
    if (dep->state == S::Processing && dep->waiting_on.contains(&ts)) recs.set(*dep, S::Released);
  });
  ts.pending_data_requests.clear();
  std::optional<WorkerAddress> w = std::exchange(ts.processing_on, std::nullopt);
  if (w) {
    const bool had_waiting = !ts.waiting_on.empty();
    // Uses waiting_on, so it must run before the detach below empties it.
    stop_inputs_to(ts.waiting_on, *w, wmsgs);
    detach_from_dependencies(key, recs);
    set_task_state(key, S::Released);
    leave_processing(ts, *w, had_waiting);
    cancel_compute_on(*w, key, wmsgs);
  } else {
    detach_from_dependencies(key, recs);
    set_task_state(key, S::Released);
  }
  // Released is only a stop on the way when someone still needs the value: the next step computes
  // it again.
  if (!unneeded(ts)) recs[key] = S::Waiting;
}

// Frees all copies, cancels the transfers of the value and sends dependents back to a state in
// which they can wait for it again.
void SchedulerState::memory_to_released(TaskState& ts, const TaskKey& key, Recommendations& recs,
                                        WorkerMessages& wmsgs) {
  SmallSet holders = std::move(ts.who_has);
  // A moved-from set has no promised content, so it is emptied explicitly.
  ts.who_has.clear();
  set_task_state(ts, S::Released);
  holders.for_each([&](const WorkerAddress& h) {
    if (SchedWorkerState* ws = worker(h)) {
      ws->has_what.erase(key);
      ws->managed_bytes = sub_floor0(ws->managed_bytes, ts.nbytes);
    }
  });
  holders.for_each([&](const WorkerAddress& h) {
    log_event(ev::DataFreed{key, h});
    out::free_keys(wmsgs, h, key);
  });
  // Any worker may be a destination of this key, so each is tried; with no orders at all the loop
  // is skipped.
  if (!transfers.pending().empty()) {
    for (std::size_t i = 0; i < workers.size(); ++i) drop_pending_transfer(key, workers.key_at(i), wmsgs);
  }
  ts.dependents.for_each([&](TaskState* dep) {
    switch (dep->state) {
      case S::Waiting:
        // The value was there when this dependent last looked, so it must be added again as
        // missing; otherwise the dependent could run without it.
        dep->waiting_on.insert(&ts);
        recs.set(*dep, S::Waiting);
        break;
      case S::Queued: recs.set(*dep, S::Waiting); break;
      case S::Processing: recs.set(*dep, S::Released); break;
      default: break;
    }
  });
  // The record stays while dependents name it, even if nobody needs the value now. After
  // forget_task the record is gone and must not be touched.
  if (unneeded(ts)) {
    if (ts.dependents.empty()) forget_task(ts, recs, wmsgs);
  } else {
    recs[key] = S::Waiting;
  }
}

// The copies are of no use once the key has failed, so each holder is told to free its own and its
// managed bytes go down to match. Clients and waiting tasks hear of the error last.
void SchedulerState::memory_to_erred(const TaskKey& key, Recommendations& recs, ClientMessages& cmsgs,
                                     WorkerMessages& wmsgs) {
  TaskState* tp = task(key);
  if (tp == nullptr) return;
  TaskState& ts = *tp;
  std::vector<WorkerAddress> holders = ts.who_has.take();
  set_task_state(key, S::Erred);
  for (const WorkerAddress& h : holders) {
    if (SchedWorkerState* ws = worker(h)) {
      ws->has_what.erase(key);
      ws->managed_bytes = sub_floor0(ws->managed_bytes, ts.nbytes);
    }
    log_event(ev::DataFreed{key, h});
    out::free_keys(wmsgs, h, key);
  }
  propagate_error(key, recs, cmsgs);
}

void SchedulerState::erred_to_released(const TaskKey& key, Recommendations& recs, WorkerMessages& wmsgs) {
  TaskState* tp = task(key);
  if (tp == nullptr) return;
  // Detaching comes before the state change, because the Erred state is what allows inputs to be
  // let go here regardless of who still wants the task.
  detach_from_dependencies(key, recs);
  set_task_state(key, S::Released);
  // A leftover exception would hide the real one on the next run, as released_to_waiting and
  // propagate_error fill it only when it is empty.
  tp->exception.reset();
  tp->traceback.reset();
  if (unneeded(*tp) && tp->dependents.empty()) forget_task(*tp, recs, wmsgs);
}

// Stops the task waiting on its inputs, while the dependency links themselves stay. Inputs are
// recommended for release only if the task has failed or nobody needs it; a task that is still
// wanted will need them again.
void SchedulerState::detach_from_dependencies(const TaskKey& key, Recommendations& recs) {
  TaskState* tp = task(key);
  if (tp == nullptr) return;
  TaskState& ts = *tp;
  const bool may_let_go = ts.state == S::Erred || (ts.who_wants.empty() && ts.waiters.empty());
  ts.waiting_on.clear();
  for (TaskState* dep : ts.dependencies) {
    if (dep->placeholder) continue;
    dep->waiters.remove(&ts);
    if (may_let_go && releasable(*dep)) recs.set(*dep, S::Released);
  }
}

void SchedulerState::forget_task(TaskState& ts, Recommendations& recs, WorkerMessages& wmsgs) {
  // A worklist rather than recursion: forgetting a long chain must not use
  // one stack frame per link. Its room is kept for the next chain.
  std::vector<RecordRef<TaskState>> work = std::move(forget_work_);
  work.clear();
  forget_one(ts, recs, wmsgs, work);
  // Taken oldest first, so the records a few places on are known early: a
  // chain's records lie scattered and were last touched long ago. Each is
  // fetched well ahead, then its key text, then its index slot.
  constexpr std::size_t kRecordAhead = 8;
  constexpr std::size_t kKeyAhead = 4;
  constexpr std::size_t kSlotAhead = 2;
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (i + kRecordAhead < work.size()) prefetch_record<true>(work[i + kRecordAhead].record);
    if (i + kKeyAhead < work.size()) work[i + kKeyAhead].record->key.prefetch();
    if (i + kSlotAhead < work.size()) tasks.prefetch(work[i + kSlotAhead].record->key);
    // Forgetting a task may append its inputs to the list, so the size is read on each pass.
    // Entries are resolved only at their turn, and one whose record is gone by then is passed
    // over.
    if (TaskState* t = work[i].current()) forget_one(*t, recs, wmsgs, work);
  }
  work.clear();
  if (work.capacity() <= kKeptScratch) forget_work_ = std::move(work);
}

// Does nothing if the link was already removed, so the dependent count cannot drop twice. The
// caller must not use a placeholder afterwards, as removing its last dependent frees it.
void SchedulerState::unlink_dependency(TaskState& ts, TaskState* dep) {
  if (!dep->dependents.remove(&ts)) return;
  if (!dep->placeholder) {
    count_dependent(*dep, ts, false);
    return;
  }
  // Nobody names the key any more: its placeholder goes.
  if (dep->dependents.empty()) {
    missing_dependents.erase(dep->key);
    task_pool_.release(dep);
  }
}

// Removes one task entirely. Released inputs with no other use go to `more` for the caller's loop;
// inputs in memory or erred are recommended for release, whose handlers free copies or errors
// first.
void SchedulerState::forget_one(TaskState& ts, Recommendations& recs, WorkerMessages& wmsgs,
                                std::vector<RecordRef<TaskState>>& more) {
  const TaskKey& key = ts.key;  // not used once the record is released
  if (!workers_lost_running.empty()) workers_lost_running.erase(key);
  auto to_forgotten = [&](StateCounts& c) {
    // Moves one from the count of the current state to Forgotten, so the totals stay the same.
    auto& cur = c[static_cast<std::size_t>(ts.state)];
    if (cur > 0) --cur;
    ++c[static_cast<std::size_t>(S::Forgotten)];
  };
  if (ts.prefix < prefixes.size()) to_forgotten(prefixes[ts.prefix].state_counts);
  if (ts.has_group() && ts.group < groups.size()) to_forgotten(groups[ts.group].state_counts);
  // The inputs that may be let go once this task is gone; placeholders are
  // not among them, as unlinking may free them.
  boost::container::small_vector<TaskState*, 4> inputs;
  for (TaskState* dep : ts.dependencies) {
    if (!dep->placeholder) inputs.push_back(dep);
    unlink_dependency(ts, dep);
  }
  // Must come before the record is released, since `key` refers into it.
  if (!transfers.pending().empty()) {
    for (std::size_t i = 0; i < workers.size(); ++i) drop_pending_transfer(key, workers.key_at(i), wmsgs);
  }
  tasks.erase(key);
  task_pool_.release(&ts);
  const std::uint64_t n = shared->task_count.load(std::memory_order_relaxed);
  // The check keeps the unsigned count from wrapping below zero.
  if (n > 0) shared->task_count.store(n - 1, std::memory_order_relaxed);
  for (TaskState* dep : inputs) {
    // Tested after unlinking, so this task no longer counts. An input shared by two tasks passes
    // only when the second is forgotten.
    if (!dep->who_wants.empty() || !dep->dependents.empty()) continue;
    switch (dep->state) {
      case S::Memory:
      case S::Erred: recs.set(*dep, S::Released); break;
      case S::Released: more.emplace_back(dep); break;
      default: break;
    }
  }
}

// The task must exist and already carry its exception. Each waiter is recommended for Erred and
// passes the error on in its own turn, so a failure travels down the graph one level at a time.
void SchedulerState::propagate_error(const TaskKey& key, Recommendations& recs, ClientMessages& cmsgs) {
  TaskState& ts = *task(key);
  const std::optional<SharedBytes> exc = ts.exception;
  const std::optional<SharedText> tb = ts.traceback;
  std::vector<ClientId> clients = ts.who_wants.to_vector();
  // A client in both sets is told once. The pending wish ends here, while who_wants stays.
  ts.desires_result.for_each([&](const ClientId& c) {
    if (!ts.who_wants.contains(c)) clients.push_back(c);
  });
  ts.desires_result = {};
  ts.pending_data_requests.clear();
  for (const ClientId& c : clients) out::task_erred(cmsgs, c, key, exc);
  ts.waiters.for_each([&](TaskState* waiter) {
    // A waiter with several failed inputs keeps the first error that reached it.
    if (!waiter->exception) waiter->exception = exc;
    if (!waiter->traceback) waiter->traceback = tb;
    log_event(ev::DepsErred{waiter->key, key});
    recs.set(*waiter, S::Erred);
  });
}

void SchedulerState::notify_dependents_and_clients(TaskState& ts, const TaskKey& key, Recommendations& recs,
                                                   ClientMessages& cmsgs, WorkerMessages& wmsgs) {
  ts.who_wants.for_each([&](const ClientId& c) { out::key_in_memory(cmsgs, c, key); });
  // Collected first and handled afterwards, so that nothing is dispatched while the dependents are
  // being walked.
  std::vector<std::pair<RecordRef<TaskState>, WorkerAddress>> ready_on_worker;
  ts.dependents.for_each([&](TaskState* dep) {
    // Only a dependent that really waited on this key becomes runnable now.
    if (!dep->waiting_on.remove(&ts) || !dep->waiting_on.empty()) return;
    // Already assigned to a worker in advance: it needs no state change, only its place among that
    // worker's runnable tasks.
    if (dep->state == S::Processing && dep->processing_on) {
      ready_on_worker.emplace_back(RecordRef(dep), *dep->processing_on);
    } else if (dep->state == S::Waiting) {
      recs.set(*dep, S::Processing);
    }
  });
  for (const auto& [d, w] : ready_on_worker) {
    if (SchedWorkerState* ws = worker(w)) {
      // Matches the `had_waiting` case of leave_processing: as waiting_on is now empty, the task
      // will not be subtracted a second time.
      ws->processing_unrunnable = sub_floor0(ws->processing_unrunnable, std::uint64_t{1});
      update_free_thread(*ws);
    }
    if (const TaskState* dep = d.current()) maybe_speculate_dependent(dep->key, w, wmsgs, dep);
  }
}

void SchedulerState::maybe_release_queued(Recommendations& recs) {
  if (queued.empty()) return;
  const bool force = all_workers_paused_and_idle();
  // A copy of the addresses, so the walk does not depend on the workers table while tasks are
  // being pulled.
  const std::vector<WorkerAddress> order = workers.keys();
  for (const WorkerAddress& w : order) {
    if (queued.empty()) break;
    pull_for_worker(w, force, recs);
  }
}

// Turns copies noted for a key that was not in memory into proper holders. Workers no longer
// registered are skipped, and the note is removed either way.
void SchedulerState::adopt_stray_copies(TaskState& ts) {
  if (stray_copies.empty()) return;
  auto it = stray_copies.find(ts.key);
  if (it == stray_copies.end()) return;
  for (const WorkerAddress& s : it->second) {
    SchedWorkerState* ws = worker(s);
    if (ws == nullptr || ts.who_has.contains(s)) continue;
    ts.who_has.insert(s);
    // The bytes are added only if the key is new to the worker's own set, so they are never
    // counted twice.
    if (ws->has_what.insert(ts.key).second) ws->managed_bytes = sat_add(ws->managed_bytes, ts.nbytes);
  }
  stray_copies.erase(it);
}

void SchedulerState::free_stray_copies_of_released(const TaskKey& key, WorkerMessages& wmsgs) {
  auto it = stray_copies.find(key);
  if (it == stray_copies.end()) return;
  const TaskState* ts = task(key);
  // In any other state the task may still reach memory and adopt the copies, so they are kept. An
  // unknown key has nobody left to adopt them.
  if (ts != nullptr && ts->state != S::Released && ts->state != S::Erred && ts->state != S::Forgotten) return;
  for (const WorkerAddress& s : it->second)
    if (worker(s) != nullptr) out::free_keys(wmsgs, s, key);
  stray_copies.erase(it);
}

}  // namespace zelkor::core::scheduler
