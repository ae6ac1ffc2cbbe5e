// The worker's steps around its state, in the order the state relies on.

#include "core/worker/driver.hpp"

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "core/observe/log.hpp"
#include "core/worker/detail.hpp"
#include "core/worker/prefix_entry.hpp"

namespace zelkor::core::worker {

// The driver's way into the state it steps: its tables and its operations.
class DriverAccess {
 public:
  // The reference aliases the state itself, so what a step writes through it is already in place
  // when the next event is handled.
  static WorkerTables& tables(WorkerStateData& state) noexcept { return state; }
  static Result<Instructions> handle_event(WorkerStateData& state, WorkerEvent event, std::uint64_t now) {
    return state.handle_event(std::move(event), now);
  }
  static void store_data(WorkerStateData& state, const TaskKey& key, DataValue value, std::int64_t nbytes,
                         std::uint64_t now) {
    state.store_data(key, std::move(value), nbytes, now);
  }
  static bool update_pause_state(WorkerStateData& state, std::uint64_t now) { return state.update_pause_state(now); }
  static Instructions maybe_start_executing(WorkerStateData& state, std::uint64_t now) {
    return state.maybe_start_executing(now);
  }
  static Instructions maybe_do_io(WorkerStateData& state, std::uint64_t now) { return state.maybe_do_io(now); }
};

namespace {

using Fed = Result<Instructions>;

// Joins what a step prepared in out with what the state answered to its event. On an error the
// whole of out is dropped, its fate, unused value and kick_io included, and only the error goes
// back; table changes the step made beforehand stay.
Result<StepResult> fed(Fed r, StepResult out = {}) {
  if (!r) return std::unexpected(std::move(r.error()));
  append(out.instructions, std::move(*r));
  return out;
}

// A batch is unrolled into one ComputeTask event per spec, a single task becomes the same event,
// and other messages pass through as events of their own type.
Result<StepResult> scheduler_request(WorkerStateData& st, inputs::SchedulerRequest&& req, std::uint64_t now) {
  return std::visit(
      [&](auto&& m) -> Result<StepResult> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, to_worker::ComputeTasks>) {
          StepResult out;
          for (ComputeTaskSpec& t : m.tasks) {
            Fed r = DriverAccess::handle_event(st, events::ComputeTask(std::move(t)), now);
            // The first error ends the batch: later specs are not fed, and the error is returned
            // in place of the instructions gathered so far.
            if (!r) return std::unexpected(std::move(r.error()));
            append(out.instructions, std::move(*r));
          }
          return out;
        } else if constexpr (std::is_same_v<T, to_worker::ComputeTask>) {
          // m has a name and so is an lvalue; the cast views it as an rvalue of the spec type,
          // which lets the event be built by moving instead of copying.
          return fed(DriverAccess::handle_event(st, events::ComputeTask(static_cast<ComputeTaskSpec&&>(m)), now));
        } else {
          return fed(DriverAccess::handle_event(st, WorkerEvent(std::move(m)), now));
        }
      },
      std::move(req.message));
}

// The record an outcome belongs to, while it still stands for that dispatch.
WorkerTaskData* current_record(WorkerStateData& st, const TaskKey& key, std::uint64_t dispatch_id) {
  WorkerTables& tables = DriverAccess::tables(st);
  auto it = tables.tasks.find(key);
  // Both a missing key and a newer dispatch give null. If the key was dispatched again as 8, an
  // outcome that still carries 7 finds the record but does not match it.
  if (it == tables.tasks.end() || it->second.dispatch_id != dispatch_id) return nullptr;
  return &it->second;
}

// A released record is kept only to take its stale outcome.
bool wanted(const WorkerTaskData& rec) { return rec.state != WorkerTaskState::Released; }

