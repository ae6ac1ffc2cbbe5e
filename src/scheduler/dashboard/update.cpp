#include "scheduler/dashboard/update.hpp"

#include <algorithm>

#include "core/base/utf8.hpp"
#include "scheduler/observability/json_text.hpp"

namespace zelkor::scheduler::dashboard {

namespace {

using observability::append_json_list;
using observability::append_json_string;
using observability::append_list;
using observability::JsonObject;

constexpr std::uint64_t kBucketNs = 500'000'000;
constexpr double kMinPrefixCores = 1e-9;

std::string_view action_name(core::StartstopAction action) {
  switch (action) {
    case core::StartstopAction::Compute: return "compute";
    case core::StartstopAction::Deserialize: return "deserialize";
    case core::StartstopAction::Transfer: return "transfer";
    case core::StartstopAction::Disk: return "disk";
    case core::StartstopAction::Erred: return "erred";
  }
  return "compute";
}

void append_metadata(std::string& out, const Metadata& metadata) {
  append_list(out, metadata, [](std::string& o, const auto& pair) {
    o.push_back('[');
    append_json_string(o, pair.first);
    o.push_back(',');
    append_json_string(o, pair.second);
    o.push_back(']');
  });
}

void append_status(std::string& out, const DashboardStatus& s) {
  JsonObject o(out);
  o.u64("workers", s.workers)
      .u64("clients", s.clients)
      .u64("tasks", s.tasks)
      .u64("tasks_processing", s.tasks_processing)
      .u64("tasks_memory", s.tasks_memory)
      .u64("tasks_waiting", s.tasks_waiting)
      .u64("tasks_no_worker", s.tasks_no_worker)
      .u64("memory_total", s.memory_total)
      .optional_text("cloud", s.cloud)
      .optional_text("region", s.region)
      .u64("error_log_count", s.error_log_count);
  o.close();
}

void append_worker(std::string& out, const DashboardWorkerRow& w) {
  JsonObject o(out);
#define ZELKOR_DETAIL_FIGURE(name) o.member(#name, w.name);
#define ZELKOR_DETAIL_OWN(type, name) o.member(#name, w.name);
  ZELKOR_DASHBOARD_WORKER_MEMBERS(ZELKOR_DETAIL_FIGURE, ZELKOR_DETAIL_OWN)
#undef ZELKOR_DETAIL_FIGURE
#undef ZELKOR_DETAIL_OWN
  o.close();
}

void append_task_stream_row(std::string& out, const TaskStreamRow& r) {
  JsonObject o(out);
  o.text("key", r.key).text("worker", r.worker).u64("thread_id", r.thread_id);
  append_list(o.raw("startstops"), r.startstops, [](std::string& s, const core::Startstop& ss) {
    JsonObject(s).text("action", action_name(ss.action)).u64("start_ns", ss.start_ns).u64("stop_ns", ss.stop_ns).close();
  });
  o.boolean("erred", r.erred);
  if (r.exception_text) o.text("exception_text", *r.exception_text);
  o.close();
}

void append_activity_row(std::string& out, const WorkerActivityRow& r) {
  JsonObject o(out);
  o.u64("start_ns", r.start_ns)
      .u64("end_ns", r.end_ns)
      .f64("compute_cores", r.compute_cores)
      .f64("transfer_cores", r.transfer_cores)
      .f64("disk_cores", r.disk_cores);
  append_list(o.raw("prefixes"), r.prefixes, [](std::string& s, const PrefixCores& p) {
    JsonObject(s).text("prefix", p.prefix).f64("cores", p.cores).close();
  });
  o.close();
}

void append_scheduler_span(std::string& out, const SchedulerSpanRow& r) {
  JsonObject o(out);
  o.text("name", r.name).u64("start_ns", r.start_ns).u64("stop_ns", r.stop_ns);
  if (r.count) o.u64("count", *r.count);
  if (!r.metadata.empty()) append_metadata(o.raw("metadata"), r.metadata);
  o.close();
}

void append_client_span(std::string& out, const ClientSpanRow& r) {
  JsonObject o(out);
  o.text("name", r.name).u64("start_ns", r.start_ns).u64("stop_ns", r.stop_ns).u64("trace_id", r.trace_id);
  if (r.count) o.u64("count", *r.count);
  if (!r.keys.empty()) {
    append_json_list(o.raw("keys"), r.keys);
  }
  if (!r.metadata.empty()) append_metadata(o.raw("metadata"), r.metadata);
  o.close();
}

void append_timeseries_point(std::string& out, const SchedulerTimeseriesPoint& p) {
  JsonObject o(out);
  o.u64("timestamp_ns", p.timestamp_ns)
      .f64("cpu_percent", p.cpu_percent)
      .u64("memory_bytes", p.memory_bytes)
      .u64("busy_ns", p.busy_ns)
      .u64("sender_busy_ns", p.sender_busy_ns)
      .u64("graph_ns", p.graph_ns)
      .u64("finished_ns", p.finished_ns)
      .u64("metrics_ns", p.metrics_ns)
      .u64("place_ns", p.place_ns)
      .u64("heartbeat_ns", p.heartbeat_ns)
      .u64("client_telemetry_ns", p.client_telemetry_ns)
      .u64("release_ns", p.release_ns)
      .u64("query_ns", p.query_ns)
      .u64("observability_ns", p.observability_ns)
      .u64("other_ns", p.other_ns)
      .u64("queue_outbound_ns", p.queue_outbound_ns)
      .u64("dashboard_update_ns", p.dashboard_update_ns)
      .u64("tasks_completed", p.tasks_completed)
      .u64("ready_tasks", p.ready_tasks);
  o.close();
}

void append_client_point(std::string& out, const core::ClientMetricsPoint& p) {
  JsonObject(out).u64("timestamp_ns", p.timestamp_ns).f64("cpu_percent", p.cpu_percent).u64("memory_bytes", p.memory_bytes).close();
}

void append_phase(std::string& out, const ActiveClientPhaseEvent& e) {
  JsonObject o(out);
  o.text("client", e.client)
      .text("name", e.name)
      .u64("start_ns", e.start_ns)
      .u64("trace_id", e.trace_id)
      .optional_text("key", e.key);
  if (!e.metadata.empty()) append_metadata(o.raw("metadata"), e.metadata);
  o.close();
}

}  // namespace

DashboardWorkerRow dashboard_worker_row(const core::scheduler::SchedWorkerState& worker) {
  const core::WorkerMetrics& m = worker.metrics;
  DashboardWorkerRow r;
#define ZELKOR_DETAIL_FIGURE(name) r.name = m.name;
#define ZELKOR_DETAIL_OWN(type, name)
  ZELKOR_DASHBOARD_WORKER_MEMBERS(ZELKOR_DETAIL_FIGURE, ZELKOR_DETAIL_OWN)
#undef ZELKOR_DETAIL_FIGURE
#undef ZELKOR_DETAIL_OWN
  r.address = worker.address.str();
  r.instance_type = worker.instance_type;
  r.nthreads = worker.nthreads;
  r.memory_used = m.memory_bytes;
  r.memory_total = worker.memory_bytes;
  r.tasks_processing = worker.processing.size();
  r.tasks_in_memory = worker.has_what.size();
  r.occupancy = worker.occupancy;
  r.cumulative_unspill_bytes = m.unspill_bytes;
  r.cumulative_unspill_compressed_bytes = m.unspill_compressed_bytes;
  r.cumulative_spill_write_ns = m.spill_write_ns + m.spill_fsync_ns;
  r.cumulative_unspill_read_ns = m.unspill_read_ns;
  // The counter is kept unsigned; a value past the signed range stands for
  // a negative count and shows as none.
  r.bytes_received = static_cast<std::int64_t>(worker.bytes_received) < 0 ? 0 : worker.bytes_received;
  return r;
}

WorkerActivityRow worker_activity_row(std::uint64_t start_ns, const core::scheduler::WorkerActivityAccum& bucket) {
  WorkerActivityRow r;
  r.start_ns = start_ns;
  r.end_ns = start_ns + kBucketNs;
  r.transfer_cores = bucket.transfer_cores;
  r.disk_cores = bucket.disk_cores;
  for (const auto& [prefix, cores] : bucket.prefixes) {
    // Not-a-number compares false and is left out too.
    if (cores > kMinPrefixCores) r.prefixes.push_back(PrefixCores{prefix.str(), cores});
  }
  std::stable_sort(r.prefixes.begin(), r.prefixes.end(), [](const PrefixCores& a, const PrefixCores& b) {
    if (a.cores != b.cores) return a.cores > b.cores;
    return a.prefix < b.prefix;
  });
  for (const PrefixCores& p : r.prefixes) r.compute_cores += p.cores;
  return r;
}

std::expected<std::string, std::string> dashboard_update_json(const DashboardUpdate& u) {
  std::string out;
  JsonObject o(out);
  append_status(o.raw("status"), u.status);
  append_list(o.raw("workers"), u.workers, append_worker);
  append_list(o.raw("task_stream"), u.task_stream, append_task_stream_row);
  append_list(o.raw("worker_activity"), u.worker_activity, append_activity_row);
  append_list(o.raw("scheduler_stream"), u.scheduler_stream, append_scheduler_span);
  append_list(o.raw("client_stream"), u.client_stream, append_client_span);
  append_list(o.raw("scheduler_timeseries"), u.scheduler_timeseries, append_timeseries_point);
  append_list(o.raw("client_timeseries"), u.client_timeseries, append_client_point);
  std::string& latest = o.raw("latest_client_metric");
  if (u.latest_client_metric) {
    append_client_point(latest, *u.latest_client_metric);
  } else {
    latest += "null";
  }
  append_list(o.raw("active_client_phases"), u.active_client_phases, append_phase);
  append_list(o.raw("prefixes"), u.prefixes, observability::append_task_prefix_progress_json);
  o.u64("graph_generation", u.graph_generation);
  o.close();
  if (auto fault = core::check_utf8(out)) return std::unexpected("the update is not UTF-8: " + fault->text());
  return out;
}

}  // namespace zelkor::scheduler::dashboard
