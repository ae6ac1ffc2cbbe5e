// The scheduler's requests: fetch for a client, free, clear, cancel and send.
// None waits: work still in flight is settled when its outcome arrives.

#include "core/observe/log.hpp"
#include "core/observe/tracing.hpp"
#include "core/worker/state.hpp"

namespace zelkor::core::worker {

Instructions WorkerStateData::on(events::GetData&& e, std::uint64_t) {
  // The runtime looks the values up when it carries this out. A value this
  // worker is still computing would not be found then: the request waits
  // for the task to finish instead. So does one for a task asked for again
  // while its released run still holds a thread: it runs once that ends.
  std::vector<TaskKey> now;
  now.reserve(e.keys.size());
  for (TaskKey& key : e.keys) {
    auto it = tasks.find(key);
    const bool computing =
        it != tasks.end() && !data.contains(key) && !spilled.contains(key) &&
        (it->second.state == WorkerTaskState::Waiting || it->second.state == WorkerTaskState::WaitingOnDisk ||
         it->second.state == WorkerTaskState::Ready || it->second.state == WorkerTaskState::Executing ||
         (it->second.state == WorkerTaskState::Released && it->second.run_spec && executing.contains(key)));
    if (computing)
      pending_client_sends[key].push_back(e.for_client);
    else
      now.push_back(std::move(key));
  }
  Instructions out;
  if (!now.empty() || e.keys.empty())
    out.emplace_back(SendDataForClients{.keys = std::move(now), .client = std::move(e.for_client)});
  return out;
}

Instructions WorkerStateData::on(events::FreeKeys&& e, std::uint64_t now) {
  Instructions out;
  // A FreeKeys may have been sent before the push that brought the value
  // now held, and the scheduler counts this worker as its holder once the
  // push is reported. Which of the two came first only the scheduler can
  // tell, so every pushed value freed here is reported.
  std::vector<TaskKey> pushed;
  for (std::size_t i = 0; i < e.keys.size(); ++i) {
    const TaskKey& key = e.keys[i];
    // A copy of a given run goes only while that run is what is held: a
    // value pushed since is another run's, and stays.
    const std::uint64_t run = e.runs.size() == e.keys.size() ? e.runs[i] : 0;
    if (run != 0 && view().held_run(key) != run) continue;
    if (received_by_push.erase(key) > 0) pushed.push_back(key);
    append(out, free_key(key, now));
  }
  if (!pushed.empty())
    out.emplace_back(SendToScheduler{to_scheduler::PushedDataFreed{.keys = std::move(pushed), .worker = address}});
  append(out, maybe_start_executing(now));
  append(out, maybe_do_io(now));
  return out;
}

Instructions WorkerStateData::on(events::SendData&& e, std::uint64_t) {
  Instructions out;
  std::vector<TaskKey> in_memory;
  for (TaskKey& key : e.keys) {
    if (released_in_flight(key)) {
      pending_sends[key].push_back(e.to_worker);
    } else if (data.contains(key)) {
      in_memory.push_back(std::move(key));
    } else if (auto sp = spilled.find(key); sp != spilled.end()) {
      out.emplace_back(SendSpilledToWorker{.path = sp->second.path, .key = key, .to_worker = e.to_worker});
    } else {
      // Not held yet: sent when its task reaches memory.
      pending_sends[key].push_back(e.to_worker);
    }
  }
  if (!in_memory.empty())
    out.emplace_back(SendDataToWorker{.keys = std::move(in_memory), .to_worker = std::move(e.to_worker)});
  return out;
}

Instructions WorkerStateData::on(events::CancelCompute&& e, std::uint64_t now) {
  const TaskKey& key = e.key;
  const bool was_executing = executing.contains(key);
  // Every cancel is answered once: a run that goes on answers when it ends
  // (one run holds one thread, so a repeated cancel is answered now).
  Instructions out;
  if (!was_executing || !cancels_owed.insert(key).second)
    out.emplace_back(SendToScheduler{to_scheduler::CancelComputeDone{.keys = {key}, .worker = address}});
  auto it = tasks.find(key);
  const bool held = it != tasks.end() &&
                    (it->second.state == WorkerTaskState::Memory || it->second.state == WorkerTaskState::Disk);
  if (held && !was_executing && it->second.run != 0 && view().held_run(key) > it->second.run) {
    // The value held is a later run's, pushed here: the cancelled run's
    // record goes, the value stays.
    remove_dependent(key, it->second.dependencies);
    tasks.erase(it);
    append(out, maybe_do_io(now));
    return out;
  }
  if (held && !was_executing) {
    // The scheduler let go of this run and may assign the key here again
    // right behind this cancel, perhaps with other work: the value goes now,
    // so that the new request is not taken for a duplicate. A report of the
    // run still on its way arrives before this cancel's answer, and the
    // scheduler takes it for stale.
    remove_dependent(key, it->second.dependencies);
    append(out, on(events::FreeKeys{.keys = {key}}, now));
    return out;
  }
  const ReadyTask queued{key, it != tasks.end() ? it->second.queue_priority() : TaskPriority{}};
  ready.remove(queued);
  waiting_on_disk.remove(queued);
  waiting.erase(key);
  pending_sends.erase(key);
  pending_client_sends.erase(key);

  if (it != tasks.end()) {
    if (was_executing) {
      // A new request for the key waits for the stale outcome.
      keep_record_for_stale_outcome(it->second);
    } else {
      remove_dependent(key, it->second.dependencies);
      tasks.erase(it);
    }
  }
  append(out, maybe_do_io(now));
  return out;
}

Instructions WorkerStateData::on(events::ClearState&&, std::uint64_t now) {
  Instructions out;
  std::vector<TaskKey> held;
  held.reserve(data.size() + spilled.size());
  for (const auto& [key, value] : data) held.push_back(key);
  for (const auto& [key, entry] : spilled) held.push_back(key);
  for (const TaskKey& key : held) append(out, remove_data_honoring_io(key, now));
  // Files still being written are deleted when their landing arrives.
  for (const TaskKey& key : receiving_to_disk) freed_while_receiving.insert(key);

  received_by_push.clear();
  tasks.clear();
  dependents.clear();
  executing.clear();
  cancels_owed.clear();
  waiting.clear();
  pending_sends.clear();
  pending_client_sends.clear();
  transfer_startstops.clear();
  unspill_startstops.clear();
  clear_task_queues();

  paused_since.reset();
  idle = false;
  paused = false;
  spill_count = spill_bytes = spill_compressed_bytes = serialize_ns = compress_ns = write_ns = fsync_ns = 0;
  unspill_count = unspill_bytes = unspill_compressed_bytes = read_ns = decompress_ns = deserialize_ns = 0;
  recv_count = recv_bytes = recv_keys = recv_ns = recv_deserialize_ns = recv_wire_ns = recv_queue_ns =
      recv_decompress_ns = recv_to_disk_count = 0;
  spill_prefixes.clear();
  (void)take_spans();

  out.emplace_back(SendToScheduler{to_scheduler::StateCleared{
      .worker = address,
      .data_count = data.size(),
      .spilled_count = spilled.size(),
  }});
  return out;
}

}  // namespace zelkor::core::worker