// Sorts a finished run into one of three fates. Stale feeds no event and hands the value back;
// Taken stores the value and then feeds the completion; Unwanted hands the value back but still
// feeds the completion, because the record is there to receive it.
Result<StepResult> execution_finished(WorkerStateData& st, inputs::ExecutionFinished&& in, std::uint64_t now) {
  WorkerTables& tables = DriverAccess::tables(st);
  StepResult out;
  WorkerTaskData* rec = current_record(st, in.key, in.dispatch_id);
  if (rec == nullptr) {
    ZLOG_DEBUG("zelkor_worker::loops", "Discarding stale result for {} (freed or dispatch superseded)", in.key.view());
    out.fate = OutcomeFate::Stale;
    out.unused_value = std::move(in.value);
    return out;
  }
  // A value of a later run of the key, pushed here while this run went on,
  // is not overwritten by this run's: this run's cancel is on its way.
  const std::uint64_t held_run = st.view().held_run(in.key);
  // With rec->run at 3, a held run of 3 or less lets the value in, while a held run of 5 makes it
  // Unwanted. A rec->run of 0 skips the comparison.
  if (wanted(*rec) && (rec->run == 0 || held_run <= rec->run)) {
    out.fate = OutcomeFate::Taken;
    // The inputs' arrival records go with the completion.
    for (const TaskKey& dep : rec->dependencies) {
      // Moved out rather than copied: the first completion that depends on this key reports its
      // arrival, and a later task using the same key finds no entry unless a new one is recorded.
      if (auto t = tables.transfer_startstops.find(dep); t != tables.transfer_startstops.end()) {
        in.startstops.push_back(t->second);
        tables.transfer_startstops.erase(t);
      }
      if (auto u = tables.unspill_startstops.find(dep); u != tables.unspill_startstops.end()) {
        in.startstops.push_back(u->second);
        tables.unspill_startstops.erase(u);
      }
    }
    // Stored before the completion is fed: the completion hands the value on.
    {
      // The inner block ends the span before the completion is fed, so it covers the store alone.
      auto span = span_with_key("worker.store_data", in.trace_id, in.parent_span_id, in.key);
      DriverAccess::store_data(st, in.key, std::move(in.value), in.nbytes, now);
    }
  } else {
    out.fate = OutcomeFate::Unwanted;
    out.unused_value = std::move(in.value);
  }
  // Reached for Taken and Unwanted alike. The start and stop records go along by move, together
  // with the arrivals collected above.
  return fed(DriverAccess::handle_event(st, events::TaskFinished{in.key, in.nbytes, in.thread_id, std::move(in.startstops)}, now),
             std::move(out));
}

Result<StepResult> execution_erred(WorkerStateData& st, inputs::ExecutionErred&& in, std::uint64_t now) {
  WorkerTaskData* rec = current_record(st, in.key, in.dispatch_id);
  if (rec == nullptr) {
    ZLOG_DEBUG("zelkor_worker::loops", "Discarding stale error for {} (freed or dispatch superseded)", in.key.view());
    StepResult out;
    out.fate = OutcomeFate::Stale;
    return out;
  }
  StepResult out;
  // Decided before the event is fed, since handling the error may change the record that rec
  // points to.
  out.fate = wanted(*rec) ? OutcomeFate::Taken : OutcomeFate::Unwanted;
  return fed(DriverAccess::handle_event(st, events::TaskErred{in.key, std::move(in.exception), std::move(in.traceback)}, now),
             std::move(out));
}

// Chooses between memory and disk for values about to be received. The default plan means memory;
// a disk plan also marks each key as being received and gives it a path, so asking for a plan
// changes the state.
LandingPlan plan_landing(WorkerStateData& st, const inputs::LandingRequest& in) {
  WorkerTables& tables = DriverAccess::tables(st);
  LandingPlan plan;
  // Without a limit there is no fraction to compare, a limit of 0 would be a division by zero, and
  // without a directory there is nowhere to write.
  if (!tables.memory_limit || *tables.memory_limit == 0 || !tables.spill_dir) return plan;
  // The process figure is only as fresh as the last memory sample, while managed_bytes is the
  // state's own count, so the larger of the two is used.
  const std::uint64_t held = std::max(tables.managed_bytes, tables.process_memory_bytes);
  // With a limit of 1000, 600 managed, 650 in the process and 100 in flight, this is 750 / 1000 =
  // 0.75. A threshold of 0.7 then sends the values to disk; a threshold of 0.75 does not, as the
  // comparison is strict.
  const double fraction =
      static_cast<double>(sat_add(held, in.in_flight_bytes)) / static_cast<double>(*tables.memory_limit);
  if (!(fraction > tables.receive_to_disk_fraction)) return plan;
  plan.to_disk = true;
  plan.paths.reserve(in.entries.size());
  for (const auto& e : in.entries) {
    // Marked before any write is reported, so the state knows of the key in the meantime;
    // landed_on_disk removes the mark for keys whose write failed.
    tables.receiving_to_disk.insert(e.key);
    // Paths follow the order of in.entries, so path i belongs to entry i. The counter moves on for
    // each entry, so no two entries share a counter value.
    plan.paths.push_back(
        fmt::format("{}/{}", *tables.spill_dir, received_file_name(e.key.view(), ++tables.spill_file_counter)));
  }
  return plan;
}

