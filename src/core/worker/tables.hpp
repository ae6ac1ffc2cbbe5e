#pragma once
// WorkerTables: what a WorkerStateData keeps: its task records and queues,
// the values it holds, the disk input and output in flight, its memory
// accounting and the figures it keeps for the runtime. The state holds them
// privately and alone changes them (its driver, core/worker/driver.hpp, adds
// the runtime's figures and news); WorkerStateView hands them out read-only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/base/collections.hpp"
#include "core/base/types.hpp"
#include "core/observe/log_buffer.hpp"
#include "core/wire/data_value.hpp"
#include "core/wire/messages/worker_metrics.hpp"
#include "core/worker/records.hpp"
#include "core/worker/settings.hpp"

namespace zelkor::core::worker {

// The worker's spill statistics per key prefix.
using SpillPrefixTable = boost::unordered_flat_map<std::string, SpillPrefixMetrics, SeededHash<std::string>>;

struct WorkerTables {
  WorkerTables(WorkerAddress address, std::uint64_t nthreads, const SpillSettings& settings,
               std::optional<std::uint64_t> memory_limit);

  // ---- identity and settings (fixed after construction, except the spill
  // directory, which the runtime secures at start) ----
  WorkerAddress address;
  std::uint64_t nthreads = 0;
  std::optional<std::uint64_t> memory_limit;
  std::optional<std::string> spill_dir;
  double spill_fraction = 0.5;
  double spill_target_fraction = 0.4;
  double pause_fraction = 0.8;
  double resume_fraction = 0.78;
  // Read by the runtime when it lands received data.
  double receive_to_disk_fraction = 0.75;

  // ---- task records and queues ----
  TextMap<WorkerTaskData> tasks;
  // For a key, the tasks that depend on it.
  TextMap<TextSet> dependents;
  TextSet waiting;
  TaskHeap waiting_on_disk;
  TaskHeap ready;
  // Handed to an executor and not yet reported back.
  TextSet executing;
  // Executing keys whose CancelCompute is answered (CancelComputeDone) when
  // their run ends: until then the scheduler counts the thread as busy.
  TextSet cancels_owed;
  std::uint64_t next_dispatch_id = 0;

  // ---- values ----
  TextMap<DataValue> data;
  // Size of every held value, in memory or on disk.
  TextMap<std::int64_t> data_sizes;
  // The run of each held value (in memory or on disk) that came with one.
  TextMap<std::uint64_t> held_runs;
  TextMap<SpilledEntry> spilled;
  // Held values that reached this worker by a push and were reported so.
  TextSet received_by_push;
  // Peers waiting for a key this worker could not send at once.
  TextMap<std::vector<WorkerAddress>> pending_sends;
  // Clients that asked for the value of a task still to finish here; served
  // when it reaches Memory.
  TextMap<std::vector<ClientId>> pending_client_sends;

  // ---- disk input and output in flight ----
  TextSet spilling;
  TextSet unspilling;
  TextSet receiving_to_disk;
  TextSet freed_while_spilling;
  TextSet freed_while_unspilling;
  TextSet freed_while_receiving;
  TextSet restored_while_spilling;
  TextSet restored_while_unspilling;
  TextMap<DeferredLanding> landed_while_freed;
  std::uint64_t spill_file_counter = 0;

  // ---- failing spills ----
  // Spills of live values that failed, since the worker started.
  std::uint64_t spill_failed_count = 0;
  // Failed spills since the last one that worked: while not 0 the disk is
  // taken to be unusable (full, read-only, over a size limit).
  std::uint64_t spill_failure_streak = 0;
  // While spills fail, the next one waits this long, doubling each time,
  // and is not ordered before `spill_retry_at_ns`.
  std::uint64_t spill_backoff_ns = 0;
  std::uint64_t spill_retry_at_ns = 0;
  bool spill_failing() const noexcept { return spill_failure_streak != 0; }
  bool spill_backoff_over(std::uint64_t now) const noexcept {
    // A clock set back by more than the back-off does not hold spills up.
    return now >= spill_retry_at_ns || spill_retry_at_ns - now > spill_backoff_ns;
  }

  // ---- memory accounting and pause state ----
  std::uint64_t managed_bytes = 0;
  std::uint64_t current_spilled_bytes = 0;
  std::uint64_t process_memory_bytes = 0;
  std::optional<std::uint64_t> cgroup_memory_max;
  std::uint64_t cgroup_current_bytes = 0;
  std::uint64_t cgroup_nonreclaimable_bytes = 0;
  bool paused = false;
  std::uint64_t pause_count = 0;
  std::optional<std::uint64_t> paused_since;
  bool idle = false;
  std::uint64_t idle_since_ns = 0;

  // ---- kept for the runtime (the driver adds the figures and records it
  // reports, the runtime reads them; the state machine only clears the
  // statistics and startstops) ----
  std::uint64_t spill_count = 0, spill_bytes = 0, spill_compressed_bytes = 0, serialize_ns = 0,
                compress_ns = 0, write_ns = 0, fsync_ns = 0;
  std::uint64_t unspill_count = 0, unspill_bytes = 0, unspill_compressed_bytes = 0, read_ns = 0,
                decompress_ns = 0, deserialize_ns = 0;
  std::uint64_t recv_count = 0, recv_bytes = 0, recv_keys = 0, recv_ns = 0, recv_deserialize_ns = 0,
                recv_wire_ns = 0, recv_queue_ns = 0, recv_decompress_ns = 0, recv_to_disk_count = 0;
  SpillPrefixTable spill_prefixes;
  TextMap<Startstop> transfer_startstops;
  TextMap<Startstop> unspill_startstops;
  LogBuffer log_buffer;
};

}  // namespace zelkor::core::worker
