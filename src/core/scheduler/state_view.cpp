#include "core/scheduler/state_view.hpp"

#include "core/scheduler/state.hpp"

namespace zelkor::core::scheduler {

SchedulerStateView::SchedulerStateView(const SchedulerState& state) noexcept
    : state_(&state), t_(&static_cast<const SchedulerTables&>(state)) {}

std::uint64_t SchedulerStateView::decide_count() const noexcept { return state_->placement().decisions(); }
const Placement& SchedulerStateView::placement() const noexcept { return state_->placement(); }
std::size_t SchedulerStateView::kept_engine_capacity() const noexcept { return state_->kept_engine_capacity(); }
const Time& SchedulerStateView::now() const noexcept { return state_->now(); }
std::uint64_t SchedulerStateView::event_time_us(std::uint64_t mono_ns) const noexcept {
  return state_->event_time_us(mono_ns);
}
TextMap<TransferPrefixMetrics> SchedulerStateView::transfer_prefix_totals() const {
  return state_->transfer_prefix_totals();
}
TextMap<SpillPrefixMetrics> SchedulerStateView::spill_prefix_totals() const { return state_->spill_prefix_totals(); }
std::uint64_t SchedulerStateView::adaptive_target() const { return state_->adaptive_target(); }
TaskStateInfo SchedulerStateView::task_to_info(const TaskState& ts) const { return state_->task_to_info(ts); }
std::string SchedulerStateView::stall_snapshot() const { return state_->stall_snapshot(); }
std::optional<ValidationError> SchedulerStateView::try_validate_state() const {
  return state_->try_validate_state();
}

}  // namespace zelkor::core::scheduler