// Keeps the arrival times that execution_finished later attaches to a dependent's completion. A
// newer arrival of the key replaces the older one; without a window an existing entry is left
// alone.
void record_window(WorkerStateData& st, const std::optional<inputs::TransferWindow>& w, const TaskKey& key) {
  WorkerTables& tables = DriverAccess::tables(st);
  if (w) {
    tables.transfer_startstops.insert_or_assign(key,
                                                Startstop{StartstopAction::Transfer, w->start_ns, w->received_ns});
  }
}

// One call stands for one receive, however many keys it carried: recv_count rises by one and the
// keys are added separately.
void add_receive_figures(WorkerStateData& st, const inputs::ReceiveFigures& f) {
  WorkerTables& tables = DriverAccess::tables(st);
  tables.recv_count = sat_add(tables.recv_count, std::uint64_t{1});
  tables.recv_bytes = sat_add(tables.recv_bytes, f.serialized_bytes);
  tables.recv_deserialize_ns = sat_add(tables.recv_deserialize_ns, f.deserialize_ns);
  tables.recv_keys = sat_add(tables.recv_keys, f.keys);
  tables.recv_wire_ns = sat_add(tables.recv_wire_ns, f.wire_ns);
  tables.recv_queue_ns = sat_add(tables.recv_queue_ns, f.queue_ns);
  tables.recv_decompress_ns = sat_add(tables.recv_decompress_ns, f.decompress_ns);
}

// A value written to disk, by a spill or straight from a peer: the
// worker's spill totals and its key prefix's row.
void add_spill_figures(WorkerStateData& st, const TaskKey& key, const inputs::SpillFigures& f) {
  WorkerTables& tables = DriverAccess::tables(st);
  tables.spill_count = sat_add(tables.spill_count, std::uint64_t{1});
  tables.spill_bytes = sat_add(tables.spill_bytes, f.logical_bytes);
  tables.spill_compressed_bytes = sat_add(tables.spill_compressed_bytes, f.disk_bytes);
  tables.serialize_ns = sat_add(tables.serialize_ns, f.serialize_ns);
  tables.compress_ns = sat_add(tables.compress_ns, f.compress_ns);
  tables.write_ns = sat_add(tables.write_ns, f.write_ns);
  tables.fsync_ns = sat_add(tables.fsync_ns, f.fsync_ns);
  SpillPrefixMetrics& p = prefix_entry(tables.spill_prefixes, key_split(key.view()));
  p.spill_keys += 1;
  p.spill_logical_bytes = sat_add(p.spill_logical_bytes, f.logical_bytes);
  p.spill_disk_bytes = sat_add(p.spill_disk_bytes, f.disk_bytes);
  p.spill_serialize_ns = sat_add(p.spill_serialize_ns, f.serialize_ns);
  p.spill_compress_ns = sat_add(p.spill_compress_ns, f.compress_ns);
  p.spill_write_ns = sat_add(p.spill_write_ns, f.write_ns);
  // Slots are added index by index, so the figures and the prefix row must number the codecs
  // alike.
  for (std::size_t i = 0; i < kCodecSlotCount; ++i) {
    p.codecs.logical[i] = sat_add(p.codecs.logical[i], f.codecs.logical[i]);
    p.codecs.wire[i] = sat_add(p.codecs.wire[i], f.codecs.wire[i]);
    p.codecs.count[i] = sat_add(p.codecs.count[i], f.codecs.count[i]);
  }
}

Result<StepResult> land_in_memory(WorkerStateData& st, inputs::LandInMemory&& in, std::uint64_t now) {
  add_receive_figures(st, in.figures);
  // The keys are read here because in.received is moved into the event below.
  for (const auto& v : in.received.values) record_window(st, in.window, v.key);
  StepResult out;
  out.kick_io = true;
  return fed(DriverAccess::handle_event(st, std::move(in.received), now), std::move(out));
}

