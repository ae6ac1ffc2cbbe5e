#pragma once
// WorkerStateData: the whole task state of one worker: task records, values
// in memory and on disk, the ready and waiting queues, disk input and output
// in flight, memory accounting and the pause state.
//
// Pure: no operation performs input or output, waits or reads a clock. Each
// step changes the record in place and returns the instructions for the
// runtime to carry out. Operations that need the time take `now`, the wall
// clock in ns since the UNIX epoch.
//
// Its tables (WorkerTables, core/worker/tables.hpp) are read through
// WorkerStateView (core/worker/state_view.hpp). They change only through the
// driver's entry (core/worker/driver.hpp), the one door for the runtime and
// for tests alike: the operations below are private, reached by the driver.
//
// Owned by the worker runtime behind one asynchronous mutex; exactly one
// step runs at a time. Executor threads never touch it: Execute carries
// copies of the input values.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/base/collections.hpp"
#include "core/base/error.hpp"
#include "core/observe/log_buffer.hpp"
#include "core/wire/messages/worker_metrics.hpp"
#include "core/base/types.hpp"
#include "core/worker/events.hpp"
#include "core/worker/instructions.hpp"
#include "core/worker/records.hpp"
#include "core/worker/settings.hpp"
#include "core/worker/state_view.hpp"
#include "core/worker/tables.hpp"

namespace zelkor::core::worker {

// Wanted state per task key; a later recommendation for a key replaces an
// earlier one. Most changes recommend one key, held without an allocation;
// from a second key on the hash map is filled in the same order as a plain
// one, so several keys are visited in the same order.
using Recommendations = LazyMap<TaskKey, WorkerTaskState>;

// At most this many spills and unspills are in flight at once.
inline constexpr std::size_t kMaxSpillsInFlight = 4;
inline constexpr std::size_t kMaxUnspillsInFlight = 8;
// Process memory above this fraction of the limit lowers the spill trigger.
inline constexpr double kProcessPressureFraction = 0.6;
// Values with a recorded size below this are never spilled.
inline constexpr std::int64_t kSmallestSpillable = 1024;

namespace testing {
class WorkerTableSetup;
}  // namespace testing

class WorkerStateData : private WorkerTables {
 public:
  friend class WorkerStateView;
  // The driver's steps keep the runtime's figures and news in the tables.
  friend class DriverAccess;
  // Tests' setup of states no input reaches (core/worker/table_setup.hpp).
  friend class testing::WorkerTableSetup;

  WorkerStateData(WorkerAddress address, std::uint64_t nthreads,
                  const SpillSettings& settings = SpillSettings{},
                  std::optional<std::uint64_t> memory_limit = std::nullopt);

  // The state as its readers see it: its tables, read-only.
  WorkerStateView view() const noexcept { return *this; }

  // Managed memory is above the spill trigger (there is a limit).
  bool spill_condition() const;

 private:
  // ---- the event dispatcher ----

  // Applies one event. The only error is the fatal unspill failure; after it
  // the record refuses every further event with the same error.
  [[nodiscard]] Result<Instructions> handle_event(WorkerEvent event, std::uint64_t now);

  // ---- transitions ----
  // Applies recommendations as one change would.
  Instructions process_recs(Recommendations recs, std::uint64_t now);
  // The appending forms add to `out`, so that a change's instructions
  // gather in one list instead of one list per level.
  void process_recs(Recommendations recs, std::uint64_t now, Instructions& out);
  // Follow-up state changes are applied inside, through process_recs.
  void transition(const TaskKey& key, WorkerTaskState to, std::uint64_t now, Instructions& out);

  // ---- compute requests and execution start ----
  // Starts ready tasks while executor slots are free (one at most while paused).
  Instructions maybe_start_executing(std::uint64_t now);
  void maybe_start_executing(std::uint64_t now, Instructions& out);

  // ---- data landing and release ----
  void store_data(const TaskKey& key, DataValue value, std::int64_t nbytes, std::uint64_t now);
  // Returns the spill file to delete when the value was held only on disk.
  std::optional<std::string> remove_data(const TaskKey& key, std::uint64_t now);
  // Returns `path` back when the key is already held (the record is refused).
  std::optional<std::string> place_received_on_disk(const TaskKey& key, std::string path,
                                                    std::int64_t nbytes);
  Instructions remove_data_honoring_io(const TaskKey& key, std::uint64_t now);

  // ---- memory policy ----
  // True when the paused flag changed in this call.
  bool update_pause_state(std::uint64_t now);
  // Spill and unspill orders; no spill before `spill_retry_at_ns`.
  Instructions maybe_do_io(std::uint64_t now);
  // The steps of maybe_do_io. issue_spills orders spills into `out` up to
  // `slots` and tells whether it used them all; issue_unspills orders
  // unspills for tasks waiting on disk while slots would otherwise idle.
  struct SpillGuards;
  bool issue_spills(std::size_t slots, Instructions& out);
  // The value to spill next (none: the reasons are logged).
  std::optional<TaskKey> spill_candidate(const SpillGuards& guards);
  void issue_unspills(Instructions& out);
  std::optional<std::pair<TaskKey, SpilledEntry>> unspill_candidate() const;

