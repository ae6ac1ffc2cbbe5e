/*
 * Gathers the figures for the reports from the core scheduler's counters, the server's own busy
 * counters and the loaders for cluster and task totals. The busy-time part can also be read alone.
 * Nothing is reset by a reading, so several readers can each work out their own differences.
 */
#include "scheduler/summary/summary_readings.hpp"

#include "core/scheduler/perf.hpp"
#include "scheduler/summary/busy_counters.hpp"

namespace zelkor::scheduler {

ServerBusy& server_busy() noexcept {
  // Built on the first call, with initialization that is thread-safe by the language's rules;
  // every caller then shares this one object.
  static ServerBusy counters;
  return counters;
}

BusyTotals read_busy_totals() {
  auto total = [](const core::TimedCounter& c) { return c.total_ns.load(std::memory_order_relaxed); };
  const core::scheduler::SchedulerPerf& perf = core::scheduler::scheduler_perf();
  const ServerBusy& s = server_busy();
  BusyTotals b;
  b.busy = total(s.scheduler_busy_ns);
  b.finished = total(perf.handle_task_finished);
  b.graph = total(perf.handle_update_graph);
  b.transitions = total(perf.transition_total);
  b.place = total(perf.decisions);
  b.metrics = total(s.scheduler_metrics_ns);
  b.heartbeat = total(s.scheduler_heartbeat_ns);
  b.client_telemetry = total(s.scheduler_client_telemetry_ns);
  b.release = total(s.scheduler_release_ns);
  b.query = total(s.scheduler_query_ns);
  b.observability = total(s.scheduler_observability_ns);
  b.other = total(s.scheduler_other_ns);
  b.queue_outbound = total(s.scheduler_queue_outbound_ns);
  b.dashboard_update = total(s.scheduler_dashboard_update_ns);
  // Loaded directly because sender_busy_ns is itself the atomic, without the total_ns member that
  // the lambda reads.
  b.sender_busy = s.sender_busy_ns.load(std::memory_order_relaxed);
  return b;
}

SummaryReadings read_summary_readings() {
  const core::scheduler::SchedulerPerf& perf = core::scheduler::scheduler_perf();
  SummaryReadings r;
  r.tasks_completed = perf.tasks_completed.load(std::memory_order_relaxed);
  r.failed_transfer_keys = perf.failed_transfer_keys.load(std::memory_order_relaxed);
  r.busy = read_busy_totals();
  r.cluster = load_aggregate_figures();
  r.tasks = load_task_totals();
  return r;
}

}  // namespace zelkor::scheduler