Result<StepResult> landed_on_disk(WorkerStateData& st, inputs::LandedOnDisk&& in, std::uint64_t now) {
  WorkerTables& tables = DriverAccess::tables(st);
  // Values written straight to disk add nothing to the receive totals' deserialize time, whatever
  // figure came in.
  in.figures.deserialize_ns = 0;
  add_receive_figures(st, in.figures);
  for (std::size_t i = 0; i < in.written.files.size(); ++i) {
    // Figures pair with files by index, and the list may be shorter. Three files with two figures
    // add two spills to the totals, yet recv_to_disk_count below still rises by three.
    if (i < in.written_figures.size()) add_spill_figures(st, in.written.files[i].key, in.written_figures[i]);
  }
  tables.recv_to_disk_count = sat_add(tables.recv_to_disk_count, static_cast<std::uint64_t>(in.written.files.size()));
  for (const auto& f : in.written.files) record_window(st, in.window, f.key);
  for (const auto& f : in.failed) {
    record_window(st, in.window, f.key);
    // The event fed below carries only the written files, so the marks of failed keys are cleared
    // here.
    tables.receiving_to_disk.erase(f.key);
    tables.freed_while_receiving.erase(f.key);
  }
  // Copied because in.written is moved into the event, while the failure report at the end still
  // needs the sender.
  const WorkerAddress from = in.written.from_worker;
  StepResult out;
  out.kick_io = true;
  auto r = fed(DriverAccess::handle_event(st, std::move(in.written), now), std::move(out));
  // An error from the state goes back alone, without the report of failed keys.
  if (!r || in.failed.empty()) return r;
  std::string list;
  std::vector<TaskKey> keys;
  keys.reserve(in.failed.size());
  for (const auto& f : in.failed) {
    if (!list.empty()) list += "; ";
    // Builds one text for all failures, such as "a: disk full; b: disk full", used for both the
    // log line and the message to the scheduler.
    fmt::format_to(std::back_inserter(list), "{}: {}", f.key.view(), f.error);
    keys.push_back(f.key);
  }
  ZLOG_ERROR("spill", "receive-to-disk failed for {} keys: {}", in.failed.size(), list);
  // One message covers all the failed keys, and it follows the instructions the written files gave
  // rise to.
  r->instructions.emplace_back(SendToScheduler{to_scheduler::TransferFailed{
      std::move(keys), from, tables.address, "receive-to-disk write failed: " + list}});
  return r;
}

StepResult memory_sample(WorkerStateData& st, const inputs::MemorySample& in, std::uint64_t now) {
  WorkerTables& tables = DriverAccess::tables(st);
  StepResult out;
  tables.process_memory_bytes = in.process_memory_bytes;
  // A sample without a group leaves the earlier group figures standing, whereas a group without a
  // limit overwrites the stored maximum with its absent one.
  if (in.cgroup) {
    tables.cgroup_current_bytes = in.cgroup->current_bytes;
    tables.cgroup_nonreclaimable_bytes = in.cgroup->nonreclaimable_bytes;
    tables.cgroup_memory_max = in.cgroup->limit_bytes;
  }
  // The update must be evaluated first, so that paused is read as it stands after this sample.
  // Ready tasks are started only when the update returns true and the worker is not paused.
  if (DriverAccess::update_pause_state(st, now) && !tables.paused)
    out.instructions = DriverAccess::maybe_start_executing(st, now);
  if (!out.instructions.empty())
    ZLOG_DEBUG("memory", "Heartbeat resumed worker; starting {} ready task(s)", out.instructions.size());
  out.kick_io = st.spill_condition() || tables.paused;
  return out;
}

Result<StepResult> spill_outcome(WorkerStateData& st, inputs::SpillOutcome&& in, std::uint64_t now) {
  // A failed write returns before any figures are added, so the spill totals count only values
  // that reached the disk.
  if (!in.written) return fed(DriverAccess::handle_event(st, events::SpillFailed{in.key, std::move(in.written.error().message)}, now));
  add_spill_figures(st, in.key, *in.written);
  return fed(DriverAccess::handle_event(st, events::SpillComplete{in.key, std::move(in.path)}, now));
}

