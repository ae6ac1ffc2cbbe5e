/*
 * Gives read-only access to one worker's live tables: containers come back as const references,
 * plain figures as copies. Nothing is snapshotted, so a reference shows the changes of later
 * steps, and figures read under separate locks may not belong together. Stored fields are read
 * inline through the tables pointer, while figures that need WorkerStateData's own methods go
 * through the state pointer and are defined out of line.
 */
#pragma once
// WorkerStateView: a worker state as its readers see it. The runtime's
// loops, the heartbeat, the death dump, the binding, the simulator and the
// tests read the state through it and cannot change it; changes go through
// the driver's entry (core/worker/driver.hpp).
//
// A view is two pointers, made from the state wherever one is passed (the
// constructor is implicit), and lives no longer than the state. Like the
// state, it is read under the state's lock.

#include <cstdint>
#include <optional>
#include <string>

#include "core/worker/tables.hpp"

namespace zelkor::core::worker {

// A declaration is enough here, and including state.hpp instead would be circular, since it
// includes this header.
class WorkerStateData;

class WorkerStateView {
 public:
  WorkerStateView(const WorkerStateData& state) noexcept;  // NOLINT: a state reads as its view

  // ---- identity and settings
  const WorkerAddress& address() const noexcept { return t_->address; }
  std::uint64_t nthreads() const noexcept { return t_->nthreads; }
  // Absent and 0 both mean no limit to spill_condition, which then answers false.
  const std::optional<std::uint64_t>& memory_limit() const noexcept { return t_->memory_limit; }
  // While absent, maybe_do_io returns before ordering any spill or unspill.
  const std::optional<std::string>& spill_dir() const noexcept { return t_->spill_dir; }
  // Compared strictly with managed bytes over the limit: at 0.5 and a limit of 1000 bytes, 501
  // managed bytes trigger spilling and 500 do not.
  double spill_fraction() const noexcept { return t_->spill_fraction; }
  // A second, pressure-dependent trigger, not a level to spill down to. At 0.4 and a limit of 1000
  // bytes, 401 managed bytes trigger once process memory is above 600.
  double spill_target_fraction() const noexcept { return t_->spill_target_fraction; }
  // An unspill projected to pass this fraction is held back, unless the worker has no work and no
  // unspill in flight.
  double pause_fraction() const noexcept { return t_->pause_fraction; }
  double resume_fraction() const noexcept { return t_->resume_fraction; }
  double receive_to_disk_fraction() const noexcept { return t_->receive_to_disk_fraction; }

  // ---- task records and queues
  const TextMap<WorkerTaskData>& tasks() const noexcept { return t_->tasks; }
  // Leads from a value to the tasks that take it. The spill choice skips listed tasks that have no
  // record or no priority.
  const TextMap<TextSet>& dependents() const noexcept { return t_->dependents; }
  const TextSet& waiting() const noexcept { return t_->waiting; }
  // issue_unspills discards a stale head before testing for emptiness, which a reader of this
  // const heap cannot do.
  const TaskHeap& waiting_on_disk() const noexcept { return t_->waiting_on_disk; }
  const TaskHeap& ready() const noexcept { return t_->ready; }
  const TextSet& executing() const noexcept { return t_->executing; }
  const TextSet& cancels_owed() const noexcept { return t_->cancels_owed; }
  std::uint64_t next_dispatch_id() const noexcept { return t_->next_dispatch_id; }

  // ---- values
  const TextMap<DataValue>& data() const noexcept { return t_->data; }
  // A value without an entry here is treated like one below 1024 bytes: it is never picked for
  // spilling.
  const TextMap<std::int64_t>& data_sizes() const noexcept { return t_->data_sizes; }
  const TextMap<std::uint64_t>& held_runs() const noexcept { return t_->held_runs; }
  // The run of the value held under `key`; 0 when unknown or not held.
  std::uint64_t held_run(const TaskKey& key) const noexcept {
    auto it = t_->held_runs.find(key);
    // 0 fits the run checks in WorkerStateData, where is_earlier_run and holds_other_run both
    // answer false for run 0.
    return it == t_->held_runs.end() ? 0 : it->second;
  }
  // Ordering an unspill leaves the entry in place, as issue_unspills sums the sizes of keys on
  // their way back from here.
  const TextMap<SpilledEntry>& spilled() const noexcept { return t_->spilled; }
  const TextSet& received_by_push() const noexcept { return t_->received_by_push; }
  // The mere presence of a key keeps its value from being spilled, whatever its list holds.
  const TextMap<std::vector<WorkerAddress>>& pending_sends() const noexcept { return t_->pending_sends; }
  const TextMap<std::vector<ClientId>>& pending_client_sends() const noexcept { return t_->pending_client_sends; }

  // ---- disk input and output in flight
  const TextSet& spilling() const noexcept { return t_->spilling; }
  // issue_unspills fills this up to 8 keys: with 6 in flight it orders at most 2 more.
  const TextSet& unspilling() const noexcept { return t_->unspilling; }
  const TextSet& receiving_to_disk() const noexcept { return t_->receiving_to_disk; }
  // A key in this set or either of the next two counts as released_in_flight, so it is neither
  // spilled nor brought back.
  const TextSet& freed_while_spilling() const noexcept { return t_->freed_while_spilling; }
  const TextSet& freed_while_unspilling() const noexcept { return t_->freed_while_unspilling; }
  const TextSet& freed_while_receiving() const noexcept { return t_->freed_while_receiving; }
  const TextSet& restored_while_spilling() const noexcept { return t_->restored_while_spilling; }
  const TextSet& restored_while_unspilling() const noexcept { return t_->restored_while_unspilling; }
  const TextMap<DeferredLanding>& landed_while_freed() const noexcept { return t_->landed_while_freed; }
  // Raised before each spill file is named, so repeated spills of one key get different names: key
  // "a/b" at counter 7 gives "a_b_7.spill".
  std::uint64_t spill_file_counter() const noexcept { return t_->spill_file_counter; }

