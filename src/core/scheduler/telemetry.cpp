// What workers and clients report about themselves: a worker's heartbeat
// (its figures, and a chance to pull queued work) and a client's telemetry
// (spans, phase events, process samples).

#include <memory>

#include "core/base/arith.hpp"
#include "core/observe/log.hpp"
#include "core/observe/tracing.hpp"
#include "core/scheduler/state.hpp"

namespace zelkor::core::scheduler {

namespace {
// Stripped from a span's name to get the phase it ends: a span named client.x ends phase x.
constexpr std::string_view kClientSpanPrefix = "client.";
}  // namespace

// The figures are updated just for a known worker, but the changed flag is set and the slots are
// offered queued work either way.
MessageMaps SchedulerState::handle_heartbeat(const WorkerAddress& worker, WorkerMetrics metrics) {
  if (SchedWorkerState* w = this->worker(worker)) {
    ZLOG_TRACE("memory", "Heartbeat from {}: cpu={}% mem={} bytes", worker.view(), metrics.cpu_percent,
               metrics.memory_bytes);
    // A worker process that started again counts from 0: no negative delta.
    const std::uint64_t before = w->metrics.error_log_count;
    // From 5 to 8 adds 3; from 8 down to 2 adds 0.
    const std::uint64_t delta = metrics.error_log_count > before ? metrics.error_log_count - before : 0;
    // Must follow the delta, since metrics is moved from here.
    w->update_heartbeat(std::move(metrics), now_.mono_ns);
    worker_error_log_count = sat_add(worker_error_log_count, delta);
  }
  facts_.worker_figures_changed = true;
  MessageMaps maps;
  fill_freed_slots(worker, maps);
  return maps;
}

void SchedulerState::handle_client_telemetry(const ClientId& client, std::vector<SpanEventWire> spans,
                                             std::vector<ClientEventWire> events,
                                             std::vector<ClientMetricsPoint> metrics) {
  // (phase name, trace id) of each client span taken, for the phase ends.
  std::vector<std::pair<std::string_view, std::uint64_t>> ended;
  for (SpanEventWire& wire : spans) {
    std::optional<SpanName> name = known_span_name(wire.name);
    if (!name) {
      ZLOG_WARN("lifecycle", "Dropped client span with unknown name: {}", quote_text(wire.name));
      continue;
    }
    if (!name->view().starts_with(kClientSpanPrefix)) {
      ZLOG_WARN("lifecycle", "Dropped client-pushed span with non-client name: {}", quote_text(wire.name));
      continue;
    }
    // Noted before the tracing check, so a span ends its phase even when tracing is off and
    // nothing is recorded.
    ended.emplace_back(name->view().substr(kClientSpanPrefix.size()), wire.trace_id);
    if (!tracing_enabled()) continue;
    SpanEvent span;
    span.trace_id = wire.trace_id;
    span.span_id = new_span_id();
    span.parent_span_id = wire.parent_span_id;
    span.name = *name;
    span.start_ns = wire.start_ns;
    span.end_ns = wire.end_ns;
    span.count = wire.count;
    span.keys = std::move(wire.keys);
    span.metadata = std::move(wire.metadata);
    record_span(std::move(span));
  }
  for (ClientEventWire& e : events) {
    // Runs before log_event, which moves the key and metadata out of the event.
    update_active_client_phase(client, e.kind, e.key, e.metadata);
    log_event(ev::ClientEvent{
        client, SharedText(e.kind), std::move(e.key),
        std::make_shared<const std::vector<std::pair<std::string, std::string>>>(std::move(e.metadata))});
  }
  // Runs after the events, so a span can end a phase that an event in the same call began. The
  // client's entry is erased when the phase name matches and the trace id is equal or 0; a span
  // for another phase or trace leaves it alone.
  for (const auto& [phase, trace_id] : ended) {
    auto it = active_client_phases.find(client);
    if (it != active_client_phases.end() && it->second.phase == phase &&
        (trace_id == 0 || trace_id == it->second.trace_id))
      active_client_phases.erase(it);
  }
  // Returning here keeps a client without samples from getting an empty entry through operator[]
  // below.
  if (metrics.empty()) return;
  std::deque<ClientMetricsPoint>& ring = client_metrics[client];
  for (const ClientMetricsPoint& point : metrics) {
    // Dropping the oldest before each push holds the ring at its capacity, and a batch larger than
    // that leaves its newest samples.
    if (ring.size() >= kClientMetricsCapacity) ring.pop_front();
    ring.push_back(point);
  }
}

}  // namespace zelkor::core::scheduler
