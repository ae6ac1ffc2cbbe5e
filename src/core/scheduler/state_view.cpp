/*
 * Defines the view's members that call into SchedulerState, which the header only declares; they
 * forward through state_, while the inline readers use t_. Both pointers come from one state, so
 * they describe the same tables.
 */
#include "core/scheduler/state_view.hpp"

#include "core/scheduler/state.hpp"

namespace zelkor::core::scheduler {

SchedulerStateView::SchedulerStateView(const SchedulerState& state) noexcept
    : state_(&state), t_(&static_cast<const SchedulerTables&>(state)) {}

const Placement& SchedulerStateView::placement() const noexcept { return state_->placement(); }
std::size_t SchedulerStateView::kept_engine_capacity() const noexcept { return state_->kept_engine_capacity(); }
const Time& SchedulerStateView::now() const noexcept { return state_->now(); }
std::uint64_t SchedulerStateView::event_time_us(std::uint64_t mono_ns) const noexcept {
  return state_->event_time_us(mono_ns);
}

}  // namespace zelkor::core::scheduler
