#pragma once
// SchedulerStateView: a scheduler state as its readers see it. The reports,
// the dashboard, the queries and the tests read the state through it and
// cannot change it; changes go through the state's dispatch entry
// (core/scheduler/dispatch.hpp).
//
// A view is two pointers, made from the state wherever one is passed (the
// constructor is implicit), and lives no longer than the state. Reading the
// tables through it costs what reading the state's own members costs.
// Like the state, it is read on the thread that owns the state.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/types.hpp"
#include "core/scheduler/records.hpp"
#include "core/scheduler/tables.hpp"
#include "core/scheduler/validation.hpp"

namespace zelkor::core::scheduler {

class Placement;

class SchedulerStateView {
 public:
  SchedulerStateView(const SchedulerState& state) noexcept;  // NOLINT: a state reads as its view

  // ---- tasks
  const KeyedRecordTable<TaskState>& tasks() const noexcept { return t_->tasks; }
  const TaskState* task(const SharedText& key) const { return t_->tasks.get(key); }
  const QueuedSet& queued() const noexcept { return t_->queued; }
  const boost::unordered_flat_map<std::uint32_t, PrefixQueue>& prefix_queues() const noexcept {
    return t_->prefix_queues;
  }
  const TextMap<TaskState*>& missing_dependents() const noexcept { return t_->missing_dependents; }
  const TextMap<std::vector<WorkerAddress>>& stray_copies() const noexcept { return t_->stray_copies; }
  const TextMap<std::vector<WorkerAddress>>& workers_lost_running() const noexcept {
    return t_->workers_lost_running;
  }
  std::uint64_t graphs_ingested() const noexcept { return t_->graphs_ingested; }
  // The unit that chooses a task's worker, over this state's view.
  const Placement& placement() const noexcept;
  // Room for entries the transition engine keeps between calls.
  std::size_t kept_engine_capacity() const noexcept;
  bool progress_pending() const noexcept { return t_->progress_pending; }

  // ---- prefixes and groups
  const std::vector<PrefixRecord>& prefixes() const noexcept { return t_->prefixes; }
  const TextMap<std::uint32_t>& prefix_index() const noexcept { return t_->prefix_index; }
  const std::vector<GroupRecord>& groups() const noexcept { return t_->groups; }
  const TextMap<std::uint32_t>& group_index() const noexcept { return t_->group_index; }

  // ---- workers
  const IndexedTextMap<SchedWorkerState>& workers() const noexcept { return t_->workers; }
  const SchedWorkerState* worker(const SharedText& address) const { return t_->workers.find(address); }
  bool is_worker(const SharedText& address) const { return t_->workers.contains(address); }
  const IndexedTextSet& free_thread_workers() const noexcept { return t_->free_thread_workers; }
  const TextSet& closing_workers() const noexcept { return t_->closing_workers; }
  std::uint64_t total_nthreads() const noexcept { return t_->total_nthreads; }
  double total_occupancy() const noexcept { return t_->total_occupancy; }
  std::uint64_t worker_error_log_count() const noexcept { return t_->worker_error_log_count; }

  // ---- clients
  const TextMap<SchedClientState>& clients() const noexcept { return t_->clients; }
  const TextMap<ActiveClientPhase>& active_client_phases() const noexcept { return t_->active_client_phases; }
  const TextMap<std::deque<ClientMetricsPoint>>& client_metrics() const noexcept { return t_->client_metrics; }
  const std::vector<PendingRestart>& pending_restarts() const noexcept { return t_->pending_restarts; }

  // ---- the transfer book
  const TransferMap<PendingTransfer>& pending_transfers() const noexcept { return t_->transfers.pending(); }
  std::int64_t pending_transfer_bytes() const noexcept { return t_->transfers.pending_bytes(); }
  const TransferMap<std::uint64_t>& pending_transfer_leases() const noexcept { return t_->transfers.leases(); }
  std::uint64_t last_lease_check_ns() const noexcept { return t_->last_lease_check_ns; }
  const TextMap<TransferPrefixMetrics>& departed_transfer_prefixes() const noexcept {
    return t_->departed_transfer_prefixes;
  }
  const TextMap<SpillPrefixMetrics>& departed_spill_prefixes() const noexcept {
    return t_->departed_spill_prefixes;
  }

  // ---- events, logs and settings
  const EventLog& events() const noexcept { return t_->events; }
  const TaskStreamBuffer& task_stream() const noexcept { return t_->task_stream; }
  const LogBuffer& logs() const noexcept { return t_->logs; }
  std::uint64_t speculate_depth() const noexcept { return t_->speculate_depth; }
  std::uint64_t transfer_credit_count() const noexcept { return t_->transfer_credit_count; }
  const SchedulerTuning& tuning() const noexcept { return t_->tuning; }
  const std::shared_ptr<SharedHandles>& shared() const noexcept { return t_->shared; }

  // ---- the state's clock (the figures computed over a view:
  // core/scheduler/reports.hpp, try_validate_state in validator.hpp)
  const Time& now() const noexcept;
  std::uint64_t event_time_us(std::uint64_t mono_ns) const noexcept;

 private:
  const SchedulerState* state_;
  const SchedulerTables* t_;
};

}  // namespace zelkor::core::scheduler
