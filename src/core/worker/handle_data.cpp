// Values landing in memory or on disk, and values leaving the worker.
//
// A key whose spill, unspill or receive-to-disk is in flight is never
// released at once: the release is recorded in the matching freed set and
// completed when the outcome event arrives.

#include "core/observe/log.hpp"
#include "core/worker/detail.hpp"
#include "core/worker/state.hpp"

namespace zelkor::core::worker {

// Puts a value in memory, replacing one already held. While a spill or unspill of the key is in
// flight, the restored mark replaces the freed mark, so that of a free and a store during the
// operation the later one counts. A replaced value's size leaves managed_bytes before the new one
// is added: with 1000 managed bytes, a 150 byte value over a 100 byte one gives 1050.
void WorkerStateData::store_data(const TaskKey& key, DataValue value, std::int64_t nbytes, std::uint64_t now) {
  if (spilling.contains(key)) {
    restored_while_spilling.insert(key);
    freed_while_spilling.erase(key);
  }
  if (unspilling.contains(key)) {
    restored_while_unspilling.insert(key);
    freed_while_unspilling.erase(key);
  }
  freed_while_receiving.erase(key);
  if (auto old = data.find(key); old != data.end()) {
    if (auto size = data_sizes.find(key); size != data_sizes.end()) sub_size(managed_bytes, size->second);
    old->second = std::move(value);
  } else {
    data.emplace(key, std::move(value));
  }
  // Must follow the subtraction above, which still needs the old size.
  data_sizes.insert_or_assign(key, nbytes);
  add_size(managed_bytes, nbytes);
  update_pause_state(now);
}

// Forgets the key's value wherever it is held and returns the path of the spill file the caller
// must have deleted; nullopt means that no file is left over, because the value was in memory or
// not held at all. It does not look at disk operations in flight, which remove_data_honoring_io
// checks first. The push mark and the held run go even when no value is found.
std::optional<std::string> WorkerStateData::remove_data(const TaskKey& key, std::uint64_t now) {
  received_by_push.erase(key);
  held_runs.erase(key);
  if (auto it = data.find(key); it != data.end()) {
    data.erase(it);
    if (auto size = data_sizes.find(key); size != data_sizes.end()) {
      sub_size(managed_bytes, size->second);
      data_sizes.erase(size);
    }
    update_pause_state(now);
    return std::nullopt;
  }
  auto it = spilled.find(key);
  if (it == spilled.end()) return std::nullopt;
  std::string path = std::move(it->second.path);
  // Only the spilled total shrinks here: a value on disk is not counted in managed_bytes, so the
  // pause state is not recomputed.
  sub_size(current_spilled_bytes, it->second.nbytes);
  spilled.erase(it);
  data_sizes.erase(key);
  return path;
}

// Records a received file as the key's spilled value. If the key is already held in memory or on
// disk, nothing changes and the path comes back, and the caller must then have that file deleted;
// nullopt means the file was taken.
std::optional<std::string> WorkerStateData::place_received_on_disk(const TaskKey& key, std::string path,
                                                                   std::int64_t nbytes) {
  if (data.contains(key) || spilled.contains(key)) return path;
  data_sizes.insert_or_assign(key, nbytes);
  spilled.insert_or_assign(key, SpilledEntry{std::move(path), nbytes});
  add_size(current_spilled_bytes, nbytes);
  return std::nullopt;
}

namespace {

// Calls `f` with each task record that depends on `key`; links to tasks that
// no longer have a record are dropped on the way.
template <class F>
void for_each_dependent(TextMap<TextSet>& dependents, TextMap<WorkerTaskData>& tasks, const TaskKey& key, F&& f) {
  auto entry = dependents.find(key);
  if (entry == dependents.end()) return;
  // The copy lets the loop erase links from the set it is walking. `entry` stays in use
  // throughout, so `f` must not remove the key's own entry from `dependents`.
  const std::vector<TaskKey> snapshot(entry->second.begin(), entry->second.end());
  for (const TaskKey& t : snapshot) {
    auto it = tasks.find(t);
    if (it == tasks.end()) {
      entry->second.erase(t);
      continue;
    }
    f(t, it->second);
  }
}

}  // namespace

// Called once a value is in memory and its run is recorded. It only collects transitions, which
// the caller passes to process_recs. A task waiting for data {a} and disk {b} goes to
// WaitingOnDisk when a lands; with nothing left on disk it would go to Ready.
void WorkerStateData::wake_waiting_tasks(const TaskKey& key, Recommendations& recs) {
  for_each_dependent(dependents, tasks, key, [&](const TaskKey& t, WorkerTaskData& rec) {
    // A value of another run than the task takes does not wake it.
    if (!held_run_fits(rec, key)) return;
    if (rec.state == WorkerTaskState::Waiting) {
      rec.waiting_for_data.erase(key);
      rec.waiting_for_disk.erase(key);
      if (rec.waiting_for_data.empty())
        recs.insert(t, rec.waiting_for_disk.empty() ? WorkerTaskState::Ready : WorkerTaskState::WaitingOnDisk);
    } else if (rec.state == WorkerTaskState::WaitingOnDisk) {
      rec.waiting_for_disk.erase(key);
      if (rec.waiting_for_disk.empty()) recs.insert(t, WorkerTaskState::Ready);
    }
  });
}

// The disk counterpart: the key moves from the data a task misses to the data it must have read
// back. A task waiting for {a, b} stays Waiting when a lands on disk and goes to WaitingOnDisk
// once b has landed too. One already in WaitingOnDisk only has its sets updated.
void WorkerStateData::wake_waiting_tasks_for_disk(const TaskKey& key, Recommendations& recs) {
  for_each_dependent(dependents, tasks, key, [&](const TaskKey& t, WorkerTaskData& rec) {
    const bool waiting_state = rec.state == WorkerTaskState::Waiting || rec.state == WorkerTaskState::WaitingOnDisk;
    if (!waiting_state || !held_run_fits(rec, key) || rec.waiting_for_data.erase(key) == 0) return;
    rec.waiting_for_disk.insert(key);
    if (rec.state == WorkerTaskState::Waiting && rec.waiting_for_data.empty())
      recs.insert(t, WorkerTaskState::WaitingOnDisk);
  });
}

// Sends queued tasks back to Waiting before the key's value goes or is replaced. Tasks in other
// states, executing ones included, are left alone. The transitions are processed here at once, so
// a later wake finds these tasks in Waiting.
void WorkerStateData::requeue_dependents(const TaskKey& key, std::uint64_t now, Instructions& out) {
  Recommendations back;
  for_each_dependent(dependents, tasks, key, [&](const TaskKey& t, WorkerTaskData& rec) {
    if (rec.state != WorkerTaskState::Ready && rec.state != WorkerTaskState::WaitingOnDisk) return;
    rec.waiting_for_disk.erase(key);
    rec.waiting_for_data.insert(key);
    back.insert(t, WorkerTaskState::Waiting);
  });
  process_recs(std::move(back), now, out);
}

// Run 0 means unknown and is kept as no entry. Stored as a 0, it would fail the comparison in
// held_run_fits for a task that takes run 3, whereas a missing entry fits.
void WorkerStateData::set_held_run(const TaskKey& key, std::uint64_t run) {
  if (run == 0)
    held_runs.erase(key);
  else
    held_runs.insert_or_assign(key, run);
}

// The highest run named by the held value, by the key's own task record or by the tasks that take
// the key as input. Held run 2, own run 3 and a dependent taking run 4 give 4; 0 means that no run
// is known.
std::uint64_t WorkerStateData::latest_known_run(const TaskKey& key) const {
  std::uint64_t latest = 0;
  if (auto h = held_runs.find(key); h != held_runs.end()) latest = h->second;
  // A record emptied by keep_record_for_stale_outcome still has its old `run` but no run_spec, and
  // must not count.
  if (auto own = tasks.find(key); own != tasks.end() && own->second.run_spec) latest = std::max(latest, own->second.run);
  if (auto entry = dependents.find(key); entry != dependents.end()) {
    for (const TaskKey& t : entry->second) {
      auto rec = tasks.find(t);
      if (rec == tasks.end()) continue;
      if (auto in = rec->second.input_runs.find(key); in != rec->second.input_runs.end())
        latest = std::max(latest, in->second);
    }
  }
  return latest;
}

// `keys` and `runs` are parallel: entry i of one belongs to entry i of the other.
SendToScheduler WorkerStateData::received_report(std::vector<TaskKey> keys, std::vector<std::uint64_t> runs,
                                                 WorkerAddress from_worker) const {
  return SendToScheduler{to_scheduler::DataReceived{
      .keys = std::move(keys),
      .from_worker = std::move(from_worker),
      .worker = address,
      .runs = std::move(runs),
  }};
}

// Only two known and different runs clash. If the task names no run for the input, or the held
// value's run is unknown, the value fits.
bool WorkerStateData::held_run_fits(const WorkerTaskData& rec, const TaskKey& dep) const {
  auto want = rec.input_runs.find(dep);
  if (want == rec.input_runs.end()) return true;
  auto held = held_runs.find(dep);
  return held == held_runs.end() || held->second == want->second;
}

// Releases a value, at once or, with a disk operation in flight, by leaving a mark for its
// outcome. In the deferred case remove_data has not run, so the value and its byte counts stay in
// place until then.
Instructions WorkerStateData::remove_data_honoring_io(const TaskKey& key, std::uint64_t now) {
  Instructions out;
  // A task queued to run with the value waits for it again: a value can go
  // (freed by the scheduler, or by the end of a cancelled run of its key)
  // while a task placed here is about to take it.
  requeue_dependents(key, now, out);
  if (auto landed = landed_while_freed.find(key); landed != landed_while_freed.end()) {
    // A file parked for this key by on(ReceivedToDisk) is covered by the new release as well.
    out.emplace_back(DeleteSpillFile{std::move(landed->second.path)});
    landed_while_freed.erase(landed);
  }
  if (spilling.contains(key)) {
    ZLOG_DEBUG("spill", "Free {} deferred - spill in progress", key.view());
    // The inverse of what store_data does: a free after a store cancels the restored mark, so a
    // key is not left with both.
    freed_while_spilling.insert(key);
    restored_while_spilling.erase(key);
  } else if (unspilling.contains(key)) {
    ZLOG_DEBUG("spill", "Free {} deferred - unspill in progress", key.view());
    freed_while_unspilling.insert(key);
    restored_while_unspilling.erase(key);
  } else if (receiving_to_disk.contains(key)) {
    ZLOG_DEBUG("spill", "Free {} deferred - receive-to-disk in progress", key.view());
    freed_while_receiving.insert(key);
  } else if (auto path = remove_data(key, now)) {
    out.emplace_back(DeleteSpillFile{std::move(*path)});
  }
  return out;
}

Instructions WorkerStateData::free_key(const TaskKey& key, std::uint64_t now) {
  // Must come before the links are pruned: it puts queued dependents back to waiting for the key,
  // which is what keeps their links below.
  Instructions out = remove_data_honoring_io(key, now);
  if (auto entry = dependents.find(key); entry != dependents.end()) {
    // Tasks that still wait for the key keep their link: they get it elsewhere.
    boost::unordered::erase_if(entry->second, [&](const TaskKey& t) {
      auto it = tasks.find(t);
      return it == tasks.end() ||
             (!it->second.waiting_for_data.contains(key) && !it->second.waiting_for_disk.contains(key));
    });
    if (entry->second.empty()) dependents.erase(entry);
  }
  if (auto it = tasks.find(key); it != tasks.end()) {
    if (executing.contains(key)) {
      // Dropping the record of a running task would make the runtime discard
      // its outcome, and the executor slot would stay taken for good.
      keep_record_for_stale_outcome(it->second);
    } else {
      // A task freed before it ran leaves its queue with its record.
      const ReadyTask queued{key, it->second.queue_priority()};
      // The entry is matched by key and priority, so it is built from the record before that is
      // erased. The record's state is not consulted; the key is taken out of each queue.
      ready.remove(queued);
      waiting_on_disk.remove(queued);
      waiting.erase(key);
      tasks.erase(it);
    }
  }
  pending_client_sends.erase(key);
  return out;
}

// Empties the record but leaves it in `tasks` as Released. A new ComputeTask for the key is then
// accepted, finds the key still executing and waits for the old outcome.
void WorkerStateData::keep_record_for_stale_outcome(WorkerTaskData& rec) {
  // Reads the dependencies, so it must run before they are cleared.
  remove_dependent(rec.key, rec.dependencies);
  for (const TaskKey& dep : rec.dependencies) {
    transfer_startstops.erase(dep);
    unspill_startstops.erase(dep);
  }
  rec.state = WorkerTaskState::Released;
  rec.waiting_for_data.clear();
  rec.waiting_for_disk.clear();
  rec.dependencies.clear();
  rec.release_on_complete.clear();
  rec.priority.reset();
  rec.run_spec.reset();
}

// Undoes the links that a ComputeTask adds for its inputs, and drops sets that become empty.
void WorkerStateData::remove_dependent(const TaskKey& key, const TextSet& dependencies) {
  for (const TaskKey& dep : dependencies) {
    auto entry = dependents.find(dep);
    if (entry == dependents.end()) continue;
    entry->second.erase(key);
    if (entry->second.empty()) dependents.erase(entry);
  }
}

// Finishes a landing that on(ReceivedToDisk) parked while the key's release waited for a spill or
// unspill. Without a parked file it does nothing. If a value is held by now, the file is deleted,
// but the key is still reported as received.
Instructions WorkerStateData::apply_deferred_landing(const TaskKey& key, std::uint64_t now) {
  auto it = landed_while_freed.find(key);
  if (it == landed_while_freed.end()) return {};
  DeferredLanding landing = std::move(it->second);
  landed_while_freed.erase(it);

  Instructions out;
  if (auto refused = place_received_on_disk(key, landing.path, landing.nbytes)) {
    out.emplace_back(DeleteSpillFile{std::move(*refused)});
  } else {
    set_held_run(key, landing.run);
    Recommendations recs;
    wake_waiting_tasks_for_disk(key, recs);
    out = process_recs(std::move(recs), now);
  }
  received_by_push.insert(key);
  out.emplace_back(received_report({key}, {landing.run}, std::move(landing.from_worker)));
  return out;
}

Instructions WorkerStateData::on(events::DataReceived&& e, std::uint64_t now) {
  Recommendations recs;
  Instructions out;
  std::vector<TaskKey> received;
  std::vector<std::uint64_t> runs;
  received.reserve(e.values.size());
  runs.reserve(e.values.size());
  for (auto& v : e.values) {
    // A push of an earlier run than one this worker knows of was sent before
    // that run was released: it is neither kept nor reported.
    if (is_earlier_run(v.key, v.run)) {
      ZLOG_DEBUG("transfers", "Dropping a pushed value of {} from an earlier run", v.key.view());
      continue;
    }
    // With run 2 held and run 3 arriving, tasks queued to use the old value go back to Waiting
    // first. The wake below then picks only those that the new run fits.
    if (holds_other_run(v.key, v.run)) requeue_dependents(v.key, now, out);
    store_data(v.key, std::move(v.value), v.nbytes, now);
    // Must precede the wake, which compares each task's wanted run with the held one.
    set_held_run(v.key, v.run);
    received_by_push.insert(v.key);
    wake_waiting_tasks(v.key, recs);
    received.push_back(std::move(v.key));
    runs.push_back(v.run);
  }
  if (!received.empty()) {
    out.emplace_back(received_report(std::move(received), std::move(runs), std::move(e.from_worker)));
  }
  // Transitions wait until the whole batch is stored, so a task that gets two inputs from one
  // batch sees both.
  append(out, process_recs(std::move(recs), now));
  return out;
}

// Each file is either deleted, parked in landed_while_freed or placed as the key's spilled value.
// Only keys that reach the end of the loop are reported, so a parked one is reported later by
// apply_deferred_landing.
Instructions WorkerStateData::on(events::ReceivedToDisk&& e, std::uint64_t now) {
  Instructions out;
  Recommendations recs;
  std::vector<TaskKey> received;
  std::vector<std::uint64_t> runs;
  for (auto& f : e.files) {
    const TaskKey& key = f.key;
    // Cleared first: with the mark still set, remove_data_honoring_io below would defer the
    // removal of another run's value instead of doing it.
    receiving_to_disk.erase(key);
    // A key freed during the write skips this branch even for an earlier run, so that its freed
    // mark is used up further down.
    if (is_earlier_run(key, f.run) && !freed_while_receiving.contains(key)) {
      // As in memory: a push of an earlier run is neither kept nor reported.
      out.emplace_back(DeleteSpillFile{std::move(f.path)});
      continue;
    }
    if (auto landed = landed_while_freed.find(key); landed != landed_while_freed.end()) {
      // The newer file supersedes the one still parked for the key.
      out.emplace_back(DeleteSpillFile{std::move(landed->second.path)});
      landed_while_freed.erase(landed);
    }
    if (freed_while_receiving.erase(key) > 0) {
      // Released while the file was written: neither kept nor reported.
      out.emplace_back(DeleteSpillFile{std::move(f.path)});
      if (auto path = remove_data(key, now)) out.emplace_back(DeleteSpillFile{std::move(*path)});
      continue;
    }
    if (freed_while_spilling.contains(key) || freed_while_unspilling.contains(key)) {
      // The old value's release is not complete yet, so the new file can't take its place. The
      // sender is copied, not moved, because the remaining files and the report need it.
      landed_while_freed.insert_or_assign(key, DeferredLanding{std::move(f.path), f.nbytes, e.from_worker, f.run});
      continue;
    }
    // During a spill or unspill the call below would only mark the key as freed, not make room for
    // the new file, hence the two checks.
    if (holds_other_run(key, f.run) && !spilling.contains(key) && !unspilling.contains(key)) {
      // Another run's value gives way to this one.
      append(out, remove_data_honoring_io(key, now));
    }
    if (auto refused = place_received_on_disk(key, std::move(f.path), f.nbytes)) {
      out.emplace_back(DeleteSpillFile{std::move(*refused)});
    } else {
      set_held_run(key, f.run);
      wake_waiting_tasks_for_disk(key, recs);
    }
    // Set after any removal above, since remove_data clears this mark. A refused file still counts
    // as received, because the key is held.
    received_by_push.insert(key);
    received.push_back(key);
    runs.push_back(f.run);
  }
  append(out, process_recs(std::move(recs), now));
  if (!received.empty()) {
    out.emplace_back(received_report(std::move(received), std::move(runs), std::move(e.from_worker)));
  }
  return out;
}

}  // namespace zelkor::core::worker
