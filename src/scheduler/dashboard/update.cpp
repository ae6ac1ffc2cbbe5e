/*
 * Shapes worker records and activity buckets into dashboard rows and turns a finished update into
 * JSON text. Most writers come from member-list macros, so a record's list settles which fields
 * are written. The producer calls the row functions during a build; dashboard_update_json then
 * writes the whole update in one pass.
 */
#include "scheduler/dashboard/update.hpp"

#include <algorithm>

#include "core/base/utf8.hpp"
#include "scheduler/observability/json_text.hpp"

namespace zelkor::scheduler::dashboard {

namespace {

using observability::JsonObject;

// Half a second in nanoseconds: a bucket starting at 1,000,000,000 ends at 1,500,000,000.
constexpr std::uint64_t kBucketNs = 500'000'000;
constexpr double kMinPrefixCores = 1e-9;

}  // namespace

ZELKOR_JSON_WRITER(DashboardStatus, ZELKOR_DASHBOARD_STATUS_MEMBERS)
ZELKOR_JSON_WRITER(PrefixCores, ZELKOR_PREFIX_CORES_MEMBERS)
ZELKOR_JSON_WRITER(WorkerActivityRow, ZELKOR_WORKER_ACTIVITY_ROW_MEMBERS)
ZELKOR_JSON_WRITER(SchedulerSpanRow, ZELKOR_SCHEDULER_SPAN_ROW_MEMBERS)
ZELKOR_JSON_WRITER(ClientSpanRow, ZELKOR_CLIENT_SPAN_ROW_MEMBERS)
ZELKOR_JSON_WRITER(SchedulerTimeseriesPoint, ZELKOR_SCHEDULER_TIMESERIES_POINT_MEMBERS)
ZELKOR_JSON_WRITER(ActiveClientPhaseEvent, ZELKOR_ACTIVE_CLIENT_PHASE_EVENT_MEMBERS)
ZELKOR_JSON_WRITER(DashboardUpdate, ZELKOR_DASHBOARD_UPDATE_MEMBERS)

ZELKOR_JSON_WRITER_DECL(DashboardWorkerRow) {
  JsonObject o(out);
// The member's name becomes the JSON key, so renaming a member changes the output.
#define ZELKOR_DETAIL_FIGURE(name) o.member(#name, record.name);
#define ZELKOR_DETAIL_OWN(type, name) o.member(#name, record.name);
  ZELKOR_DASHBOARD_WORKER_MEMBERS(ZELKOR_DETAIL_FIGURE, ZELKOR_DETAIL_OWN)
#undef ZELKOR_DETAIL_FIGURE
#undef ZELKOR_DETAIL_OWN
  o.close();
}

DashboardWorkerRow dashboard_worker_row(const core::scheduler::SchedWorkerState& worker) {
  const core::WorkerMetrics& m = worker.metrics;
  DashboardWorkerRow r;
// Here the list copies only the figures whose names match in the metrics. The entries marked as
// the row's own expand to nothing and are assigned by hand below; a new one needs its own line
// there.
#define ZELKOR_DETAIL_FIGURE(name) r.name = m.name;
#define ZELKOR_DETAIL_OWN(type, name)
  ZELKOR_DASHBOARD_WORKER_MEMBERS(ZELKOR_DETAIL_FIGURE, ZELKOR_DETAIL_OWN)
#undef ZELKOR_DETAIL_FIGURE
#undef ZELKOR_DETAIL_OWN
  r.address = worker.address.str();
  r.instance_type = worker.instance_type;
  r.nthreads = worker.nthreads;
  // Two different memory_bytes: the metrics give what is in use, the worker record gives the
  // total.
  r.memory_used = m.memory_bytes;
  r.memory_total = worker.memory_bytes;
  r.tasks_processing = worker.processing.size();
  r.tasks_in_memory = worker.has_what.size();
  r.occupancy = worker.occupancy;
  r.cumulative_unspill_bytes = m.unspill_bytes;
  r.cumulative_unspill_compressed_bytes = m.unspill_compressed_bytes;
  // Syncing to disk counts as part of the write time.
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
  // Largest share first, equal shares by name, so rows do not swap places between updates. Leaving
  // out not-a-number above matters here, as it would break the ordering the sort needs.
  std::stable_sort(r.prefixes.begin(), r.prefixes.end(), [](const PrefixCores& a, const PrefixCores& b) {
    if (a.cores != b.cores) return a.cores > b.cores;
    return a.prefix < b.prefix;
  });
  // Sums only the rows kept, so the total agrees with what is listed: 1.5, 0.5 and a dropped 0 add
  // 2.0.
  for (const PrefixCores& p : r.prefixes) r.compute_cores += p.cores;
  return r;
}

core::Result<std::string> dashboard_update_json(const DashboardUpdate& u) {
  std::string out;
  append_json(observability::JsonTag{}, out, u);
  // One check over the finished text covers every string in it; WebSocket text messages must be
  // valid UTF-8. On failure no partial text is returned.
  if (auto fault = core::check_utf8(out)) return core::fail("the update is not UTF-8: " + fault->text());
  return out;
}

}  // namespace zelkor::scheduler::dashboard

namespace zelkor::scheduler::observability {

namespace {

std::string_view action_name(core::StartstopAction action) {
  switch (action) {
    case core::StartstopAction::Compute: return "compute";
    case core::StartstopAction::Deserialize: return "deserialize";
    case core::StartstopAction::Transfer: return "transfer";
    case core::StartstopAction::Disk: return "disk";
    case core::StartstopAction::Erred: return "erred";
  }
  // Reached only by a value outside the enumerators, which is then written as "compute".
  return "compute";
}

}  // namespace

void append_json(JsonTag, std::string& out, core::StartstopAction action) {
  append_json_string(out, action_name(action));
}

ZELKOR_JSON_WRITER(core::Startstop, ZELKOR_STARTSTOP_MEMBERS)
ZELKOR_JSON_WRITER(core::scheduler::TaskStreamEvent, ZELKOR_TASK_STREAM_ROW_MEMBERS)
ZELKOR_JSON_WRITER(core::ClientMetricsPoint, ZELKOR_CLIENT_METRICS_POINT_MEMBERS)

}  // namespace zelkor::scheduler::observability
