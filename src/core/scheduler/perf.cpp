#include "core/scheduler/perf.hpp"

namespace zelkor::core::scheduler {

namespace {
std::atomic<bool> g_validation{false};
}

std::atomic<std::uint64_t> LAST_PROGRESS_NS{0};
std::atomic<std::uint64_t> FIRST_PROGRESS_NS{0};

SchedulerPerf& scheduler_perf() noexcept {
  static SchedulerPerf perf;
  return perf;
}

void set_validation_enabled(bool on) noexcept { g_validation.store(on, std::memory_order_relaxed); }
bool validation_enabled() noexcept { return g_validation.load(std::memory_order_relaxed); }

}  // namespace zelkor::core::scheduler
