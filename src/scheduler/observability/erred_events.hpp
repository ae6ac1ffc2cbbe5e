#pragma once
// Where each erred task failed, as far as the bounded event log still
// tells: the worker of the newest "task_erred" event of every key.

#include "core/base/types.hpp"
#include "core/scheduler/state_view.hpp"

namespace zelkor::scheduler::observability {

core::TextMap<core::WorkerAddress> latest_erred_worker(core::scheduler::SchedulerStateView state);

}  // namespace zelkor::scheduler::observability