  // ---- failing spills
  std::uint64_t spill_failed_count() const noexcept { return t_->spill_failed_count; }
  std::uint64_t spill_failure_streak() const noexcept { return t_->spill_failure_streak; }
  std::uint64_t spill_backoff_ns() const noexcept { return t_->spill_backoff_ns; }
  std::uint64_t spill_retry_at_ns() const noexcept { return t_->spill_retry_at_ns; }

  // ---- memory accounting and pause state
  std::uint64_t managed_bytes() const noexcept { return t_->managed_bytes; }
  std::uint64_t current_spilled_bytes() const noexcept { return t_->current_spilled_bytes; }
  std::uint64_t process_memory_bytes() const noexcept { return t_->process_memory_bytes; }
  // A limit separate from memory_limit: spill_condition does not look at it.
  const std::optional<std::uint64_t>& cgroup_memory_max() const noexcept { return t_->cgroup_memory_max; }
  std::uint64_t cgroup_current_bytes() const noexcept { return t_->cgroup_current_bytes; }
  std::uint64_t cgroup_nonreclaimable_bytes() const noexcept { return t_->cgroup_nonreclaimable_bytes; }
  // Does not stop unspills outright: a worker with nothing ready or executing may still load
  // inputs.
  bool paused() const noexcept { return t_->paused; }
  std::uint64_t pause_count() const noexcept { return t_->pause_count; }
  const std::optional<std::uint64_t>& paused_since() const noexcept { return t_->paused_since; }
  // A stored flag, separate from the idleness issue_unspills works out from the ready and
  // executing tasks.
  bool idle() const noexcept { return t_->idle; }
  std::uint64_t idle_since_ns() const noexcept { return t_->idle_since_ns; }

  // ---- figures kept for the runtime
  std::uint64_t spill_count() const noexcept { return t_->spill_count; }
  std::uint64_t spill_bytes() const noexcept { return t_->spill_bytes; }
  std::uint64_t spill_compressed_bytes() const noexcept { return t_->spill_compressed_bytes; }
  std::uint64_t serialize_ns() const noexcept { return t_->serialize_ns; }
  std::uint64_t compress_ns() const noexcept { return t_->compress_ns; }
  std::uint64_t write_ns() const noexcept { return t_->write_ns; }
  std::uint64_t fsync_ns() const noexcept { return t_->fsync_ns; }
  std::uint64_t unspill_count() const noexcept { return t_->unspill_count; }
  std::uint64_t unspill_bytes() const noexcept { return t_->unspill_bytes; }
  std::uint64_t unspill_compressed_bytes() const noexcept { return t_->unspill_compressed_bytes; }
  std::uint64_t read_ns() const noexcept { return t_->read_ns; }
  std::uint64_t decompress_ns() const noexcept { return t_->decompress_ns; }
  std::uint64_t deserialize_ns() const noexcept { return t_->deserialize_ns; }
  std::uint64_t recv_count() const noexcept { return t_->recv_count; }
  std::uint64_t recv_bytes() const noexcept { return t_->recv_bytes; }
  std::uint64_t recv_keys() const noexcept { return t_->recv_keys; }
  std::uint64_t recv_ns() const noexcept { return t_->recv_ns; }
  std::uint64_t recv_deserialize_ns() const noexcept { return t_->recv_deserialize_ns; }
  std::uint64_t recv_wire_ns() const noexcept { return t_->recv_wire_ns; }
  std::uint64_t recv_queue_ns() const noexcept { return t_->recv_queue_ns; }
  std::uint64_t recv_decompress_ns() const noexcept { return t_->recv_decompress_ns; }
  std::uint64_t recv_to_disk_count() const noexcept { return t_->recv_to_disk_count; }
  const SpillPrefixTable& spill_prefixes() const noexcept { return t_->spill_prefixes; }
  const TextMap<Startstop>& transfer_startstops() const noexcept { return t_->transfer_startstops; }
  const TextMap<Startstop>& unspill_startstops() const noexcept { return t_->unspill_startstops; }
  const LogBuffer& log_buffer() const noexcept { return t_->log_buffer; }

  // ---- figures the state computes
  bool spill_failing() const noexcept { return t_->spill_failing(); }
  // The caller supplies the time, as the state reads no clock. maybe_do_io asks this only while
  // spills are failing.
  bool spill_backoff_over(std::uint64_t now) const noexcept { return t_->spill_backoff_over(now); }
  bool released_in_flight(const TaskKey& key) const;
  // Pass 0 for the present figure. issue_unspills passes the sizes of all unspills in flight plus
  // the candidate's.
  std::optional<double> memory_fraction(std::uint64_t extra) const;
  bool spill_condition() const;

 private:
  const WorkerStateData* state_;
  // The same object as `state_`, seen as its base. Holding the base type lets the inline accessors
  // compile while WorkerStateData is incomplete; the conversion itself relies on the friendship
  // that class grants, because it inherits privately.
  const WorkerTables* t_;
};

}  // namespace zelkor::core::worker
