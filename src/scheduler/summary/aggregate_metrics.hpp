#pragma once
// Cluster-wide totals condensed from the scheduler state for the threads that
// report on it (run summary, stall detector, metrics span) and for the
// completion report. The scheduler thread recomputes them from scratch with
// plain stores; readers on other threads load each value on its own, so the
// values of one reading may come from different moments.

#include <atomic>
#include <cstdint>

#include "core/scheduler/state_view.hpp"

namespace zelkor::scheduler {

// One value per figure; T is a plain u64 for a computed set and an atomic
// for the process-wide one.
template <class T>
struct AggregateValues {
  T workers{};
  T paused_workers{};
  T spill_count{};
  T cumulative_spill_bytes{};
  T unspill_count{};
  T unspill_bytes{};
  T spill_write_ns{};
  T spill_fsync_ns{};
  T unspill_read_ns{};
  T exec_call_ns{};
  T nthreads{};
  T bytes_sent{};
  T bytes_received{};
  T send_count{};
  T send_ns{};
  T memory_bytes{};
  T memory_limit{};
  T pending_transfers{};
  T total_pending_bytes{};

  // Calls f(a.x, b.x) for every figure x.
  template <class A, class B, class F>
  static void zip(A& a, B& b, F f) {
    f(a.workers, b.workers);
    f(a.paused_workers, b.paused_workers);
    f(a.spill_count, b.spill_count);
    f(a.cumulative_spill_bytes, b.cumulative_spill_bytes);
    f(a.unspill_count, b.unspill_count);
    f(a.unspill_bytes, b.unspill_bytes);
    f(a.spill_write_ns, b.spill_write_ns);
    f(a.spill_fsync_ns, b.spill_fsync_ns);
    f(a.unspill_read_ns, b.unspill_read_ns);
    f(a.exec_call_ns, b.exec_call_ns);
    f(a.nthreads, b.nthreads);
    f(a.bytes_sent, b.bytes_sent);
    f(a.bytes_received, b.bytes_received);
    f(a.send_count, b.send_count);
    f(a.send_ns, b.send_ns);
    f(a.memory_bytes, b.memory_bytes);
    f(a.memory_limit, b.memory_limit);
    f(a.pending_transfers, b.pending_transfers);
    f(a.total_pending_bytes, b.total_pending_bytes);
  }
};
using AggregateFigures = AggregateValues<std::uint64_t>;

// Tasks in the states Waiting, Processing, Memory and Erred over all key
// prefixes.
template <class T>
struct TaskTotalValues {
  T waiting{};
  T processing{};
  T memory{};
  T erred{};
};
using TaskTotals = TaskTotalValues<std::uint64_t>;

// Figures of the state's workers (their last heartbeat and registration)
// and pending transfers. Reads the state, changes nothing.
AggregateFigures compute_aggregate_figures(core::scheduler::SchedulerStateView state);
TaskTotals count_task_totals(core::scheduler::SchedulerStateView state);

// The process-wide values; 0 until the first store.
void store_aggregate_figures(const AggregateFigures& figures) noexcept;
AggregateFigures load_aggregate_figures() noexcept;
void store_task_totals(const TaskTotals& totals) noexcept;
TaskTotals load_task_totals() noexcept;

// Recomputes and stores every aggregate figure and the task totals; called on
// the scheduler thread after each heartbeat and before the completion report.
void update_aggregate_metrics(core::scheduler::SchedulerStateView state);

}  // namespace zelkor::scheduler
