/*
 * Defines the view's members that need the complete WorkerStateData: the conversion to its private
 * base, and three computed figures passed on to the state's own methods.
 */
#include "core/worker/state_view.hpp"

#include "core/worker/state.hpp"

namespace zelkor::core::worker {

WorkerStateView::WorkerStateView(const WorkerStateData& state) noexcept : state_(&state), t_(&state) {}

bool WorkerStateView::released_in_flight(const TaskKey& key) const { return state_->released_in_flight(key); }
std::optional<double> WorkerStateView::memory_fraction(std::uint64_t extra) const {
  return state_->memory_fraction(extra);
}
bool WorkerStateView::spill_condition() const { return state_->spill_condition(); }

}  // namespace zelkor::core::worker
