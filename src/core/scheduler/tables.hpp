#pragma once
// SchedulerTables: what a SchedulerState keeps, as tables of the records it
// owns, with the counters that go with them. The state holds them privately
// and alone changes them; SchedulerStateView hands them out read-only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/base/collections.hpp"
#include "core/base/types.hpp"
#include "core/observe/log_buffer.hpp"
#include "core/scheduler/events.hpp"
#include "core/scheduler/indexed.hpp"
#include "core/scheduler/prefix_queue.hpp"
#include "core/scheduler/records.hpp"
#include "core/scheduler/settings.hpp"
#include "core/scheduler/shared_handles.hpp"
#include "core/scheduler/task_table.hpp"
#include "core/scheduler/transfer_book.hpp"
#include "core/wire/messages/records.hpp"
#include "core/wire/messages/worker_metrics.hpp"

namespace zelkor::core::scheduler {

class SchedulerState;

inline bool PrefixQueue::live(const Entry& e) { return e.task->queue_stamp == e.stamp; }

// The time an operation runs at: wall-clock ns since the UNIX epoch (the
// now_ns base) and a monotonic reading in ns.
struct Time {
  std::uint64_t now_ns = 0;
  std::uint64_t mono_ns = 0;
};

// Every queued task. Membership is marked on the task records (the queue
// stamp) and tasks leave through the per-prefix queues, which keep the
// order: the set itself is the count of marked records.
class QueuedSet {
 public:
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }

 private:
  friend class SchedulerState;
  std::size_t count_ = 0;
};

struct SchedulerTables {
  SchedulerTables(const SchedulerSettings& settings, SchedulerTuning tun)
      : events(settings.event_log_capacity),
        speculate_depth(settings.speculate_depth),
        transfer_credit_count(settings.transfer_credit_count),
        tuning(tun) {}

  // Records live in task_pool_; the table owns none of them.
  KeyedRecordTable<TaskState> tasks;
  IndexedTextMap<SchedWorkerState> workers;
  TextMap<SchedClientState> clients;
  std::vector<PrefixRecord> prefixes;
  TextMap<std::uint32_t> prefix_index;
  std::vector<GroupRecord> groups;
  TextMap<std::uint32_t> group_index;
  QueuedSet queued;
  boost::unordered_flat_map<std::uint32_t, PrefixQueue> prefix_queues;
  IndexedTextSet free_thread_workers;
  // Keys named as dependencies before they exist -> the placeholder record
  // standing for each, whose dependents are the tasks naming it.
  TextMap<TaskState*> missing_dependents;
  // Workers that reported a copy of a task while the task was being brought
  // back (lost, waiting to be computed again). Freeing the copy would race
  // with a later push of the new value to the same worker, so the copy is
  // kept: it becomes a replica when the task reaches memory and is freed if
  // the task is released instead.
  TextMap<std::vector<WorkerAddress>> stray_copies;
  // The last run number given to a task (TaskState::run).
  std::uint64_t last_run = 0;
  // Per task, the workers lost while it was processing on them (tasks that
  // lost none have no entry). A task that may be what ends its workers'
  // processes errs at kMaxWorkerLossesPerTask instead of running again.
  TextMap<std::vector<WorkerAddress>> workers_lost_running;
  // Workers asked to close and not yet gone.
  TextSet closing_workers;
  // The transfer book's orders, leases and bytes in flight, which only the
  // book (core/scheduler/transfer_book.hpp) writes.
  TransferTables transfers;
  std::uint64_t last_lease_check_ns = 0;
  std::vector<PendingRestart> pending_restarts;
  EventLog events;
  TaskStreamBuffer task_stream;
  LogBuffer logs;
  TextMap<ActiveClientPhase> active_client_phases;
  // Each client's process samples, oldest first, at most
  // kClientMetricsCapacity; made by the client's first sample.
  TextMap<std::deque<ClientMetricsPoint>> client_metrics;
  // Error-level log lines the workers reported, summed over their
  // heartbeats (saturating).
  std::uint64_t worker_error_log_count = 0;
  TextMap<TransferPrefixMetrics> departed_transfer_prefixes;
  TextMap<SpillPrefixMetrics> departed_spill_prefixes;
  double total_occupancy = 0.0;
  std::uint64_t graphs_ingested = 0;
  bool progress_pending = false;
  std::uint64_t speculate_depth = 8;
  std::uint64_t transfer_credit_count = 0;
  std::uint64_t total_nthreads = 0;
  SchedulerTuning tuning;
  std::shared_ptr<SharedHandles> shared = std::make_shared<SharedHandles>();
};

}  // namespace zelkor::core::scheduler
