/*
 * Pairs the wall clock with the steady clock in one Time reading.
 */
#include "scheduler/server/server_parts.hpp"

#include "core/base/clock.hpp"
#include "core/scheduler/text.hpp"

namespace zelkor::scheduler {

Time time_now() noexcept { return Time{core::now_ns(), core::scheduler::steady_ns()}; }

}  // namespace zelkor::scheduler
