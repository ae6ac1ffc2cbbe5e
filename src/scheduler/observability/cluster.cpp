/*
 * Computes the cluster-wide figures from a view of the scheduler state plus a few process
 * counters, and writes them as JSON. The counters and the timestamp are passed in, so the
 * computation itself reads neither globals nor the clock.
 */
#include "scheduler/observability/cluster.hpp"

#include <algorithm>
#include <chrono>

#include "core/observe/perf_counters.hpp"
#include "core/scheduler/perf.hpp"
#include "scheduler/observability/json_text.hpp"

namespace zelkor::scheduler::observability {

using core::SchedulerTaskState;

// The four loads are independent and relaxed, so under concurrent updates the figures may belong
// to slightly different moments.
ProcessCounters read_process_counters() noexcept {
  auto& s = core::scheduler::scheduler_perf();
  constexpr auto relaxed = std::memory_order_relaxed;
  // Filled by position: the order here must match the member order of ProcessCounters.
  return ProcessCounters{s.failed_transfer_keys.load(relaxed), s.tasks_submitted.load(relaxed),
                         s.tasks_completed.load(relaxed), s.tasks_failed.load(relaxed)};
}

// Leaves zelkor_version empty for the caller to fill in before the report is written.
ClusterReport compute_cluster_report(core::scheduler::SchedulerStateView state, std::uint64_t timestamp_ms,
                                     const ProcessCounters& counters) {
  ClusterReport r;
  r.timestamp_ms = timestamp_ms;
  r.tasks_total = state.tasks().size();
  for (const auto& entry : state.tasks()) {
    switch (entry.second->state) {
      case SchedulerTaskState::Released: ++r.tasks_released; break;
      case SchedulerTaskState::Waiting: ++r.tasks_waiting; break;
      case SchedulerTaskState::Processing: ++r.tasks_processing; break;
      case SchedulerTaskState::Memory: ++r.tasks_memory; break;
      case SchedulerTaskState::Erred: ++r.tasks_erred; break;
      // Tasks in any other state count only towards tasks_total, so the five state counts may add
      // up to less than the total.
      default: break;
    }
  }
  r.tasks_queued = state.queued().size();
  r.workers_total = state.workers().size();
  r.workers_idle = state.free_thread_workers().size();
  r.clients_total = state.clients().size();
  r.total_threads = state.total_nthreads();
  r.total_occupancy = state.total_occupancy();
  r.pending_transfers = state.pending_transfers().size();
  for (const auto& [id, transfer] : state.pending_transfers()) {
    // A transfer with zero copies is counted as one. For 100 bytes, 3 copies add 300 and 0 copies
    // add 100. The cast keeps the product signed, like the sum.
    r.pending_transfer_bytes += transfer.nbytes * static_cast<std::int64_t>(std::max<std::uint64_t>(transfer.copies, 1));
  }
  r.transfer_failures = counters.transfer_failures;
  r.event_log_total = state.events().total();
  r.tasks_submitted = counters.tasks_submitted;
  r.tasks_completed = counters.tasks_completed;
  r.tasks_failed = counters.tasks_failed;
  return r;
}

std::string cluster_json(const ClusterReport& r) {
  std::string out;
  JsonObject o(out);
  o.u64("timestamp_ms", r.timestamp_ms)
      .optional_text("zelkor_version", r.zelkor_version)
      .u64("tasks_total", r.tasks_total)
      .u64("tasks_released", r.tasks_released)
      .u64("tasks_waiting", r.tasks_waiting)
      .u64("tasks_processing", r.tasks_processing)
      .u64("tasks_memory", r.tasks_memory)
      .u64("tasks_erred", r.tasks_erred)
      .u64("tasks_queued", r.tasks_queued)
      .u64("workers_total", r.workers_total)
      .u64("workers_idle", r.workers_idle)
      .u64("clients_total", r.clients_total)
      .u64("total_threads", r.total_threads)
      .f64("total_occupancy", r.total_occupancy)
      .u64("pending_transfers", r.pending_transfers)
      .i64("pending_transfer_bytes", r.pending_transfer_bytes)
      .u64("transfer_failures", r.transfer_failures)
      .u64("event_log_total", r.event_log_total)
      .u64("tasks_submitted", r.tasks_submitted)
      .u64("tasks_completed", r.tasks_completed)
      .u64("tasks_failed", r.tasks_failed)
      .close();
  return out;
}

std::string versions_json(const std::map<std::string, std::string>& versions) {
  std::string out;
  JsonObject outer(out);
  // The inner object writes into the buffer handed out by the outer one, so it must be closed
  // first. A map with a = 1 gives {"versions":{"a":"1"}}.
  std::string& inner_out = outer.raw("versions");
  JsonObject inner(inner_out);
  for (const auto& [name, version] : versions) inner.text(name, version);
  inner.close();
  outer.close();
  return out;
}

std::uint64_t timestamp_ms_now() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch gives a negative count, which would wrap to a huge number if cast
  // directly.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace zelkor::scheduler::observability