  // ---- steps of the operations above (readers: WorkerStateView)
  // Recomputes the record's dependency sets; absent without a record.
  std::optional<WorkerTaskState> compute_task_target(const TaskKey& key);
  Instructions resume_deferred_compute(const TaskKey& key, std::uint64_t now);
  void wake_waiting_tasks(const TaskKey& key, Recommendations& recs);
  void wake_waiting_tasks_for_disk(const TaskKey& key, Recommendations& recs);
  Instructions free_key(const TaskKey& key, std::uint64_t now);
  void remove_dependent(const TaskKey& key, const TextSet& dependencies);
  // A running execution cannot be stopped: its record stays, reset to
  // Released and unlinked from its inputs, so that its outcome arrives as
  // stale and frees the slot.
  void keep_record_for_stale_outcome(WorkerTaskData& rec);
  Instructions apply_deferred_landing(const TaskKey& key, std::uint64_t now);
  // ---- runs: which run of a key a held value is, and which one a task takes
  void set_held_run(const TaskKey& key, std::uint64_t run);
  // The latest run of `key` this worker knows of: of its value, of its own
  // task, or one that a task here takes as input (0: none known).
  std::uint64_t latest_known_run(const TaskKey& key) const;
  // A known run older than the latest known: sent before that run's release.
  bool is_earlier_run(const TaskKey& key, std::uint64_t run) const {
    return run != 0 && run < latest_known_run(key);
  }
  // The value held under `key` is of a known run other than `run`.
  bool holds_other_run(const TaskKey& key, std::uint64_t run) const {
    if (run == 0) return false;
    auto held = held_runs.find(key);
    return held != held_runs.end() && held->second != run;
  }
  // Tells the scheduler which values of which runs arrived here from a peer.
  SendToScheduler received_report(std::vector<TaskKey> keys, std::vector<std::uint64_t> runs,
                                  WorkerAddress from_worker) const;
  // Whether the value held under `dep` (if any) is the run `rec` takes.
  bool held_run_fits(const WorkerTaskData& rec, const TaskKey& dep) const;
  // Tasks queued to run with the value of `key` wait for it again: the
  // value goes, or is replaced by another run's.
  void requeue_dependents(const TaskKey& key, std::uint64_t now, Instructions& out);
  // Released while a spill, unspill or receive-to-disk of it is in flight:
  // the value is already gone for every purpose but the outcome's bookkeeping.
  bool released_in_flight(const TaskKey& key) const {
    return freed_while_spilling.contains(key) || freed_while_unspilling.contains(key) ||
           freed_while_receiving.contains(key);
  }
  // Memory in use, with `extra` bytes more, as a fraction: the larger of the
  // worker's figure against its limit and the cgroup's non-reclaimable bytes
  // against the cgroup maximum; absent when neither limit is set.
  std::optional<double> memory_fraction(std::uint64_t extra) const;
  Instructions on(events::ComputeTask&& e, std::uint64_t now);
  Instructions on(events::TaskFinished&& e, std::uint64_t now);
  Instructions on(events::TaskErred&& e, std::uint64_t now);
  Instructions on(events::DataReceived&& e, std::uint64_t now);
  Instructions on(events::ReceivedToDisk&& e, std::uint64_t now);
  Instructions on(events::GetData&& e, std::uint64_t now);
  Instructions on(events::FreeKeys&& e, std::uint64_t now);
  Instructions on(events::ClearState&& e, std::uint64_t now);
  Instructions on(events::CancelCompute&& e, std::uint64_t now);
  Instructions on(events::SendData&& e, std::uint64_t now);
  Instructions on(events::SpillComplete&& e, std::uint64_t now);
  Instructions on(events::UnspillComplete&& e, std::uint64_t now);
  Instructions on(events::SpillFailed&& e, std::uint64_t now);
  Result<Instructions> on(events::UnspillFailed&& e, std::uint64_t now);

  // Stale execution outcome: resume a deferred request or drop the record.
  Instructions settle_stale_execution(const TaskKey& key, std::uint64_t now);
  // Removes `key` from an outcome's in-flight, released and re-stored sets;
  // returns (freed, restored).
  std::pair<bool, bool> settle_io_sets(const TaskKey& key, TextSet& in_flight, TextSet& freed,
                                       TextSet& restored);
  // A live value's spill failed or one worked: the back-off and its log.
  void note_spill_failure(const std::string& error, std::uint64_t now);
  void note_spill_success();
  void clear_task_queues();
  std::optional<std::string> fatal_error_;
};

// Keys in diagnostics: {"a", "b"}.
std::string key_set_text(const TextSet& keys);

// Spill file name for the worker's `counter`-th spill of `key`.
std::string spill_file_name(std::string_view key, std::uint64_t counter);

}  // namespace zelkor::core::worker
