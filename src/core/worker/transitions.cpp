// Task state changes: recommendations applied one key at a time.

#include <fmt/format.h>

#include "core/base/text_forms.hpp"
#include "core/observe/log.hpp"
#include "core/worker/state.hpp"

namespace zelkor::core::worker {

namespace {

// The heaps are filled and emptied with an entry built anew from the record, so a priority that
// changed while the task was queued would hand remove a different entry than add got.
ReadyTask queued(const WorkerTaskData& rec) { return ReadyTask{rec.key, rec.queue_priority()}; }

}  // namespace

Instructions WorkerStateData::process_recs(Recommendations recs, std::uint64_t now) {
  Instructions out;
  process_recs(std::move(recs), now, out);
  return out;
}

// Appends to the caller's `out` because transition calls back into this with the tasks it wakes:
// one list then holds the instructions of outer and nested batches in the order they arose.
void WorkerStateData::process_recs(Recommendations recs, std::uint64_t now, Instructions& out) {
  // An earlier transition may have moved or dropped a later key's task.
  recs.for_each([&](const TaskKey& key, WorkerTaskState to) {
    auto it = tasks.find(key);
    if (it == tasks.end() || it->second.state == to) return;
    transition(key, to, now, out);
  });
}

// Each branch handles one pair of states and moves the key between queues along with rec.state. A
// pair with no branch, which includes a call for the state the task already has, ends in the
// warning at the bottom; process_recs filters out that same-state case beforehand.
void WorkerStateData::transition(const TaskKey& key, WorkerTaskState to, std::uint64_t now, Instructions& out) {
  using S = WorkerTaskState;
  auto it = tasks.find(key);
  if (it == tasks.end()) return;
  // Points into `tasks`. No branch uses it after a nested process_recs or after tasks.erase, since
  // either can drop records from that table.
  WorkerTaskData& rec = it->second;
  const S from = rec.state;

  if (from == S::Released && to == S::Waiting) {
    rec.state = S::Waiting;
    waiting.insert(key);
  } else if (from == S::Released && to == S::WaitingOnDisk) {
    rec.state = S::WaitingOnDisk;
    waiting_on_disk.add(queued(rec));
  } else if (from == S::Released && to == S::Ready) {
    rec.state = S::Ready;
    ready.add(queued(rec));
    maybe_start_executing(now, out);
  } else if (from == S::Waiting && to == S::WaitingOnDisk) {
    rec.state = S::WaitingOnDisk;
    waiting.erase(key);
    waiting_on_disk.add(queued(rec));
  } else if (from == S::Waiting && to == S::Ready) {
    rec.state = S::Ready;
    waiting.erase(key);
    ready.add(queued(rec));
    maybe_start_executing(now, out);
  } else if (from == S::WaitingOnDisk && to == S::Ready) {
    rec.state = S::Ready;
    waiting_on_disk.remove(queued(rec));
    ready.add(queued(rec));
    maybe_start_executing(now, out);
  } else if (from == S::Ready && to == S::Waiting) {
    rec.state = S::Waiting;
    ready.remove(queued(rec));
    waiting.insert(key);
  } else if (from == S::WaitingOnDisk && to == S::Waiting) {
    rec.state = S::Waiting;
    waiting_on_disk.remove(queued(rec));
    waiting.insert(key);
  } else if (from == S::Ready && to == S::WaitingOnDisk) {
    rec.state = S::WaitingOnDisk;
    ready.remove(queued(rec));
    waiting_on_disk.add(queued(rec));
  } else if (from == S::Ready && to == S::Executing) {
    TextMap<DataValue> inputs;
    std::vector<TaskKey> on_disk;
    std::vector<TaskKey> missing;
    // Sorts the inputs three ways, and the worst kind found decides. With a in memory, b spilled
    // and c held nowhere, inputs is {a}, on_disk is [b] and missing is [c], so the task errs;
    // without c it goes back to waiting for b.
    for (const TaskKey& dep : rec.dependencies) {
      // Tested before the lookups, so a value that is held but whose run does not fit the task
      // counts as missing.
      if (!held_run_fits(rec, dep)) {
        missing.push_back(dep);
      } else if (auto v = data.find(dep); v != data.end()) {
        inputs.emplace(dep, v->second);
      } else if (spilled.contains(dep)) {
        on_disk.push_back(dep);
      } else {
        missing.push_back(dep);
      }
    }
    ready.remove(queued(rec));
    if (missing.empty() && on_disk.empty()) {
      // An id is used up only when the task is really handed out. The record and the Execute
      // instruction carry the same one, which tells this run of the key from an earlier one.
      const std::uint64_t id = next_dispatch_id++;
      rec.state = S::Executing;
      rec.dispatch_id = id;
      executing.insert(key);
      out.emplace_back(Execute{
          .key = key,
          .run_spec = rec.run_spec ? *rec.run_spec : SharedBytes{},
          .inputs = std::move(inputs),
          .trace_id = rec.trace_ctx.trace_id,
          .parent_span_id = rec.trace_ctx.span_id,
          .dispatch_id = id,
      });
    } else if (missing.empty()) {
      // An input was spilled after the task became ready: wait for the unspill.
      rec.state = S::WaitingOnDisk;
      // Holds just the inputs found spilled now. Nothing is missing on this path, so
      // waiting_for_data is emptied.
      rec.waiting_for_disk = TextSet(on_disk.begin(), on_disk.end());
      rec.waiting_for_data.clear();
      waiting_on_disk.add(queued(rec));
    } else {
      std::string text = fmt::format("Worker invariant violation: task {} was Ready but missing dependencies {}",
                                     key.view(), list_form(missing));
      rec.state = S::Error;
      rec.waiting_for_data = TextSet(missing.begin(), missing.end());
      rec.waiting_for_disk = TextSet(on_disk.begin(), on_disk.end());
      out.emplace_back(SendToScheduler{to_scheduler::TaskErred{
          .key = key,
          .worker = address,
          .exception = Bytes(text.begin(), text.end()),
          .traceback = text,
      }});
    }
  } else if (from == S::Executing && to == S::Memory) {
    remove_dependent(key, rec.dependencies);
    rec.state = S::Memory;
    executing.erase(key);
    if (auto ps = pending_sends.find(key); ps != pending_sends.end()) {
      // The list is moved out and its entry erased, so each request is answered once. Two waiting
      // peers give two instructions, both for this one key.
      std::vector<WorkerAddress> peers = std::move(ps->second);
      pending_sends.erase(ps);
      for (auto& peer : peers) out.emplace_back(SendDataToWorker{.keys = {key}, .to_worker = std::move(peer)});
    }
    if (auto pc = pending_client_sends.find(key); pc != pending_client_sends.end()) {
      std::vector<ClientId> clients = std::move(pc->second);
      pending_client_sends.erase(pc);
      for (auto& client : clients) out.emplace_back(SendDataForClients{.keys = {key}, .client = std::move(client)});
    }
    // Woken tasks are handled after the sends above are in `out`, so their instructions follow
    // them. The key has already left `executing` by then.
    Recommendations woken;
    wake_waiting_tasks(key, woken);
    process_recs(std::move(woken), now, out);
    maybe_start_executing(now, out);
  } else if (from == S::Executing && to == S::Error) {
    remove_dependent(key, rec.dependencies);
    rec.state = S::Error;
    executing.erase(key);
    // The scheduler tells the clients about the error.
    pending_client_sends.erase(key);
    maybe_start_executing(now, out);
  } else if (from == S::Memory && to == S::Released) {
    // When remove_data returns a path, deleting that file is left to an instruction. The record is
    // erased rather than set to Released, so a later recommendation for the key finds nothing and
    // is skipped.
    if (auto path = remove_data(key, now)) out.emplace_back(DeleteSpillFile{std::move(*path)});
    tasks.erase(key);
    maybe_start_executing(now, out);
  } else {
    ZLOG_WARN("lifecycle", "unhandled worker transition {} -> {} for {} \u2014 setting state without queue update",
              to_text(from), to_text(to), key.view());
    rec.state = to;
  }
}

}  // namespace zelkor::core::worker
