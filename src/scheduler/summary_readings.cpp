/*
 * Fills one set of readings in a single pass over the core scheduler's counters, the server's busy
 * counters and the loaders for cluster and task totals. The counters are only loaded, never reset,
 * so the values are running totals and a caller that wants a rate must keep an earlier reading.
 */
#include "scheduler/summary_readings.hpp"

#include "core/scheduler/perf.hpp"
#include "scheduler/busy_counters.hpp"

namespace zelkor::scheduler {

ServerBusy& server_busy() noexcept {
  // Created on first use and shared by all callers; the language makes that first initialization
  // thread-safe.
  static ServerBusy counters;
  return counters;
}

SummaryReadings read_summary_readings() {
  auto total = [](const core::TimedCounter& c) { return c.total_ns.load(std::memory_order_relaxed); };
  const core::scheduler::SchedulerPerf& perf = core::scheduler::scheduler_perf();
  const ServerBusy& s = server_busy();
  SummaryReadings r;
  r.tasks_completed = perf.tasks_completed.load(std::memory_order_relaxed);
  r.failed_transfer_keys = perf.failed_transfer_keys.load(std::memory_order_relaxed);
  r.busy.busy = total(s.scheduler_busy_ns);
  r.busy.finished = total(perf.handle_task_finished);
  r.busy.graph = total(perf.handle_update_graph);
  r.busy.transitions = total(perf.transition_total);
  r.busy.place = total(perf.decisions);
  r.busy.metrics = total(s.scheduler_metrics_ns);
  r.busy.heartbeat = total(s.scheduler_heartbeat_ns);
  r.busy.client_telemetry = total(s.scheduler_client_telemetry_ns);
  r.busy.release = total(s.scheduler_release_ns);
  r.busy.query = total(s.scheduler_query_ns);
  r.busy.observability = total(s.scheduler_observability_ns);
  r.busy.other = total(s.scheduler_other_ns);
  r.busy.queue_outbound = total(s.scheduler_queue_outbound_ns);
  r.busy.dashboard_update = total(s.scheduler_dashboard_update_ns);
  // This counter is a bare atomic rather than a timed counter with a total_ns inside, so the
  // lambda above cannot read it.
  r.busy.sender_busy = s.sender_busy_ns.load(std::memory_order_relaxed);
  r.cluster = load_aggregate_figures();
  r.tasks = load_task_totals();
  return r;
}

}  // namespace zelkor::scheduler
