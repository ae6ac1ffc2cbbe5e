#pragma once
// The time a state operation runs at: the wall clock (now_ns) and the
// monotonic clock read together, as the state machine takes them.

#include <chrono>

#include "core/scheduler/tables.hpp"

namespace zelkor::scheduler {

using core::scheduler::Time;

// Now.
Time time_now() noexcept;
// The same from a steady-clock reading already taken.
Time time_at(std::chrono::steady_clock::time_point mono) noexcept;

}  // namespace zelkor::scheduler
