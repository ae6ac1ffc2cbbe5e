#pragma once
// The report row of one worker: its latest heartbeat figures, what the
// scheduler has placed on it and holds there, and a per-prefix breakdown of
// those keys. Shared by the worker reports and the progress report.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/scheduler/state_view.hpp"
#include "core/wire/messages/worker_metrics.hpp"
#include "scheduler/observability/json_record.hpp"

namespace zelkor::scheduler::observability {

struct PrefixPlacement {
  std::uint64_t processing = 0;
  std::uint64_t memory = 0;
};

// Above this many processing plus held keys a row's breakdown is skipped.
inline constexpr std::size_t kMaxPrefixBreakdownKeys = 50'000;

// The members of a worker's report row, in JSON order. M(name): the figure
// of the worker's latest heartbeat (see worker_metric_list.hpp), copied as
// it is; O(type, name): the row's own, filled by worker_progress.
#define ZELKOR_WORKER_PROGRESS_MEMBERS(M, O)                                                          \
  O(std::string, address)                                                                            \
  M(cpu_percent)                                                                                     \
  M(memory_bytes)                                                                                    \
  M(managed_memory_bytes)                                                                            \
  M(data_count)                                                                                      \
  O(std::uint64_t, processing)                                                                       \
  O(std::uint64_t, in_memory)                                                                        \
  O(double, occupancy)                                                                               \
  O(std::uint64_t, bytes_produced)                                                                   \
  M(bytes_received)                                                                                  \
  M(bytes_sent)                                                                                      \
  O(std::uint64_t, tasks_with_data)                                                                  \
  M(spilled_count)                                                                                   \
  M(spilled_bytes)                                                                                   \
  M(spill_count)                                                                                     \
  M(spill_write_ns)                                                                                  \
  M(unspill_count)                                                                                   \
  M(unspill_bytes)                                                                                   \
  M(unspill_read_ns)                                                                                 \
  M(ready_count)                                                                                     \
  M(executing_count)                                                                                 \
  M(waiting_on_disk_count)                                                                           \
  M(waiting_count)                                                                                   \
  M(paused)                                                                                          \
  M(active_io)                                                                                       \
  M(spill_failed_count)                                                                              \
  M(spill_failing)                                                                                   \
  ZELKOR_WORKER_MEMORY_FIGURES(M)                                                                    \
  O(std::optional<std::uint64_t>, memory_limit)

// The row's JSON ends with the per-prefix breakdown: "prefixes",
// "prefixes_truncated".
struct WorkerProgress {
#define ZELKOR_DETAIL_FIGURE(name) decltype(core::WorkerMetrics::name) name{};
#define ZELKOR_DETAIL_OWN(type, name) type name{};
  ZELKOR_WORKER_PROGRESS_MEMBERS(ZELKOR_DETAIL_FIGURE, ZELKOR_DETAIL_OWN)
#undef ZELKOR_DETAIL_FIGURE
#undef ZELKOR_DETAIL_OWN
  std::unordered_map<std::string, PrefixPlacement> prefixes;
  bool prefixes_truncated = false;
};

WorkerProgress worker_progress(const core::scheduler::SchedWorkerState& worker);

// Adds every number of `row` (not its flags) except memory_limit to
// `totals`.
void add_to_totals(WorkerProgress& totals, const WorkerProgress& row);

void append_worker_progress_json(std::string& out, const WorkerProgress& row);
// The same, found by append_json_value (json_record.hpp).
inline void append_json(JsonTag, std::string& out, const WorkerProgress& row) {
  append_worker_progress_json(out, row);
}

}  // namespace zelkor::scheduler::observability
