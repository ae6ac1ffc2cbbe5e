/*
 * Keeps the validation switch in one atomic flag; relaxed order means flipping it publishes no
 * other data.
 */
#include "core/scheduler/perf.hpp"

namespace zelkor::core::scheduler {

namespace {
std::atomic<bool> g_validation{false};
}

void set_validation_enabled(bool on) noexcept { g_validation.store(on, std::memory_order_relaxed); }
bool validation_enabled() noexcept { return g_validation.load(std::memory_order_relaxed); }

}  // namespace zelkor::core::scheduler
