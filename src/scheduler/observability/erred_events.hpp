#pragma once
// Where each erred task failed, as far as the bounded event log still
// tells: the worker of the newest "task_erred" event of every key.

#include "core/base/types.hpp"
#include "core/scheduler/state.hpp"

namespace zelkor::scheduler::observability {

core::TextMap<core::WorkerAddress> latest_erred_worker(const core::scheduler::SchedulerState& state);

}  // namespace zelkor::scheduler::observability
