#pragma once
// The live update pushed to every connected browser: a snapshot of the
// cluster (status, one row per worker, progress per prefix) and what is new
// since the previous update (finished executions, activity buckets, spans,
// samples, open client phases). A plain value, built whole by the producer
// and written as one compact JSON text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/scheduler/events.hpp"
#include "core/wire/messages/records.hpp"
#include "core/wire/messages/worker_metrics.hpp"
#include "scheduler/observability/progress.hpp"

namespace zelkor::scheduler::dashboard {

using Metadata = std::vector<std::pair<std::string, std::string>>;

struct DashboardStatus {
  std::uint64_t workers = 0;
  std::uint64_t clients = 0;
  std::uint64_t tasks = 0;
  std::uint64_t tasks_processing = 0;
  std::uint64_t tasks_memory = 0;
  std::uint64_t tasks_waiting = 0;
  // Ready to run, with no worker to take them now (queued or no-worker).
  std::uint64_t tasks_no_worker = 0;
  std::uint64_t memory_total = 0;
  std::optional<std::string> cloud;
  std::optional<std::string> region;
  std::uint64_t error_log_count = 0;
};

// The members of a worker's row, in JSON order. M(name): the figure of the
// worker's latest heartbeat (see worker_metric_list.hpp), copied as it is;
// O(type, name): the row's own, filled by dashboard_worker_row.
// scripts/dashboard_types.py makes the dashboard's TypeScript type from this
// list.
#define ZELKOR_DASHBOARD_WORKER_MEMBERS(M, O)                                                         \
  O(std::string, address)                                                                             \
  O(std::optional<std::string>, instance_type)                                                        \
  O(std::uint64_t, nthreads)                                                                          \
  M(cpu_percent)                                                                                      \
  O(std::uint64_t, memory_used)                                                                       \
  O(std::uint64_t, memory_total)                                                                      \
  M(gil_wait_pct)                                                                                     \
  M(send_bandwidth)                                                                                   \
  M(recv_bandwidth)                                                                                   \
  M(external_send_bandwidth)                                                                          \
  M(external_recv_bandwidth)                                                                          \
  M(logical_send_bandwidth)                                                                           \
  M(logical_recv_bandwidth)                                                                           \
  M(spill_bandwidth)                                                                                  \
  M(unspill_bandwidth)                                                                                \
  M(device_write_bandwidth)                                                                           \
  M(device_read_bandwidth)                                                                            \
  O(std::uint64_t, tasks_processing)                                                                  \
  O(std::uint64_t, tasks_in_memory)                                                                   \
  O(double, occupancy)                                                                                \
  M(spilled_bytes)                                                                                    \
  M(cumulative_spill_bytes)                                                                           \
  O(std::uint64_t, cumulative_unspill_bytes)                                                          \
  M(cumulative_spill_compressed_bytes)                                                                \
  O(std::uint64_t, cumulative_unspill_compressed_bytes)                                               \
  O(std::uint64_t, cumulative_spill_write_ns)                                                         \
  O(std::uint64_t, cumulative_unspill_read_ns)                                                        \
  M(paused)                                                                                           \
  M(bytes_sent)                                                                                       \
  O(std::uint64_t, bytes_received)                                                                    \
  M(send_count)                                                                                       \
  M(wire_bytes_sent)                                                                                  \
  M(send_queue_ns)                                                                                    \
  M(send_write_queue_ns)                                                                              \
  M(compress_ns)                                                                                      \
  M(recv_wire_ns)                                                                                     \
  M(recv_queue_ns)                                                                                    \
  M(decompress_ns)                                                                                    \
  M(serialize_ns)                                                                                     \
  M(deserialize_ns)                                                                                   \
  M(exec_call_ns)                                                                                     \
  M(waiting_count)                                                                                    \
  ZELKOR_WORKER_MEMORY_FIGURES(M)

struct DashboardWorkerRow {
#define ZELKOR_DETAIL_FIGURE(name) decltype(core::WorkerMetrics::name) name{};
#define ZELKOR_DETAIL_OWN(type, name) type name{};
  ZELKOR_DASHBOARD_WORKER_MEMBERS(ZELKOR_DETAIL_FIGURE, ZELKOR_DETAIL_OWN)
#undef ZELKOR_DETAIL_FIGURE
#undef ZELKOR_DETAIL_OWN
};

DashboardWorkerRow dashboard_worker_row(const core::scheduler::SchedWorkerState& worker);

// One finished or erred execution, as the state's task stream holds it.
using TaskStreamRow = core::scheduler::TaskStreamEvent;

struct PrefixCores {
  std::string prefix;
  double cores = 0.0;
};

struct WorkerActivityRow {
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
  double compute_cores = 0.0;
  double transfer_cores = 0.0;
  double disk_cores = 0.0;
  std::vector<PrefixCores> prefixes;
};

// The row of one half-second bucket: prefixes computing more than 1e-9
// cores, largest first.
WorkerActivityRow worker_activity_row(std::uint64_t start_ns, const core::scheduler::WorkerActivityAccum& bucket);

struct SchedulerSpanRow {
  std::string name;
  std::uint64_t start_ns = 0;
  std::uint64_t stop_ns = 0;
  std::optional<std::uint64_t> count;
  Metadata metadata;
};

struct ClientSpanRow {
  std::string name;
  std::uint64_t start_ns = 0;
  std::uint64_t stop_ns = 0;
  std::uint64_t trace_id = 0;
  std::optional<std::uint64_t> count;
  std::vector<std::string> keys;
  Metadata metadata;
};

struct SchedulerTimeseriesPoint {
  std::uint64_t timestamp_ns = 0;
  double cpu_percent = 0.0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t busy_ns = 0;
  std::uint64_t sender_busy_ns = 0;
  std::uint64_t graph_ns = 0;
  std::uint64_t finished_ns = 0;
  std::uint64_t metrics_ns = 0;
  std::uint64_t place_ns = 0;
  std::uint64_t heartbeat_ns = 0;
  std::uint64_t client_telemetry_ns = 0;
  std::uint64_t release_ns = 0;
  std::uint64_t query_ns = 0;
  std::uint64_t observability_ns = 0;
  std::uint64_t other_ns = 0;
  std::uint64_t queue_outbound_ns = 0;
  std::uint64_t dashboard_update_ns = 0;
  std::uint64_t tasks_completed = 0;
  std::uint64_t ready_tasks = 0;
};

struct ActiveClientPhaseEvent {
  std::string client;
  std::string name;
  std::uint64_t start_ns = 0;
  std::uint64_t trace_id = 0;
  std::optional<std::string> key;
  Metadata metadata;
};

struct DashboardUpdate {
  DashboardStatus status;
  std::vector<DashboardWorkerRow> workers;
  std::vector<TaskStreamRow> task_stream;
  std::vector<WorkerActivityRow> worker_activity;
  std::vector<SchedulerSpanRow> scheduler_stream;
  std::vector<ClientSpanRow> client_stream;
  std::vector<SchedulerTimeseriesPoint> scheduler_timeseries;
  std::vector<core::ClientMetricsPoint> client_timeseries;
  std::optional<core::ClientMetricsPoint> latest_client_metric;
  std::vector<ActiveClientPhaseEvent> active_client_phases;
  std::vector<observability::TaskPrefixProgress> prefixes;
  std::uint64_t graph_generation = 0;
};

// The compact JSON text of one update. A browser drops the connection on a
// text frame that is not UTF-8, so such a text is refused (the error says
// where it goes wrong) rather than sent.
std::expected<std::string, std::string> dashboard_update_json(const DashboardUpdate& update);

}  // namespace zelkor::scheduler::dashboard
