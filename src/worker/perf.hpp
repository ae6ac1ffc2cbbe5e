#pragma once
// Process-wide counters of every worker in the process, written with relaxed
// atomic adds from any thread and read by the metrics functions.

#include "core/scheduler/perf.hpp"

namespace zelkor::worker {

using core::scheduler::TimedCounter;

struct WorkerPerf {
  // Every task an executor thread ran, erred ones included.
  TimedCounter task_execute;
};

WorkerPerf& worker_perf() noexcept;

}  // namespace zelkor::worker
