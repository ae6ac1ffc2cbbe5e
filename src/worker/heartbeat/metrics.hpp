#pragma once
// Filling one heartbeat's WorkerMetrics record from its sources, each in
// its own step: the worker state (under the state lock), the shared I/O
// metrics, the rates of this tick and the allocator's figures.

#include <cstdint>
#include <optional>

#include "core/wire/messages/worker_metrics.hpp"
#include "core/worker/state_view.hpp"
#include "worker/heartbeat/rates.hpp"
#include "worker/malloc_trim/allocator.hpp"

namespace zelkor::worker {
struct WorkerIoMetrics;
}  // namespace zelkor::worker

namespace zelkor::worker::heartbeat {

// Sizes, cumulative spill, unspill and receive counters, the pause and I/O
// flags, the cgroup figures, the error count and a copy of the spill
// prefix table.
void fill_from_state(core::WorkerMetrics& m, core::worker::WorkerStateView state);

// Peer-send counters, the six in-flight gauges with the inbound in-flight
// bytes (negative counts as 0) and their sum, and a copy of the transfer
// prefix table (taken under its lock).
void fill_from_io_metrics(core::WorkerMetrics& m, WorkerIoMetrics& io, std::int64_t inbound_in_flight_bytes);

void fill_rates(core::WorkerMetrics& m, const SystemRates& system, const WorkerRates& worker);

// Each figure 0 without statistics.
void fill_allocator(core::WorkerMetrics& m, const std::optional<malloc_trim::AllocatorStats>& stats);

}  // namespace zelkor::worker::heartbeat
