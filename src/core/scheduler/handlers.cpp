// One handler per supported state change, and the shared steps they are
// built from. Handlers write states only through set_task_state and make
// further changes by recommending them.

#include <algorithm>

#include "core/log.hpp"
#include "core/scheduler/arith.hpp"
#include "core/scheduler/outbox.hpp"
#include "core/scheduler/state.hpp"

namespace zelkor::core::scheduler {

namespace {
using S = SchedulerTaskState;

// Dependents that exist but are not waiting do not count as a need: a task is unneeded once no
// client wants or awaits it and its waiters set is empty.
bool unneeded(const TaskState& ts) {
  return ts.who_wants.empty() && ts.desires_result.empty() && ts.waiters.empty();
}
// Released, Erred and Forgotten are left out, so callers recommend a release only for a task that
// still holds work or a value.
bool releasable(const TaskState& ts) {
  return unneeded(ts) &&
         (ts.state == S::Waiting || ts.state == S::Queued || ts.state == S::Processing || ts.state == S::Memory);
}
}  // namespace

// Undoes what the assignment added to the worker's books. It reads expected_duration and
// expected_nbytes from the task, so these must still hold the amounts that were added. The caller
// passes had_waiting because waiting_on is often cleared by then. For an unknown worker it changes
// nothing and returns nullptr.
SchedWorkerState* SchedulerState::leave_processing(TaskState& ts, const WorkerAddress& w, bool had_waiting) {
  SchedWorkerState* ws = worker(w);
  if (ws == nullptr) return nullptr;
  ws->processing.erase(ts.key);
  if (had_waiting) ws->processing_unrunnable = sub_floor0(ws->processing_unrunnable, std::uint64_t{1});
  // Repeated adding and subtracting of doubles can leave a tiny negative rest, so both sums are
  // clamped: 0.3 less 0.5 gives 0.0.
  ws->occupancy = std::max(ws->occupancy - ts.expected_duration, 0.0);
  total_occupancy = std::max(total_occupancy - ts.expected_duration, 0.0);
  ws->expected_output_bytes = sub_floor0(ws->expected_output_bytes, ts.expected_nbytes);
  update_free_thread(*ws);
  return ws;
}

// Besides dropping the pending transfer, w is taken off each input's deliver_to. Otherwise
// processing_to_memory would still send the input to w when it finishes later.
void SchedulerState::stop_inputs_to(const std::vector<TaskKey>& inputs, const WorkerAddress& w,
                                    WorkerMessages& wmsgs) {
  for (const TaskKey& k : inputs) {
    drop_pending_transfer(k, w, wmsgs);
    if (TaskState* in = task(k)) in->deliver_to.remove(w);
  }
}

// Computes waiting_on afresh from the dependencies not in memory. With A in Memory and B Released,
// waiting_on becomes {B}, B is recommended to Waiting, and this task moves on only when
// notify_dependents_and_clients removes B.
void SchedulerState::released_to_waiting(TaskState& ts, const TaskKey& key, Recommendations& recs) {
  SmallSet waiting;
  for (const TaskKey& d : ts.dependencies) {
    const TaskState* dep = task(d);
    if (dep == nullptr) {
      ZLOG_WARN("scheduling", "Dependency {} not found in task map for task {}", d.view(), key.view());
      // An unknown dependency counts as missing, which keeps the task from being recommended to
      // Processing.
      waiting.insert(d);
    } else if (dep->state != S::Memory) {
      waiting.insert(d);
    }
  }
  set_task_state(ts, S::Waiting);
  // Must be read before the set is moved away on the next line.
  const bool nothing_missing = waiting.empty();
  ts.waiting_on = std::move(waiting);
  // Registers with all known dependencies, those in memory too: a non-empty waiters set makes
  // unneeded() false, so an input is not let go while this task waits for the others.
  for (const TaskKey& d : ts.dependencies)
    if (TaskState* dep = task(d)) dep->waiters.insert(key);
  // One failed input decides the outcome. Returning here also keeps the released inputs below from
  // being computed for a task that cannot run. The waiter entries made above are removed by
  // detach_from_dependencies when the task goes to Erred.
  for (const TaskKey& d : ts.dependencies) {
    const TaskState* dep = task(d);
    if (dep != nullptr && dep->state == S::Erred) {
      if (!ts.exception) {
        ts.exception = dep->exception;
        ts.traceback = dep->traceback;
      }
      log_event(ev::DepsErred{key, d});
      recs.set(ts, S::Erred);
      return;
    }
  }
  for (const TaskKey& d : ts.dependencies) {
    TaskState* dep = task(d);
    if (dep != nullptr && dep->state == S::Released) recs.set(*dep, S::Waiting);
  }
  if (nothing_missing) recs.set(ts, S::Processing);
}

// The task's exception and traceback must be stored before this runs, since propagate_error passes
// on what it finds there.
void SchedulerState::released_to_erred(const TaskKey& key, Recommendations& recs, ClientMessages& cmsgs) {
  set_task_state(key, S::Erred);
  propagate_error(key, recs, cmsgs);
}

void SchedulerState::waiting_to_memory(TaskState& ts, const TaskKey& key, Recommendations& recs,
                                       ClientMessages& cmsgs, WorkerMessages& wmsgs) {
  set_task_state(ts, S::Memory);
  // Adopting comes before notifying, so who_has already lists these copies when dependents and
  // clients hear of the value.
  adopt_stray_copies(ts);
  notify_dependents_and_clients(ts, key, recs, cmsgs, wmsgs);
}

void SchedulerState::waiting_to_erred(const TaskKey& key, Recommendations& recs, ClientMessages& cmsgs) {
  // The state is set before detaching because detach_from_dependencies reads it: an Erred task
  // lets its inputs go even if clients still want it.
  set_task_state(key, S::Erred);
  detach_from_dependencies(key, recs);
  propagate_error(key, recs, cmsgs);
}

void SchedulerState::queued_to_released(const TaskKey& key, Recommendations& recs) {
  discard_queued(key);
  // Still Queued at this point, so the inputs are offered for release only if no client wants this
  // task and nothing waits on it.
  detach_from_dependencies(key, recs);
  set_task_state(key, S::Released);
}

void SchedulerState::queued_to_erred(const TaskKey& key, Recommendations& recs, ClientMessages& cmsgs) {
  discard_queued(key);
  set_task_state(key, S::Erred);
  detach_from_dependencies(key, recs);
  propagate_error(key, recs, cmsgs);
}

// Records the value on the assigned worker, sends it to those it was promised to, tells dependents
// and clients, and lastly lets go of inputs. Without an assigned worker the bookkeeping and the
// sends are skipped.
void SchedulerState::processing_to_memory(TaskState& ts, const TaskKey& key, Recommendations& recs,
                                          ClientMessages& cmsgs, WorkerMessages& wmsgs) {
  std::vector<WorkerAddress> deliver = ts.deliver_to.take();
  std::optional<WorkerAddress> w = std::exchange(ts.processing_on, std::nullopt);
  if (w) ts.who_has.insert(*w);
  set_task_state(ts, S::Memory);
  adopt_stray_copies(ts);
  // Taken before waiting_on is cleared below; leave_processing needs it to know whether this task
  // was counted in processing_unrunnable.
  const bool had_waiting = !ts.waiting_on.empty();
  if (w && had_waiting) {
    // The value was computed by an earlier assignment on the same worker:
    // inputs still on their way there are no longer needed.
    stop_inputs_to(ts.waiting_on.to_vector(), *w, wmsgs);
  }
  ts.waiting_on.clear();
  if (w) {
    if (SchedWorkerState* ws = leave_processing(ts, *w, had_waiting)) {
      ws->has_what.insert(key);
      ws->managed_bytes = sat_add(ws->managed_bytes, ts.nbytes);
      // A task with a run_spec was computed by the worker, so its bytes count as produced; a value
      // without one counts as received.
      if (ts.run_spec) {
        ws->bytes_produced = sat_add(ws->bytes_produced, as_u64(ts.nbytes));
      } else {
        ws->bytes_received = sat_add(ws->bytes_received, as_u64(ts.nbytes));
      }
    }
    for (const WorkerAddress& d : deliver) issue_or_defer_send(*w, key, ts.nbytes, d, std::nullopt, wmsgs);
  }
  notify_dependents_and_clients(ts, key, recs, cmsgs, wmsgs);
  // With this task done, an input may have lost its last waiter. If A's waiters were only {B} and
  // no client wants A, B finishing makes A releasable.
  for (const TaskKey& d : ts.dependencies) {
    TaskState* dep = task(d);
    if (dep == nullptr) continue;
    dep->waiters.remove(key);
    if (releasable(*dep)) recs.set(*dep, S::Released);
  }
  // A result that nobody wants or waits for by now is dropped straight away.
  if (unneeded(ts)) recs.set(ts, S::Released);
}

void SchedulerState::processing_to_erred(const TaskKey& key, Recommendations& recs, ClientMessages& cmsgs,
                                         WorkerMessages& wmsgs) {
  TaskState* tp = task(key);
  if (tp == nullptr) return;
  TaskState& ts = *tp;
  std::optional<WorkerAddress> w = std::exchange(ts.processing_on, std::nullopt);
  // detach_from_dependencies clears waiting_on, so this has to be noted first.
  const bool had_waiting = !ts.waiting_on.empty();
  set_task_state(key, S::Erred);
  detach_from_dependencies(key, recs);
  if (!w) {
    propagate_error(key, recs, cmsgs);
    return;
  }
  leave_processing(ts, *w, had_waiting);
  out::cancel_compute(wmsgs, *w, key);
  propagate_error(key, recs, cmsgs);
}

void SchedulerState::processing_to_released(const TaskKey& key, Recommendations& recs, WorkerMessages& wmsgs) {
  TaskState* tp = task(key);
  if (tp == nullptr) return;
  TaskState& ts = *tp;
  // A dependent already assigned to a worker but still missing this key cannot run without it, so
  // it is recommended to Released as well.
  ts.dependents.for_each([&](const TaskKey& d) {
    const TaskState* dep = task(d);
    if (dep != nullptr && dep->state == S::Processing && dep->waiting_on.contains(key)) recs[d] = S::Released;
  });
  ts.pending_data_requests.clear();
  std::optional<WorkerAddress> w = std::exchange(ts.processing_on, std::nullopt);
  // A copy, since detaching empties waiting_on while the list is still needed for the worker's
  // books.
  const std::vector<TaskKey> waiting = ts.waiting_on.to_vector();
  if (w) {
    stop_inputs_to(waiting, *w, wmsgs);
    detach_from_dependencies(key, recs);
    set_task_state(key, S::Released);
    leave_processing(ts, *w, !waiting.empty());
    out::cancel_compute(wmsgs, *w, key);
  } else {
    detach_from_dependencies(key, recs);
    set_task_state(key, S::Released);
  }
  // A task that is still needed goes back to Waiting to be computed again.
  if (!unneeded(ts)) recs[key] = S::Waiting;
}

void SchedulerState::memory_to_released(TaskState& ts, const TaskKey& key, Recommendations& recs,
                                        WorkerMessages& wmsgs) {
  SmallSet holders = std::move(ts.who_has);
  // A moved-from set need not be empty, hence the explicit clear.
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
  if (!pending_transfers.empty()) {
    for (std::size_t i = 0; i < workers.size(); ++i) drop_pending_transfer(key, workers.key_at(i), wmsgs);
  }
  ts.dependents.for_each([&](const TaskKey& d) {
    TaskState* dep = task(d);
    if (dep == nullptr) return;
    // The input is gone again, so each dependent steps back. A Waiting one gets the key put back
    // into waiting_on, a Queued one returns to Waiting, and a Processing one is released first;
    // processing_to_released then sends it to Waiting if it is still needed.
    switch (dep->state) {
      case S::Waiting:
        dep->waiting_on.insert(key);
        recs.set(*dep, S::Waiting);
        break;
      case S::Queued: recs.set(*dep, S::Waiting); break;
      case S::Processing: recs.set(*dep, S::Released); break;
      default: break;
    }
  });
  // An unneeded task with dependents stays as Released, because they still refer to it.
  // forget_task destroys ts, so nothing may use ts after that call.
  if (unneeded(ts)) {
    if (ts.dependents.empty()) forget_task(key, recs, wmsgs);
  } else {
    recs[key] = S::Waiting;
  }
}

void SchedulerState::memory_to_erred(const TaskKey& key, Recommendations& recs, ClientMessages& cmsgs,
                                     WorkerMessages& wmsgs) {
  TaskState* tp = task(key);
  if (tp == nullptr) return;
  TaskState& ts = *tp;
  // Takes the holders out, leaving the task without any, and then frees each copy before the error
  // is passed on to clients and waiters.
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
  // Runs while the state is still Erred, so the inputs may be let go even if a client wants this
  // task.
  detach_from_dependencies(key, recs);
  set_task_state(key, S::Released);
  // released_to_waiting copies an input's error only if none is stored, so a leftover one would
  // hide the cause of a later failure.
  tp->exception.reset();
  tp->traceback.reset();
  if (unneeded(*tp) && tp->dependents.empty()) forget_task(key, recs, wmsgs);
}

// Ends the task's waiting on its inputs, but leaves it in their dependents sets; forget_one
// removes those links. Callers choose by order: set Erred first to let inputs go regardless, or
// detach first to keep them while this task is wanted.
void SchedulerState::detach_from_dependencies(const TaskKey& key, Recommendations& recs) {
  TaskState* tp = task(key);
  if (tp == nullptr) return;
  TaskState& ts = *tp;
  const bool may_let_go = ts.state == S::Erred || (ts.who_wants.empty() && ts.waiters.empty());
  ts.waiting_on.clear();
  for (const TaskKey& d : ts.dependencies) {
    TaskState* dep = task(d);
    if (dep == nullptr) continue;
    dep->waiters.remove(key);
    if (may_let_go && releasable(*dep)) recs.set(*dep, S::Released);
  }
}

void SchedulerState::forget_task(const TaskKey& key, Recommendations& recs, WorkerMessages& wmsgs) {
  // A worklist rather than recursion: forgetting a long chain must not use
  // one stack frame per link. Its room is kept for the next chain.
  std::vector<TaskKey> work = std::move(forget_work_);
  forget_one(key, recs, wmsgs, work);
  while (!work.empty()) {
    // Moved out before the call because forget_one may append to work, which can relocate its
    // elements.
    TaskKey k = std::move(work.back());
    work.pop_back();
    forget_one(k, recs, wmsgs, work);
  }
  // An unusually large buffer is freed instead of being held on to.
  if (work.capacity() <= kKeptScratch) forget_work_ = std::move(work);
}

void SchedulerState::forget_one(const TaskKey& key_in, Recommendations& recs, WorkerMessages& wmsgs,
                                std::vector<TaskKey>& more) {
  auto it = tasks.find(key_in);
  if (it == tasks.end()) return;
  const TaskKey& key = it->first;  // not used once the entry is erased
  TaskState& ts = *it->second;
  if (!pinned_workers.empty()) pinned_workers.erase(key);
  // Shifts one count from the current state to Forgotten; a count already at 0 stays there.
  auto to_forgotten = [&](StateCounts& c) {
    auto& cur = c[static_cast<std::size_t>(ts.state)];
    if (cur > 0) --cur;
    ++c[static_cast<std::size_t>(S::Forgotten)];
  };
  if (ts.prefix < prefixes.size()) to_forgotten(prefixes[ts.prefix].state_counts);
  if (ts.has_group() && ts.group < groups.size()) to_forgotten(groups[ts.group].state_counts);
  for (const TaskKey& d : ts.dependencies) {
    TaskState* dep = task(d);
    if (dep == nullptr) {
      // An unknown dependency keeps its dependents in missing_dependents; the entry goes with its
      // last key.
      auto mit = missing_dependents.find(d);
      if (mit != missing_dependents.end()) {
        mit->second.remove(key);
        if (mit->second.empty()) missing_dependents.erase(mit);
      }
      continue;
    }
    // Prefix links are counted only between different prefixes, and only a link that really
    // existed is taken off. A count of 2 drops to 1, and a count of 1 removes the entry.
    if (dep->dependents.remove(key) && dep->prefix != ts.prefix && dep->prefix < prefixes.size() &&
        ts.prefix < prefixes.size()) {
      auto& m = prefixes[dep->prefix].dependents;
      auto pit = m.find(prefixes[ts.prefix].name);
      if (pit != m.end()) {
        if (pit->second <= 1) {
          m.erase(pit);
        } else {
          --pit->second;
        }
      }
    }
  }
  if (!pending_transfers.empty()) {
    for (std::size_t i = 0; i < workers.size(); ++i) drop_pending_transfer(key, workers.key_at(i), wmsgs);
  }
  // Moved out because the list is still needed after the task's record has been released.
  std::vector<TaskKey> deps = std::move(ts.dependencies);
  tasks.erase(it);
  task_pool_.release(&ts);
  // A separate load and store loses no update only as long as a single thread writes this count.
  const std::uint64_t n = shared->task_count.load(std::memory_order_relaxed);
  if (n > 0) shared->task_count.store(n - 1, std::memory_order_relaxed);
  for (TaskKey& d : deps) {
    TaskState* dep = task(d);
    if (dep == nullptr || !dep->who_wants.empty() || !dep->dependents.empty()) continue;
    // Values and errors go through their own release handlers, which forget the task in turn.
    // Released inputs join the worklist: in a Released chain where C needs B and B needs A,
    // forgetting C adds B, and B then adds A.
    switch (dep->state) {
      case S::Memory:
      case S::Erred: recs.set(*dep, S::Released); break;
      case S::Released: more.push_back(std::move(d)); break;
      default: break;
    }
  }
}

// The key must be in the task map, as the lookup is not checked. Only direct waiters are marked
// here; the error travels further when their own recommended transitions run.
void SchedulerState::propagate_error(const TaskKey& key, Recommendations& recs, ClientMessages& cmsgs) {
  TaskState& ts = *task(key);
  const std::optional<SharedBytes> exc = ts.exception;
  const std::optional<SharedText> tb = ts.traceback;
  std::vector<ClientId> clients = ts.who_wants.to_vector();
  // A client that both wants the key and awaits its result gets one message, not two.
  ts.desires_result.for_each([&](const ClientId& c) {
    if (!ts.who_wants.contains(c)) clients.push_back(c);
  });
  ts.desires_result = {};
  ts.pending_data_requests.clear();
  for (const ClientId& c : clients) out::task_erred(cmsgs, c, key, exc);
  ts.waiters.for_each([&](const TaskKey& w) {
    TaskState* waiter = task(w);
    if (waiter == nullptr) return;
    // A waiter keeps the first error it received, even if several inputs fail.
    if (!waiter->exception) waiter->exception = exc;
    if (!waiter->traceback) waiter->traceback = tb;
    log_event(ev::DepsErred{w, key});
    recs[w] = S::Erred;
  });
}

void SchedulerState::notify_dependents_and_clients(TaskState& ts, const TaskKey& key, Recommendations& recs,
                                                   ClientMessages& cmsgs, WorkerMessages& wmsgs) {
  ts.who_wants.for_each([&](const ClientId& c) { out::key_in_memory(cmsgs, c, key); });
  // Handled after the walk, so waiting_on is up to date for all dependents before
  // maybe_speculate_dependent runs.
  std::vector<std::pair<TaskKey, WorkerAddress>> ready_on_worker;
  ts.dependents.for_each([&](const TaskKey& d) {
    TaskState* dep = task(d);
    if (dep == nullptr) return;
    // Only a dependent that really waited on this key becomes runnable now.
    if (!dep->waiting_on.remove(key) || !dep->waiting_on.empty()) return;
    // This dependent was assigned before its inputs were ready. With waiting_on {A, B}, A
    // finishing changes nothing here; B finishing empties the set and takes the task off the
    // worker's processing_unrunnable count.
    if (dep->state == S::Processing && dep->processing_on) {
      ready_on_worker.emplace_back(d, *dep->processing_on);
    } else if (dep->state == S::Waiting) {
      recs.set(*dep, S::Processing);
    }
  });
  for (const auto& [d, w] : ready_on_worker) {
    if (SchedWorkerState* ws = worker(w)) {
      ws->processing_unrunnable = sub_floor0(ws->processing_unrunnable, std::uint64_t{1});
      update_free_thread(*ws);
    }
    maybe_speculate_dependent(d, w, wmsgs);
  }
}

void SchedulerState::maybe_release_queued(Recommendations& recs) {
  if (queued.empty()) return;
  // Stays true only if every worker is paused and has nothing processing; one that is busy or not
  // paused is enough to turn it off.
  bool force = true;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    const SchedWorkerState& w = workers.at(i);
    if (!w.processing.empty() || !w.paused()) {
      force = false;
      break;
    }
  }
  // A copy, so the loop does not depend on the worker map staying unchanged during
  // pull_for_worker.
  const std::vector<WorkerAddress> order = workers.keys();
  for (const WorkerAddress& w : order) {
    if (queued.empty()) break;
    pull_for_worker(w, force, recs);
  }
}

