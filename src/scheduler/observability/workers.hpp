#pragma once
// The worker reports: one row per worker (/api/workers) and one worker's
// tasks (/api/workers/{address}).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/types.hpp"
#include "core/scheduler/state_view.hpp"
#include "core/wire/messages/fields.hpp"
#include "scheduler/observability/worker_progress.hpp"

namespace zelkor::scheduler::observability {

// Above this many keys in a set, the worker detail sorts only `limit` keys
// of it.
inline constexpr std::size_t kMaxKeysSorted = 50'000;

struct WorkerListReport {
  std::uint64_t timestamp_ms = 0;
  std::vector<std::string> idle;  // in the idle set's own order
  std::vector<WorkerProgress> workers;  // by address, bytewise
};

WorkerListReport compute_workers_report(core::scheduler::SchedulerStateView state, std::uint64_t timestamp_ms);

struct WorkerTaskRow {
  std::string key;
  std::string state;
  std::int64_t nbytes = 0;
  std::uint64_t n_dependencies = 0;
  std::uint64_t n_dependents = 0;
  double duration_avg = -1.0;
};
ZELKOR_FIELDS(WorkerTaskRow, key, state, nbytes, n_dependencies, n_dependents, duration_avg)

// The row of `key` from its task record; without one, the default state
// text and empty figures.
WorkerTaskRow compute_worker_detail(core::scheduler::SchedulerStateView state, const core::TaskKey& key,
                                    std::string_view default_state);

struct WorkerDetailReport {
  std::uint64_t timestamp_ms = 0;
  WorkerProgress worker;
  std::uint64_t processing_total = 0;
  std::uint64_t in_memory_total = 0;
  std::uint64_t erred_total = 0;
  std::vector<WorkerTaskRow> processing;
  std::vector<WorkerTaskRow> in_memory;
  std::vector<WorkerTaskRow> erred;
};

// Nothing when no worker has exactly this address.
std::optional<WorkerDetailReport> compute_worker_detail_report(core::scheduler::SchedulerStateView state,
                                                               std::string_view address, std::uint64_t limit,
                                                               std::uint64_t timestamp_ms);

std::string workers_json(const WorkerListReport& report);
std::string worker_detail_json(const WorkerDetailReport& report);

}  // namespace zelkor::scheduler::observability
