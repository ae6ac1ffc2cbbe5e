/*
 * Defines the scheduler's counters, constructed on first use, and two progress stamps starting at
 * 0.
 */
#include "core/observe/scheduler_perf.hpp"

namespace zelkor::core::scheduler {

std::atomic<std::uint64_t> LAST_PROGRESS_NS{0};
std::atomic<std::uint64_t> FIRST_PROGRESS_NS{0};

SchedulerPerf& scheduler_perf() noexcept {
  static SchedulerPerf perf;
  return perf;
}

}  // namespace zelkor::core::scheduler
