/*
 * Builds one dashboard update per tick out of the scheduler state, the process counters and the
 * recorded spans. The loop at the end waits for a tick, skips it when nobody is subscribed, takes
 * the readings and hands them to the producer, then broadcasts the result as an immutable shared
 * object. The producer's members carry the span cursors, the last counter values, the last sample
 * time and a bounded history from one build to the next. A build also empties the task stream and
 * the activity buckets in the state, so a second producer on the same state would take events away
 * from the first.
 */
#include "scheduler/dashboard/producer.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/base/arith.hpp"
#include "core/scheduler/dispatch.hpp"
#include "core/scheduler/perf.hpp"
#include "core/scheduler/state.hpp"
#include "runtime/interval.hpp"
#include "scheduler/summary/busy_counters.hpp"
#include "scheduler/outbound/sender_clock.hpp"

namespace zelkor::scheduler::dashboard {

namespace {

using core::scheduler::SchedulerState;
using core::scheduler::SchedulerStateView;
using S = core::SchedulerTaskState;
constexpr std::string_view kSchedulerSpanPrefix = "scheduler.";
constexpr std::string_view kClientSpanPrefix = "client.";
// Recorded every second for the run summary; of no use on the dashboard.
constexpr std::string_view kMetricsSpanName = "scheduler.metrics";

// Growth of a cumulative counter; a reading below the snapshot (the
// counters were reset) counts as none.
std::uint64_t growth(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

// Adds up the counts kept per task prefix instead of walking the tasks, so the cost grows with the
// number of prefixes. A state listed twice would be counted twice.
std::uint64_t state_total(SchedulerStateView state, std::initializer_list<S> states) {
  std::uint64_t n = 0;
  for (const auto& p : state.prefixes()) {
    for (S s : states) n += p.state_counts[static_cast<std::size_t>(s)];
  }
  return n;
}

// The result owns its text and so outlives the span it came from. "scheduler.place" under
// "scheduler." gives "place"; a name without the prefix comes back unchanged.
std::string without_prefix(std::string_view name, std::string_view prefix) {
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  return std::string(name);
}

// The spans under `prefix` recorded after `cursor`, oldest first; the cursor
// moves to the last one returned.
std::vector<core::SpanEvent> new_spans(const core::SpanRecorder& spans, std::string_view prefix,
                                       std::uint64_t& cursor) {
  core::SpanFilter filter;
  filter.name_prefix = std::string(prefix);
  filter.limit = kMaxSpansPerStream;
  filter.min_span_id = cursor;
  core::SpanQueryResult result = spans.query(filter);
  // back() needs a non-empty list; with no new spans the cursor stays, and the next call asks from
  // the same place.
  if (!result.spans.empty()) cursor = result.spans.back().span_id;
  // A member of a local is not moved implicitly on return; without std::move the whole vector
  // would be copied.
  return std::move(result.spans);
}

std::vector<TaskStreamRow> take_task_stream(SchedulerState& state) {
  std::vector<core::scheduler::TaskStreamEvent> events = core::scheduler::take_task_stream_events(state);
  // Keeps the tail of the list: of 1200 events the first 200 are skipped. Comparing first keeps
  // the unsigned subtraction from wrapping when there are fewer than the maximum.
  const std::size_t skip = events.size() > kMaxTaskStreamRows ? events.size() - kMaxTaskStreamRows : 0;
  return std::vector<TaskStreamRow>(std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(skip)),
                                    std::make_move_iterator(events.end()));
}

}  // namespace

// The sample is read first, so a flush that begins right after it can have a start later than the
// sample's timestamp; build counts such a flush as 0. The relaxed load is enough because only the
// number is used, and no other data depends on its order.
ProducerReadings read_producer_readings(core::ProcessSampler& sampler) {
  ProducerReadings r;
  r.sample = sampler.sample();
  r.busy = read_busy_totals();
  r.sender_flush_started_ns = sender_busy_since_ns();
  r.tasks_completed = core::scheduler::scheduler_perf().tasks_completed.load(std::memory_order_relaxed);
  return r;
}

DashboardUpdate UpdateProducer::build(SchedulerState& owner, const ProducerReadings& readings,
                                      const core::SpanRecorder& spans, CloudCell& cloud) {
  const SchedulerStateView state(owner);
  // exchange leaves the cell empty, which moving from the optional alone would not do. Once a
  // value is adopted, later contents of the cell are left alone.
  if (!cloud_ && cloud) cloud_ = std::exchange(cloud, std::nullopt);
  const core::ProcessSample& sample = readings.sample;
  DashboardUpdate u;

  DashboardStatus& status = u.status;
  status.workers = state.workers().size();
  status.clients = state.clients().size();
  status.tasks = state.tasks().size();
  status.tasks_processing = state_total(state, {S::Processing});
  status.tasks_memory = state_total(state, {S::Memory});
  status.tasks_waiting = state_total(state, {S::Waiting});
  status.memory_total = sample.total_memory_bytes;
  if (cloud_) {
    status.cloud = cloud_->provider;
    status.region = cloud_->region;
  }
  // The workers' error lines and the scheduler's own.
  status.error_log_count = core::scheduler::sat_add(state.worker_error_log_count(), state.logs().error_log_count());

  u.workers.reserve(state.workers().size());
  for (std::size_t i = 0; i < state.workers().size(); ++i) u.workers.push_back(dashboard_worker_row(state.workers().at(i)));

  u.task_stream = take_task_stream(owner);
  for (const auto& [start, bucket] : core::scheduler::take_worker_activity(owner)) {
    u.worker_activity.push_back(worker_activity_row(start, bucket));
  }

  for (core::SpanEvent& span : new_spans(spans, kSchedulerSpanPrefix, scheduler_span_cursor_)) {
    // The cursor has already passed these spans, so skipping them here does not bring them back in
    // the next build.
    if (span.name.view() == kMetricsSpanName) continue;
    u.scheduler_stream.push_back(SchedulerSpanRow{without_prefix(span.name.view(), kSchedulerSpanPrefix),
                                                  span.start_ns, span.end_ns, span.count, std::move(span.metadata)});
  }

  const BusyTotals& now = readings.busy;
  const BusyTotals& before = snapshot_.busy;
  // Counts the flush still running, so that a long one shows up as it goes and not in one burst at
  // its end. Started at 4000 and sampled at 9000, it adds 5000.
  const std::uint64_t in_flight = readings.sender_flush_started_ns != 0
                                      ? growth(sample.timestamp_ns, readings.sender_flush_started_ns)
                                      : 0;
  const std::uint64_t sender = core::scheduler::sat_add(now.sender_busy, in_flight);
  SchedulerTimeseriesPoint point;
  point.timestamp_ns = sample.timestamp_ns;
  point.cpu_percent = sample.cpu_percent;
  point.memory_bytes = sample.memory_bytes;
  // Growth since the previous build, not since the previous tick: after a stretch without
  // subscribers the first point covers the whole gap.
  point.busy_ns = growth(now.busy, before.busy);
  // Both sides include the running flush, so no time is counted twice. If the last total was 100
  // finished plus 50 running, and the flush has since ended with 170 finished, this point gets 20.
  point.sender_busy_ns = growth(sender, snapshot_.sender);
  point.graph_ns = growth(now.graph, before.graph);
  point.finished_ns = growth(now.finished, before.finished);
  point.metrics_ns = growth(now.metrics, before.metrics);
  point.place_ns = growth(now.place, before.place);
  point.heartbeat_ns = growth(now.heartbeat, before.heartbeat);
  point.client_telemetry_ns = growth(now.client_telemetry, before.client_telemetry);
  point.release_ns = growth(now.release, before.release);
  point.query_ns = growth(now.query, before.query);
  point.observability_ns = growth(now.observability, before.observability);
  point.other_ns = growth(now.other, before.other);
  point.queue_outbound_ns = growth(now.queue_outbound, before.queue_outbound);
  point.dashboard_update_ns = growth(now.dashboard_update, before.dashboard_update);
  // Unlike the times above, this is the running total and not the growth.
  point.tasks_completed = readings.tasks_completed;
  point.ready_tasks = state_total(state, {S::Queued, S::NoWorker});
  // Has to follow every growth call: `before` refers to this snapshot, and replacing it sooner
  // would make the differences 0.
  snapshot_ = CounterSnapshot{now, sender};

  for (core::SpanEvent& span : new_spans(spans, kClientSpanPrefix, client_span_cursor_)) {
    ClientSpanRow row{without_prefix(span.name.view(), kClientSpanPrefix), span.start_ns, span.end_ns,
                      span.trace_id, span.count, {}, std::move(span.metadata)};
    row.keys.reserve(span.keys.size());
    for (const auto& key : span.keys) row.keys.push_back(key.str());
    u.client_stream.push_back(std::move(row));
  }

  // Dropping the oldest before adding keeps at most 3000 points, which is 300 seconds at one
  // update every 100 ms.
  if (history_.size() >= kHistoryCapacity) history_.pop_front();
  history_.push_back(point);
  for (const auto& p : history_) {
    // With the previous sample at 700 and the new point at 800, only the new one goes out; a point
    // whose time has not advanced is not sent.
    if (p.timestamp_ns > previous_sample_ns_) u.scheduler_timeseries.push_back(p);
  }

  for (const auto& [client, series] : state.client_metrics()) {
    for (const auto& p : series) {
      if (p.timestamp_ns > previous_sample_ns_) u.client_timeseries.push_back(p);
    }
    // Looks at every client's last point, new or already sent, so the latest figure is present
    // even when no point arrived since the previous update. It relies on each series being in time
    // order; on equal times the client visited first wins.
    if (!series.empty() && (!u.latest_client_metric || series.back().timestamp_ns > u.latest_client_metric->timestamp_ns)) {
      u.latest_client_metric = series.back();
    }
  }
  // The points were gathered client by client; sorting merges them by time and leaves equal times
  // in the order visited.
  std::stable_sort(u.client_timeseries.begin(), u.client_timeseries.end(),
                   [](const auto& a, const auto& b) { return a.timestamp_ns < b.timestamp_ns; });

  for (const auto& [client, phase] : state.active_client_phases()) {
    u.active_client_phases.push_back(ActiveClientPhaseEvent{
        client.str(), phase.phase, phase.start_ns, phase.trace_id,
        phase.key ? std::optional<std::string>(phase.key->str()) : std::nullopt, phase.metadata});
  }
  std::stable_sort(u.active_client_phases.begin(), u.active_client_phases.end(),
                   [](const auto& a, const auto& b) { return a.start_ns < b.start_ns; });

  u.prefixes = observability::compute_task_prefix_progress(state.prefixes());
  // Moved only after both series were filtered against the old value; done earlier, the point just
  // added would no longer count as new.
  previous_sample_ns_ = sample.timestamp_ns;
  u.graph_generation = state.graphs_ingested();
  return u;
}

runtime::Async<void> run_dashboard_updates(std::chrono::milliseconds period, UpdateSender sender,
                                           std::shared_ptr<SchedulerState> state, std::shared_ptr<CloudCell> cloud) {
  runtime::Interval ticks(period, runtime::MissedTick::Skip);
  UpdateProducer producer;
  // Made on the scheduler thread at the first update, and measured from then.
  std::optional<core::ProcessSampler> sampler;
  for (;;) {
    co_await ticks.tick();
    // Nothing is read, drained or moved while no browser listens.
    if (sender.receiver_count() == 0) continue;
    const auto started = std::chrono::steady_clock::now();
    if (!sampler) sampler.emplace();
    auto update = std::make_shared<const DashboardUpdate>(
        producer.build(*state, read_producer_readings(*sampler), core::span_recorder(), *cloud));
    // Covers the sampling and the build but not the send. It is added after the readings were
    // taken, so an update never contains its own cost.
    server_busy().scheduler_dashboard_update_ns.add_since(started);
    sender.send(std::move(update));
  }
}

}  // namespace zelkor::scheduler::dashboard
