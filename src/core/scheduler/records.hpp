#pragma once
// The records a SchedulerState keeps: tasks, workers, clients, prefixes and
// groups, and the entries of its transfer book. Plain data with a few
// helpers; the state owns every one of them, and readers that only look at
// records (reports, queries) need not see the state's operations.

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/base/collections.hpp"
#include "core/base/types.hpp"
#include "core/scheduler/linear_table.hpp"
#include "core/scheduler/small_set.hpp"
#include "core/wire/messages/records.hpp"
#include "core/wire/messages/worker_metrics.hpp"

namespace zelkor::core::scheduler {

inline constexpr std::uint32_t kNoGroup = UINT32_MAX;
// Stands for a task without a priority: after every prioritised one.
inline constexpr TaskPriority kNoPriority{std::numeric_limits<std::int64_t>::max(),
                                          std::numeric_limits<std::int32_t>::max()};
inline constexpr std::size_t kStateCount = 8;
// A task with this many dependents is wide: a task taking it as its only
// input counts as root-ish.
inline constexpr std::size_t kWideDependents = 20;
using StateCounts = std::array<std::uint32_t, kStateCount>;

struct TaskState;
// Hashes a task record by its key: a large link set then iterates in the same
// order from run to run, wherever the records lie.
struct RecordKeyHash {
  using is_avalanching = void;
  std::size_t operator()(const TaskState* t) const noexcept;
};
using TaskLinks = SmallSetOf<TaskState*, boost::unordered_flat_set<TaskState*, RecordKeyHash>>;

struct TaskState {
  // The first cache line holds what the transition engine reads of every
  // record it is handed: identity, state, priority and its own bookkeeping.
  TaskKey key;
  SchedulerTaskState state = SchedulerTaskState::Released;
  bool wide = false;
  // Stands for a key named as a dependency before any task had it: linked
  // like a task, but outside the task table until the key is submitted.
  bool placeholder = false;
  // Set while graph ingestion holds links for this task not yet made: a
  // later entry of the key in the same graph replaces them.
  bool links_pending = false;
  std::uint32_t prefix = 0;
  std::uint32_t group = kNoGroup;
  // The entry of the pass that last took a recommendation for this task
  // (see rec_pass).
  std::uint32_t rec_slot = 0;
  std::optional<TaskPriority> priority;
  // Advanced each time the pooled record is released for reuse.
  std::uint64_t generation = 0;
  // This run of the key: taken from the scheduler's counter each time the
  // key is submitted afresh, so that a value of an earlier run, still
  // travelling or held, is told from this run's.
  std::uint64_t run = 0;
  // The transition pass that last took a recommendation for this task: how
  // the engine merges repeated recommendations.
  std::uint64_t rec_pass = 0;
  // Stamp of the task's live entry in its prefix queue; 0 when not queued.
  std::uint64_t queue_stamp = 0;
  // Links to other records, which stay put in the pool: a task is forgotten
  // only once no link to it is left, so a linked record is always current.
  std::vector<TaskState*> dependencies;
  TaskLinks dependents;
  TaskLinks waiting_on;
  TaskLinks waiters;
  SmallSet who_has;
  LazySet<ClientId> who_wants;
  LazySet<ClientId> desires_result;
  std::optional<WorkerAddress> processing_on;
  // The worker a pull from the root-ish queues took the task for: its next
  // placement goes there when it may, and takes the pin either way.
  std::optional<WorkerAddress> pinned_to;
  LazySet<WorkerAddress> deliver_to;
  std::int64_t nbytes = 0;
  double expected_duration = 0.0;
  std::int64_t expected_nbytes = 0;
  // Read only for clients waiting on the value: behind the fields every
  // change reads.
  LazyMap<ClientId, WorkerAddress> pending_data_requests;
  // Read rarely by the transitions: kept behind the fields above, so that the
  // common changes touch the first four cache lines only.
  std::optional<SharedBytes> run_spec;
  std::optional<std::vector<WorkerAddress>> worker_restrictions;
  TraceContext trace_ctx;
  std::optional<SharedBytes> exception;
  std::optional<SharedText> traceback;

