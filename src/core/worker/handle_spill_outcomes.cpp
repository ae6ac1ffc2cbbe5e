// Outcomes of spills and unspills. Between the order and the outcome the key
// may have been released or stored again; that bookkeeping is settled first.

#include <algorithm>

#include <fmt/format.h>

#include "core/observe/log.hpp"
#include "core/worker/detail.hpp"
#include "core/worker/state.hpp"

namespace zelkor::core::worker {

namespace {

// A disk that refuses spills (full, read-only, over a size limit) is tried
// again after 1 s, then 2, 4, ... up to 30 s.
constexpr std::uint64_t kFirstSpillBackoffNs = 1'000'000'000;
constexpr std::uint64_t kLongestSpillBackoffNs = 30'000'000'000;

}  // namespace

// Only a failure outside a running back-off starts a new wait; the others just raise the counts.
// If three spills fail together, the first sets a 1 s wait and the streak ends at 3; a fourth once
// that wait is over logs 4 in a row and waits 2 s.
void WorkerStateData::note_spill_failure(const std::string& error, std::uint64_t now) {
  ++spill_failed_count;
  ++spill_failure_streak;
  // The spills ordered together with the one that set the back-off fail
  // together: they are counted, not logged.
  if (spill_failure_streak > 1 && !spill_backoff_over(now)) return;
  // After 16 s the doubled 32 s is cut to 30 s, and the wait stays there until a spill succeeds.
  spill_backoff_ns = spill_backoff_ns == 0 ? kFirstSpillBackoffNs
                                           : std::min(2 * spill_backoff_ns, kLongestSpillBackoffNs);
  spill_retry_at_ns = sat_add(now, spill_backoff_ns);
  const std::uint64_t secs = spill_backoff_ns / 1'000'000'000;
  if (spill_failure_streak == 1) {
    ZLOG_ERROR("spill", "Spill failed: {}", error);
    ZLOG_WARN("spill",
              "Spilling to disk fails: values stay in memory and the worker pauses only at its memory limit; "
              "spilling is tried again in {} s",
              secs);
  } else {
    ZLOG_WARN("spill", "Spill failed: {} ({} failed spills in a row; spilling is tried again in {} s)", error,
              spill_failure_streak, secs);
  }
}

// Clearing the wait as well as the streak makes the next failure start again at 1 s, logged as a
// first one.
void WorkerStateData::note_spill_success() {
  if (!spill_failing()) return;
  ZLOG_WARN("spill", "Spilling works again after {} failed spills", spill_failure_streak);
  spill_failure_streak = 0;
  spill_backoff_ns = 0;
  spill_retry_at_ns = 0;
}

// Both marks are erased whatever the other says, so neither outlives its disk operation and gets
// applied to a later one for the same key. Callers run this before they ask for new I/O.
std::pair<bool, bool> WorkerStateData::settle_io_sets(const TaskKey& key, TextSet& in_flight, TextSet& freed,
                                                      TextSet& restored) {
  in_flight.erase(key);
  const bool was_freed = freed.erase(key) > 0;
  const bool was_restored = restored.erase(key) > 0;
  return {was_freed, was_restored};
}

Instructions WorkerStateData::on(events::SpillComplete&& e, std::uint64_t now) {
  const TaskKey& key = e.key;
  auto [freed, restored] = settle_io_sets(key, spilling, freed_while_spilling, restored_while_spilling);
  // The value was let go or replaced during the write, so the new file is not recorded as spilled.
  // A restored value stays in memory untouched; only a freed one is removed.
  if (freed || restored) {
    ZLOG_DEBUG("spill", "Deleting stale spill file for {} (freed={}, restored={})", key.view(), freed, restored);
    if (freed) remove_data(key, now);
    Instructions out;
    out.emplace_back(DeleteSpillFile{std::move(e.path)});
    append(out, apply_deferred_landing(key, now));
    append(out, maybe_do_io(now));
    append(out, maybe_start_executing(now));
    return out;
  }

  // The same size leaves the managed total and enters the spilled one, and is kept in the entry so
  // that an unspill can move it back. A key with no recorded size counts as 0 in both.
  std::int64_t size = 0;
  if (auto it = data_sizes.find(key); it != data_sizes.end()) size = it->second;
  data.erase(key);
  sub_size(managed_bytes, size);
  spilled.insert_or_assign(key, SpilledEntry{std::move(e.path), size});
  add_size(current_spilled_bytes, size);
  // This comes before the pause check, which uses a higher threshold while spills are failing.
  note_spill_success();
  update_pause_state(now);
  if (auto it = tasks.find(key); it != tasks.end()) it->second.state = WorkerTaskState::Disk;

  // Ready tasks that need the value now wait for it to come back.
  std::vector<TaskKey> displaced;
  // Keys are gathered first because the transitions below may change the ready heap, which must
  // not happen while it is being walked.
  for (const ReadyTask& t : ready) {
    auto it = tasks.find(t.key);
    if (it != tasks.end() && it->second.dependencies.contains(key)) displaced.push_back(t.key);
  }
  Recommendations recs;
  for (const TaskKey& t : displaced) recs.insert(t, WorkerTaskState::WaitingOnDisk);
  Instructions out = process_recs(std::move(recs), now);
  for (const TaskKey& t : displaced)
    if (auto it = tasks.find(t); it != tasks.end()) it->second.waiting_for_disk.insert(key);

  // Tasks already waiting change no state here, but they must learn that this input now has to be
  // read back before they can run.
  auto note_on_disk = [&](const TaskKey& t) {
    auto it = tasks.find(t);
    if (it != tasks.end() && it->second.dependencies.contains(key)) it->second.waiting_for_disk.insert(key);
  };
  for (const TaskKey& t : waiting) note_on_disk(t);
  for (const ReadyTask& t : waiting_on_disk) note_on_disk(t.key);

  append(out, maybe_do_io(now));
  append(out, maybe_start_executing(now));
  return out;
}

Instructions WorkerStateData::on(events::SpillFailed&& e, std::uint64_t now) {
  const TaskKey& key = e.key;
  auto [freed, restored] = settle_io_sets(key, spilling, freed_while_spilling, restored_while_spilling);
  // A failed write of a value that was freed or replaced leaves the streak and back-off alone. No
  // file deletion is ordered either, as the event brings no path to record.
  if (freed || restored) {
    ZLOG_DEBUG("spill", "Spill failed for {} (freed={}, restored={}): {}", key.view(), freed, restored, e.error);
    if (freed) remove_data(key, now);
    Instructions out = apply_deferred_landing(key, now);
    append(out, maybe_do_io(now));
    // A paused worker starts its next task only once no disk work is in
    // flight, and nothing else would ask it again.
    append(out, maybe_start_executing(now));
    return out;
  }
  // The value stays in memory; a policy step after the back-off may choose
  // it again. Meanwhile the worker pauses only at its limit.
  note_spill_failure(e.error, now);
  // A failure can end a pause, since it lifts the threshold. With pause at 0.8 and resume at 0.6,
  // the failing state pauses above 1.0 and resumes below 0.8, so a worker paused at 0.75 resumes
  // here.
  update_pause_state(now);
  Instructions out = maybe_do_io(now);
  append(out, maybe_start_executing(now));
  return out;
}

Instructions WorkerStateData::on(events::UnspillComplete&& e, std::uint64_t now) {
  const TaskKey& key = e.key;
  auto [freed, restored] = settle_io_sets(key, unspilling, freed_while_unspilling, restored_while_unspilling);
  // The value just read is outdated and is dropped before anything else is ordered.
  if (freed || restored) {
    ZLOG_DEBUG("spill", "Discarding stale unspill of {} (freed={}, restored={})", key.view(), freed, restored);
    { DataValue dropped = std::move(e.value); }
    std::optional<std::string> file;
    if (freed) file = remove_data(key, now);
    // The file comes either from the removal above or, for a key stored again, from its old
    // spilled entry. The first source to give a path wins, so one deletion at most is ordered.
    if (!file) {
      // A restored key keeps the size of its new value.
      if (auto sp = spilled.find(key); sp != spilled.end()) {
        sub_size(current_spilled_bytes, sp->second.nbytes);
        file = std::move(sp->second.path);
        spilled.erase(sp);
      }
    }
    // The old entry must be gone by now: a deferred landing may record a new file under the same
    // key, which the cleanup above would otherwise take for the old one.
    Instructions out = apply_deferred_landing(key, now);
    append(out, maybe_do_io(now));
    if (file) out.emplace_back(DeleteSpillFile{std::move(*file)});
    append(out, maybe_start_executing(now));
    return out;
  }

  // Path and size are taken out before the entry is erased, because the erase invalidates the
  // iterator. Without an entry the size counts as 0 and no deletion is ordered.
  std::optional<std::string> old_path;
  std::int64_t nbytes = 0;
  if (auto sp = spilled.find(key); sp != spilled.end()) {
    old_path = std::move(sp->second.path);
    nbytes = sp->second.nbytes;
    spilled.erase(sp);
    sub_size(current_spilled_bytes, nbytes);
  }
  data.insert_or_assign(key, std::move(e.value));
  add_size(managed_bytes, nbytes);
  update_pause_state(now);
  if (auto it = tasks.find(key); it != tasks.end()) it->second.state = WorkerTaskState::Memory;

  Recommendations recs;
  // The value and its task state are already in memory here, so tasks woken by it find their input
  // present.
  wake_waiting_tasks(key, recs);
  Instructions out = process_recs(std::move(recs), now);
  if (old_path) out.emplace_back(DeleteSpillFile{std::move(*old_path)});
  append(out, maybe_start_executing(now));
  append(out, maybe_do_io(now));
  return out;
}

Result<Instructions> WorkerStateData::on(events::UnspillFailed&& e, std::uint64_t now) {
  const TaskKey& key = e.key;
  auto [freed, restored] = settle_io_sets(key, unspilling, freed_while_unspilling, restored_while_unspilling);
  // A free or a newer value explains the failed read, so the step goes on: the old entry and its
  // bytes are dropped, and a restored value in memory is kept.
  if (freed || restored) {
    ZLOG_DEBUG("spill", "Unspill failed for {} (freed={}, restored={}): {}", key.view(), freed, restored, e.error);
    if (freed) (void)remove_data(key, now);
    if (auto sp = spilled.find(key); sp != spilled.end()) {
      sub_size(current_spilled_bytes, sp->second.nbytes);
      spilled.erase(sp);
    }
    Instructions out = apply_deferred_landing(key, now);
    append(out, maybe_do_io(now));
    append(out, maybe_start_executing(now));
    return out;
  }
  // Nothing explains the failure: a spilled value is lost.
  auto sp = spilled.find(key);
  // The error replaces the instruction list, and the spilled entry stays in place for the message.
  // The key itself no longer shows among the active unspills, since its mark was cleared above.
  return fail(fmt::format(
      "FATAL: Unspill failed for key '{}' with error: {}. Path in spilled map: {}. This is a bug - spill files "
      "should never go missing. Spilled entries: {}, Active spilling: {}, Active unspilling: {}",
      key.view(), e.error, sp != spilled.end() ? quote_text(sp->second.path) : std::string("NOT IN SPILLED MAP"),
      spilled.size(), key_set_text(spilling), key_set_text(unspilling)));
}

}  // namespace zelkor::core::worker