void SchedulerState::adopt_stray_copies(TaskState& ts) {
  if (stray_copies.empty()) return;
  auto it = stray_copies.find(ts.key);
  if (it == stray_copies.end()) return;
  for (const WorkerAddress& s : it->second) {
    SchedWorkerState* ws = worker(s);
    if (ws == nullptr || ts.who_has.contains(s)) continue;
    ts.who_has.insert(s);
    // Bytes are added only if the key is new to has_what, so a copy is not counted twice. In
    // processing_to_memory the computing worker is already in who_has and is skipped above; its
    // bytes are added there.
    if (ws->has_what.insert(ts.key).second) ws->managed_bytes = sat_add(ws->managed_bytes, ts.nbytes);
  }
  stray_copies.erase(it);
}

void SchedulerState::free_stray_copies_of_released(const TaskKey& key, WorkerMessages& wmsgs) {
  auto it = stray_copies.find(key);
  if (it == stray_copies.end()) return;
  const TaskState* ts = task(key);
  // In the other states the copies may still be of use: adopt_stray_copies takes them over once
  // the task reaches Memory. An unknown task has no use for them, so they are freed.
  if (ts != nullptr && ts->state != S::Released && ts->state != S::Erred && ts->state != S::Forgotten) return;
  for (const WorkerAddress& s : it->second)
    if (worker(s) != nullptr) out::free_keys(wmsgs, s, key);
  stray_copies.erase(it);
}

}  // namespace zelkor::core::scheduler
