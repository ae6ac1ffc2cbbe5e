/*
 * Turns a set of readings into a span: each figure becomes a "name=value" text key, and the
 * emitter wraps the keys in an event that starts where the one before ended. The figures are
 * written as read, with nothing subtracted, so comparing two spans is left to whoever consumes
 * them.
 */
#include "scheduler/summary/metrics_span.hpp"

#include <fmt/format.h>

namespace zelkor::scheduler {

std::vector<std::string> metrics_span_keys(const SummaryReadings& r) {
  const AggregateFigures& c = r.cluster;
  const BusyTotals& b = r.busy;
  // The names carry their own "=", so the format string below joins name and value with nothing
  // between. The order of this table is the order of the keys in the span.
  const std::pair<const char*, std::uint64_t> values[] = {
      {"waiting=", r.tasks.waiting},
      {"processing=", r.tasks.processing},
      {"memory=", r.tasks.memory},
      {"completed=", r.tasks_completed},
      {"workers=", c.workers},
      {"paused=", c.paused_workers},
      {"mem_used=", c.memory_bytes},
      {"mem_limit=", c.memory_limit},
      {"spill_bytes=", c.cumulative_spill_bytes},
      {"unspill_bytes=", c.unspill_bytes},
      {"bytes_sent=", c.bytes_sent},
      {"bytes_recv=", c.bytes_received},
      {"disk_write_ns=", c.spill_write_ns},
      {"disk_read_ns=", c.unspill_read_ns},
      {"scheduler_busy_ns=", b.busy},
      {"scheduler_sender_busy_ns=", b.sender_busy},
      {"scheduler_graph_ns=", b.graph},
      {"scheduler_finished_ns=", b.finished},
      {"scheduler_transitions_ns=", b.transitions},
      {"scheduler_place_ns=", b.place},
      {"scheduler_metrics_ns=", b.metrics},
      {"scheduler_heartbeat_ns=", b.heartbeat},
      {"scheduler_client_telemetry_ns=", b.client_telemetry},
      {"scheduler_release_ns=", b.release},
      {"scheduler_query_ns=", b.query},
      {"scheduler_observability_ns=", b.observability},
      {"scheduler_other_ns=", b.other},
      {"scheduler_queue_outbound_ns=", b.queue_outbound},
      {"scheduler_dashboard_update_ns=", b.dashboard_update},
  };
  std::vector<std::string> keys;
  keys.reserve(std::size(values));
  for (const auto& [name, value] : values) keys.push_back(fmt::format("{}{}", name, value));
  return keys;
}

std::optional<core::SpanEvent> MetricsSpanEmitter::next(bool recording, std::uint64_t end_wall_ns,
                                                        const SummaryReadings& r) {
  // Must return before start_ns_ moves. With a start at 10 s, calls at 11 s and 12 s while
  // recording is off and one at 13 s while it is on, the span runs from 10 s to 13 s.
  if (!recording) return std::nullopt;
  core::SpanEvent span;
  span.span_id = core::new_span_id();
  span.name = "scheduler.metrics";
  span.start_ns = start_ns_;
  span.end_ns = end_wall_ns;
  span.count = r.tasks_completed;
  for (auto& k : metrics_span_keys(r)) span.keys.emplace_back(std::move(k));
  start_ns_ = end_wall_ns;
  return span;
}

}  // namespace zelkor::scheduler
