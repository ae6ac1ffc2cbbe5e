/*
 * Keeps the scheduler's shared counts and indexes in step with its records. Each task state change
 * goes through one setter, which moves the task between the per-state counts of its prefix and
 * group, adjusts their in-memory byte totals and logs the transition. Prefix ids and the set of
 * workers with a free thread are maintained here too.
 */
#include "core/scheduler/state.hpp"

#include <algorithm>

#include "core/base/arith.hpp"

namespace zelkor::core::scheduler {

SchedulerState::SchedulerState(SchedulerSettings settings, SchedulerTuning tun, Time created)
    : SchedulerTables(settings, tun),
      now_(created),
      started_mono_ns_(created.mono_ns),
      book_(TransferBook::Tables{transfers, workers, tasks, events, transfer_credit_count, now_, now_event_us_}),
      placement_(*this) {}

std::uint32_t SchedulerState::get_or_create_prefix(const TaskKey& key) {
  // The tasks of a graph come in runs of one prefix: the last one found
  // answers most lookups without splitting the key or hashing the name.
  if (last_prefix_ < prefixes.size() && key_split_is(key.view(), prefixes[last_prefix_].name.view()))
    return last_prefix_;
  std::string_view name = key_split(key.view());
  auto it = prefix_index.find(name);
  if (it != prefix_index.end()) return last_prefix_ = it->second;
  // The id is the record's index in prefixes, so removing or reordering entries would break the
  // ids that tasks and prefix_index hold.
  auto id = static_cast<std::uint32_t>(prefixes.size());
  PrefixRecord rec;
  rec.name = SharedText(name);
  // Must precede the push_back, which moves rec.name away.
  prefix_index.emplace(rec.name, id);
  prefixes.push_back(std::move(rec));
  return last_prefix_ = id;
}

void SchedulerState::add_client(const ClientId& client) {
  // Adding a client already present replaces its state with a fresh one.
  clients.insert_or_assign(client, SchedClientState{client, {}});
}


void SchedulerState::set_task_state(const TaskKey& key, SchedulerTaskState s) {
  if (TaskState* ts = task(key)) set_task_state(*ts, s);
}

void SchedulerState::set_task_state(TaskState& t, SchedulerTaskState s) {
  // An unchanged state moves no counts and logs no event.
  if (t.state == s) return;
  TaskState* ts = &t;
  const SchedulerTaskState old = ts->state;
  auto move_counts = [&](StateCounts& counts, std::int64_t& memory_bytes) {
    auto& oc = counts[static_cast<std::size_t>(old)];
    if (oc > 0) --oc;
    ++counts[static_cast<std::size_t>(s)];
    // Takes off the current nbytes, so a size changed while in Memory must be reflected in these
    // totals separately.
    if (old == SchedulerTaskState::Memory) memory_bytes = sub_floor0(memory_bytes, ts->nbytes);
    if (s == SchedulerTaskState::Memory) memory_bytes = sat_add(memory_bytes, ts->nbytes);
  };
  if (ts->prefix < prefixes.size()) {
    auto& p = prefixes[ts->prefix];
    move_counts(p.state_counts, p.memory_bytes);
  }
  if (ts->has_group() && ts->group < groups.size()) {
    auto& g = groups[ts->group];
    move_counts(g.state_counts, g.memory_bytes);
  }
  ts->state = s;
  log_event(ev::Transition{ts->key, old, s});
}

std::optional<WorkerAddress> SchedulerState::first_registered_holder(const TaskState& ts,
                                                                     const WorkerAddress* except) const {
  return scheduler::first_registered_holder(workers, ts, except);
}

void SchedulerState::update_free_thread(SchedWorkerState& ws) {
  // With 4 usable threads, 3 runnable tasks leave the worker free and 4 do not.
  const bool free = ws.runnable_count() < ws.usable_threads();
  // listed_free mirrors membership in free_thread_workers, so the set is touched only when the
  // answer flips.
  if (free == ws.listed_free) return;
  ws.listed_free = free;
  if (free) {
    free_thread_workers.insert(ws.address);
  } else {
    free_thread_workers.remove(ws.address);
  }
}

}  // namespace zelkor::core::scheduler
