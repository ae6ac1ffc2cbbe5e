#pragma once
// The "scheduler.metrics" span: once a second while span recording is on,
// one span whose keys carry the scheduler's cumulative counters, covering the
// time since the previous such span.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/observe/tracing.hpp"
#include "scheduler/summary/summary_readings.hpp"

namespace zelkor::scheduler {

// "waiting=3", "processing=1", … in the span's fixed order (29 keys).
std::vector<std::string> metrics_span_keys(const SummaryReadings& readings);

// Owned by the emitter thread.
class MetricsSpanEmitter {
 public:
  // `start_wall_ns`: wall clock when the thread began.
  explicit MetricsSpanEmitter(std::uint64_t start_wall_ns) : start_ns_(start_wall_ns) {}

  // The span for the time up to `end_wall_ns`, or nothing while recording is
  // off; the next span starts where the last recorded one ended, so a span
  // after a pause covers the whole pause.
  std::optional<core::SpanEvent> next(bool recording, std::uint64_t end_wall_ns, const SummaryReadings& readings);

 private:
  std::uint64_t start_ns_;
};

}  // namespace zelkor::scheduler