  bool has_group() const noexcept { return group != kNoGroup; }
  TaskPriority priority_or_zero() const noexcept { return priority.value_or(TaskPriority{}); }
};

inline std::size_t RecordKeyHash::operator()(const TaskState* t) const noexcept { return t->key.hash(); }

// Starts fetching every cache line of a record (for writing when `kWrite`).
// The lines are a constant count: one prefetch each, with no loop to run.
template <bool kWrite = false>
inline void prefetch_record(const TaskState* ts) noexcept {
  const char* r = reinterpret_cast<const char*>(ts);
  [r]<std::size_t... L>(std::index_sequence<L...>) {
    (__builtin_prefetch(r + 64 * L, kWrite ? 1 : 0), ...);
  }(std::make_index_sequence<(sizeof(TaskState) + 63) / 64>{});
}

// A linked record as the task it stands for: null for a placeholder.
inline TaskState* known(TaskState* t) noexcept { return t != nullptr && !t->placeholder ? t : nullptr; }
inline const TaskState* known(const TaskState* t) noexcept { return t != nullptr && !t->placeholder ? t : nullptr; }

// A task's dependency records in the order of its dependency list, null
// for a key not submitted yet. Valid while no record is released.
using DepRecords = boost::container::small_vector<const TaskState*, 4>;
inline DepRecords dep_records(const TaskState& ts) {
  DepRecords out;
  out.reserve(ts.dependencies.size());
  for (const TaskState* d : ts.dependencies) out.push_back(known(d));
  return out;
}

// The keys of a task's dependencies, in order.
std::vector<TaskKey> dependency_keys(const TaskState& ts);
// The run of each dependency, in the same order.
std::vector<std::uint64_t> dependency_runs(const TaskState& ts);

struct SchedClientState {
  ClientId client;
  KeySet wants_what;
  // Keys named by this client's ClientReleasesKeys so far, duplicates
  // included: echoed in ReleasesApplied so that the client can tell the
  // notices sent before a release from those of a later submission.
  std::uint64_t released_keys = 0;
};

struct PendingRestart {
  ClientId client;
  TextSet awaiting;
  std::uint64_t request_id = 0;
};

struct PrefixRecord {
  SharedText name;
  TextMap<std::uint64_t> dependents;
  double duration_average = -1.0;
  StateCounts state_counts{};
  std::int64_t memory_bytes = 0;
  double cumulative_duration = 0.0;
  std::uint64_t cumulative_bytes = 0;
};

struct GroupRecord {
  SharedText name;
  TaskKey creator_key;
  StateCounts state_counts{};
  std::int64_t memory_bytes = 0;
  double cumulative_duration = 0.0;
  std::uint64_t cumulative_bytes = 0;
  std::optional<std::string> group_metadata;
  std::uint32_t prefix = 0;
  // The groups whose tasks this group's tasks depend on, by name (a name
  // may name no group), and the ids of those found among the links made.
  std::vector<std::string> dependency_names;
  boost::unordered_flat_set<std::uint32_t> dependency_ids;
};

// One deferred transfer order towards the queue's owner.
struct OutboundEntry {
  WorkerAddress holder;
  TaskKey key;
  TaskKey for_task;
  std::int64_t nbytes = 0;
};
using OutboundQueue = std::deque<OutboundEntry>;

struct PendingTransfer {
  TaskKey for_task;
  WorkerAddress holder;
  std::int64_t nbytes = 0;
  std::uint64_t copies = 1;
  // Failed sends of this value from this holder to this destination in a
  // row: the holder is not asked again past kMaxHolderSendFailures.
  std::uint32_t failures = 0;
};

inline constexpr std::uint32_t kMaxHolderSendFailures = 3;

// (task key, destination worker)
struct TransferId {
  TaskKey key;
  WorkerAddress dest;
  friend bool operator==(const TransferId&, const TransferId&) = default;
};
// A TransferId to look up without copying (and counting references to) its
// texts.
struct TransferRef {
  const TaskKey& key;
  const WorkerAddress& dest;
};
struct TransferIdHash {
  using is_transparent = void;
  using is_avalanching = void;
  static std::size_t mix(const TaskKey& key, const WorkerAddress& dest) noexcept {
    std::uint64_t h = key.hash() ^ (dest.hash() * 0x9E3779B97F4A7C15ull);
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    return h;
  }
  std::size_t operator()(const TransferId& t) const noexcept { return mix(t.key, t.dest); }
  std::size_t operator()(const TransferRef& t) const noexcept { return mix(t.key, t.dest); }
};
struct TransferIdEq {
  using is_transparent = void;
  bool operator()(const TransferId& a, const TransferId& b) const noexcept { return a == b; }
  bool operator()(const TransferRef& a, const TransferId& b) const noexcept {
    return a.key == b.key && a.dest == b.dest;
  }
  bool operator()(const TransferId& a, const TransferRef& b) const noexcept {
    return a.key == b.key && a.dest == b.dest;
  }
};
template <class V>
using TransferMap = boost::unordered_flat_map<TransferId, V, TransferIdHash, TransferIdEq>;

struct SchedWorkerState {
  // identity, from the registration
  WorkerAddress address;
  std::uint64_t nthreads = 0;
  std::optional<std::uint64_t> memory_limit;
  std::uint64_t memory_bytes = 0;
  // placement bookkeeping
  TextSet processing;
  std::uint64_t processing_unrunnable = 0;
  KeySet has_what;
  double occupancy = 0.0;
  std::int64_t managed_bytes = 0;
  std::int64_t expected_output_bytes = 0;
  std::uint64_t bytes_produced = 0;
  std::uint64_t bytes_received = 0;
  // transfers towards this worker, and bytes it was told to send
  std::uint64_t incoming_count = 0;
  std::int64_t incoming_bytes = 0;
  std::int64_t deferred_bytes = 0;
  OutboundQueue outbound;
  std::uint64_t bytes_sent = 0;
  // Compute requests cancelled here whose runs may still hold an executor
  // thread (a run cannot be stopped): key -> cancels not yet answered by
  // CancelComputeDone, and their total. Placement counts them as busy threads.
  TextMap<std::uint32_t> cancelled_running;
  std::uint64_t held_threads = 0;
  // Whether the worker is in free_thread_workers: most updates leave that
  // as it was, and are then answered here.
  bool listed_free = false;
  // heartbeat: monotonic ns of the last one and a copy of what it reported
  std::uint64_t last_seen_ns = 0;
  WorkerMetrics metrics;
  // the cloud instance type the worker found at its start, if any
  std::optional<std::string> instance_type;

  bool paused() const noexcept { return metrics.paused; }
  std::uint64_t waiting_count() const noexcept { return metrics.waiting_count; }
  // processing minus the larger of the unrunnable counts, never below 0.
  std::uint64_t runnable_count() const noexcept;
  // Threads left for the tasks placed here: those not held by cancelled runs.
  std::uint64_t usable_threads() const noexcept { return nthreads > held_threads ? nthreads - held_threads : 0; }
  // Takes a heartbeat: stamps last_seen and overwrites the reported copies.
  void update_heartbeat(WorkerMetrics m, std::uint64_t mono_ns);
};

struct ActiveClientPhase {
  std::string phase;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::uint64_t trace_id = 0;
  std::uint64_t start_ns = 0;
  std::optional<TaskKey> key;
};

// The group argument of graph ingestion.
struct GroupSingle {
  SharedText name;
  std::optional<std::string> metadata;
};
struct GroupPerTask {
  std::vector<std::optional<SharedText>> names;  // by task position
  TextMap<std::string> metadata;
  TextMap<std::vector<std::string>> dependency_names;
};
using GroupArg = std::variant<std::monostate, GroupSingle, GroupPerTask>;

}  // namespace zelkor::core::scheduler
