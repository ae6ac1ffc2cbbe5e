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
#include "scheduler/observability/json_members.hpp"
#include "scheduler/observability/worker_progress.hpp"

namespace zelkor::scheduler::observability {

// Above this many keys in a set, the worker detail sorts only `limit` keys
// of it.
inline constexpr std::size_t kMaxKeysSorted = 50'000;

// idle: in the idle set's own order; workers: by address, bytewise.
#define ZELKOR_WORKER_LIST_REPORT_MEMBERS(F, S) \
  F(std::uint64_t, timestamp_ms)                \
  F(std::vector<std::string>, idle)             \
  F(std::vector<WorkerProgress>, workers)

struct WorkerListReport {
  ZELKOR_JSON_FIELDS(ZELKOR_WORKER_LIST_REPORT_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(WorkerListReport);

WorkerListReport compute_workers_report(core::scheduler::SchedulerStateView state, std::uint64_t timestamp_ms);

// duration_avg: -1.0 while no duration is known.
#define ZELKOR_WORKER_TASK_ROW_MEMBERS(F, S) \
  F(std::string, key)                        \
  F(std::string, state)                      \
  F(std::int64_t, nbytes)                    \
  F(std::uint64_t, n_dependencies)           \
  F(std::uint64_t, n_dependents)             \
  F(double, duration_avg)

struct WorkerTaskRow {
  ZELKOR_JSON_FIELDS(ZELKOR_WORKER_TASK_ROW_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(WorkerTaskRow);

// The row of `key` from its task record; without one, the default state
// text and empty figures.
WorkerTaskRow compute_worker_detail(core::scheduler::SchedulerStateView state, const core::TaskKey& key,
                                    std::string_view default_state);

#define ZELKOR_WORKER_DETAIL_REPORT_MEMBERS(F, S) \
  F(std::uint64_t, timestamp_ms)                  \
  F(WorkerProgress, worker)                       \
  F(std::uint64_t, processing_total)              \
  F(std::uint64_t, in_memory_total)               \
  F(std::uint64_t, erred_total)                   \
  F(std::vector<WorkerTaskRow>, processing)       \
  F(std::vector<WorkerTaskRow>, in_memory)        \
  F(std::vector<WorkerTaskRow>, erred)

struct WorkerDetailReport {
  ZELKOR_JSON_FIELDS(ZELKOR_WORKER_DETAIL_REPORT_MEMBERS)
};
ZELKOR_JSON_WRITER_DECL(WorkerDetailReport);

// Nothing when no worker has exactly this address.
std::optional<WorkerDetailReport> compute_worker_detail_report(core::scheduler::SchedulerStateView state,
                                                               std::string_view address, std::uint64_t limit,
                                                               std::uint64_t timestamp_ms);

std::string workers_json(const WorkerListReport& report);
std::string worker_detail_json(const WorkerDetailReport& report);

}  // namespace zelkor::scheduler::observability