Result<StepResult> unspill_outcome(WorkerStateData& st, inputs::UnspillOutcome&& in, std::uint64_t now) {
  WorkerTables& tables = DriverAccess::tables(st);
  // Returns ahead of the figures, so a failed read counts neither in the totals nor in the prefix
  // row.
  if (!in.value) return fed(DriverAccess::handle_event(st, events::UnspillFailed{in.key, std::move(in.value.error().message)}, now));
  const inputs::UnspillFigures& f = in.figures;
  tables.unspill_count = sat_add(tables.unspill_count, std::uint64_t{1});
  tables.unspill_bytes = sat_add(tables.unspill_bytes, f.logical_bytes);
  tables.unspill_compressed_bytes = sat_add(tables.unspill_compressed_bytes, f.compressed_bytes);
  tables.read_ns = sat_add(tables.read_ns, f.read_ns);
  tables.decompress_ns = sat_add(tables.decompress_ns, f.decompress_ns);
  tables.deserialize_ns = sat_add(tables.deserialize_ns, f.deserialize_ns);
  SpillPrefixMetrics& p = prefix_entry(tables.spill_prefixes, key_split(in.key.view()));
  p.unspill_keys += 1;
  p.unspill_logical_bytes = sat_add(p.unspill_logical_bytes, f.logical_bytes);
  p.unspill_read_ns = sat_add(p.unspill_read_ns, f.read_ns);
  p.unspill_decompress_ns = sat_add(p.unspill_decompress_ns, f.decompress_ns);
  p.unspill_deserialize_ns = sat_add(p.unspill_deserialize_ns, f.deserialize_ns);
  // Entered before the event is fed, while in.key still holds its value, and taken back below if
  // the state did not keep the value.
  tables.unspill_startstops.insert_or_assign(in.key, Startstop{StartstopAction::Disk, f.start_ns, f.end_ns});
  // in.key is moved into the event, and the check after it needs the key again.
  const TaskKey key = in.key;
  auto out = fed(DriverAccess::handle_event(st, events::UnspillComplete{std::move(in.key), std::move(*in.value)}, now));
  // A value discarded because its key was released meanwhile leaves no
  // record for a task to take.
  if (!tables.data.contains(key)) tables.unspill_startstops.erase(key);
  return out;
}

}  // namespace

// Takes one input and routes it by its type at compile time. Inputs that need bookkeeping around
// the state have a branch of their own; the rest must be convertible to WorkerEvent, so a new
// input type with neither does not compile. The time comes from the caller, and the branches pass
// it on unchanged.
Result<StepResult> step(WorkerStateData& state, WorkerInput input, std::uint64_t now) {
  WorkerTables& tables = DriverAccess::tables(state);
  return std::visit(
      [&](auto&& in) -> Result<StepResult> {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, inputs::SchedulerRequest>) {
          return scheduler_request(state, std::move(in), now);
        } else if constexpr (std::is_same_v<T, inputs::ExecutionFinished>) {
          return execution_finished(state, std::move(in), now);
        } else if constexpr (std::is_same_v<T, inputs::ExecutionErred>) {
          return execution_erred(state, std::move(in), now);
        } else if constexpr (std::is_same_v<T, inputs::LandingRequest>) {
          StepResult out;
          // No event is fed here: the answer is the plan itself, with no instructions.
          out.landing = plan_landing(state, in);
          return out;
        } else if constexpr (std::is_same_v<T, inputs::LandInMemory>) {
          return land_in_memory(state, std::move(in), now);
        } else if constexpr (std::is_same_v<T, inputs::LandedOnDisk>) {
          return landed_on_disk(state, std::move(in), now);
        } else if constexpr (std::is_same_v<T, inputs::MemorySample>) {
          return memory_sample(state, in, now);
        } else if constexpr (std::is_same_v<T, inputs::SpillOutcome>) {
          return spill_outcome(state, std::move(in), now);
        } else if constexpr (std::is_same_v<T, inputs::UnspillOutcome>) {
          return unspill_outcome(state, std::move(in), now);
        } else if constexpr (std::is_same_v<T, inputs::IoCheck>) {
          StepResult out;
          out.instructions = DriverAccess::maybe_do_io(state, now);
          return out;
        } else if constexpr (std::is_same_v<T, inputs::SpillDirectory>) {
          // plan_landing keeps values in memory as long as no directory is set, so this input is
          // what makes landing on disk possible.
          tables.spill_dir = std::move(in.path);
          return StepResult{};
        } else if constexpr (std::is_same_v<T, inputs::CapturedLogs>) {
          tables.log_buffer.push_all(in.entries);
          return StepResult{};
        } else {
          return fed(DriverAccess::handle_event(state, WorkerEvent(std::move(in)), now));
        }
      },
      std::move(input));
}

std::string received_file_name(std::string_view key, std::uint64_t counter) {
  // The spill file's name, marked as received.
  std::string name = spill_file_name(key, counter);
  constexpr std::string_view kSuffix = ".spill";
  // Cuts by length without looking at the text, so spill_file_name must return a name ending in
  // ".spill". A name such as "x-7.spill" becomes "x-7_recv.spill".
  name.resize(name.size() - kSuffix.size());
  name += "_recv.spill";
  return name;
}

}  // namespace zelkor::core::worker
