#pragma once
// The report row of one worker: its latest heartbeat figures, what the
// scheduler has placed on it and holds there, and a per-prefix breakdown of
// those keys. Shared by the worker reports and the progress report.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/scheduler/state_view.hpp"

namespace zelkor::scheduler::observability {

struct PrefixPlacement {
  std::uint64_t processing = 0;
  std::uint64_t memory = 0;
};

// Above this many processing plus held keys a row's breakdown is skipped.
inline constexpr std::size_t kMaxPrefixBreakdownKeys = 50'000;

struct WorkerProgress {
  std::string address;
  double cpu_percent = 0.0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t managed_memory_bytes = 0;
  std::uint64_t data_count = 0;
  std::uint64_t processing = 0;
  std::uint64_t in_memory = 0;
  double occupancy = 0.0;
  std::uint64_t bytes_produced = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t tasks_with_data = 0;
  std::uint64_t spilled_count = 0;
  std::uint64_t spilled_bytes = 0;
  std::uint64_t spill_count = 0;
  std::uint64_t spill_write_ns = 0;
  std::uint64_t unspill_count = 0;
  std::uint64_t unspill_bytes = 0;
  std::uint64_t unspill_read_ns = 0;
  std::uint64_t ready_count = 0;
  std::uint64_t executing_count = 0;
  std::uint64_t waiting_on_disk_count = 0;
  std::uint64_t waiting_count = 0;
  bool paused = false;
  bool active_io = false;
  std::uint64_t inbound_in_flight_bytes = 0;
  std::uint64_t transfer_send_serialized_bytes = 0;
  std::uint64_t transfer_send_compressed_bytes = 0;
  std::uint64_t spill_serialized_bytes = 0;
  std::uint64_t spill_compressed_bytes = 0;
  std::uint64_t unspill_current_compressed_bytes = 0;
  std::uint64_t unspill_decompressed_bytes = 0;
  std::uint64_t transient_memory_bytes = 0;
  std::uint64_t allocator_arena_bytes = 0;
  std::uint64_t allocator_allocated_bytes = 0;
  std::uint64_t allocator_free_bytes = 0;
  std::uint64_t allocator_mmap_bytes = 0;
  std::uint64_t allocator_releasable_top_bytes = 0;
  std::optional<std::uint64_t> memory_limit;
  std::unordered_map<std::string, PrefixPlacement> prefixes;
  bool prefixes_truncated = false;
};

WorkerProgress worker_progress(const core::scheduler::SchedWorkerState& worker);

// Adds every number of `row` except memory_limit to `totals`.
void add_to_totals(WorkerProgress& totals, const WorkerProgress& row);

void append_worker_progress_json(std::string& out, const WorkerProgress& row);

}  // namespace zelkor::scheduler::observability
