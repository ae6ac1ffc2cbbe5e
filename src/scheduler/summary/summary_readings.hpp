#pragma once
// One reading of every process-wide figure the run summary, the stall
// detector and the metrics span report. The figures are loaded one at a time
// (relaxed), so a reading need not be consistent across figures.

#include <cstdint>

#include "scheduler/summary/aggregate_metrics.hpp"

namespace zelkor::scheduler {

// Totals (ns) of the scheduler's busy-time counters.
struct BusyTotals {
  std::uint64_t busy = 0;  // whole inbound chunks
  std::uint64_t finished = 0;
  std::uint64_t graph = 0;
  std::uint64_t transitions = 0;
  std::uint64_t place = 0;
  std::uint64_t metrics = 0;
  std::uint64_t heartbeat = 0;
  std::uint64_t client_telemetry = 0;
  std::uint64_t release = 0;
  std::uint64_t query = 0;
  std::uint64_t observability = 0;
  std::uint64_t other = 0;
  std::uint64_t queue_outbound = 0;
  std::uint64_t dashboard_update = 0;
  std::uint64_t sender_busy = 0;  // time with at least one peer flush in progress
};

struct SummaryReadings {
  std::uint64_t tasks_completed = 0;
  std::uint64_t failed_transfer_keys = 0;
  BusyTotals busy;
  AggregateFigures cluster;
  TaskTotals tasks;
};

// The busy-time totals now.
BusyTotals read_busy_totals();

// The process's figures now.
SummaryReadings read_summary_readings();

}  // namespace zelkor::scheduler
