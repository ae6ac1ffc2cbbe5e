#pragma once
// Process-wide counters of the scheduler state machine, written with relaxed
// atomic adds on the scheduler thread and read from any thread (run summary,
// metrics functions, stall detector).

#include <atomic>
#include <cstdint>

#include "core/observe/perf_counters.hpp"

namespace zelkor::core::scheduler {

struct SchedulerPerf {
  ZELKOR_SCHEDULER_PERF(ZELKOR_PERF_TIMING_MEMBER, ZELKOR_PERF_COUNTER_MEMBER)

  void reset() noexcept { ZELKOR_SCHEDULER_PERF(ZELKOR_PERF_TIMING_RESET, ZELKOR_PERF_COUNTER_RESET) }
};

SchedulerPerf& scheduler_perf() noexcept;

// Wall-clock ns since the UNIX epoch of the last / first transitions batch
// that made progress; 0 = none yet.
extern std::atomic<std::uint64_t> LAST_PROGRESS_NS;
extern std::atomic<std::uint64_t> FIRST_PROGRESS_NS;

}  // namespace zelkor::core::scheduler
