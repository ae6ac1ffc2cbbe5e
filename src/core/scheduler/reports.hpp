#pragma once
// Descriptions of a scheduler state for people and tools, computed over its
// read-only view: a task's row, the transfer and spill totals per key
// prefix, the adaptive target and the stall snapshot.

#include <cstdint>
#include <string>

#include "core/base/types.hpp"
#include "core/scheduler/state_view.hpp"
#include "core/wire/messages/records.hpp"

namespace zelkor::core::scheduler {

// A task's row in the state queries.
TaskStateInfo task_to_info(const TaskState& ts);
// Per key prefix, the figures of the registered workers and of those gone.
TextMap<TransferPrefixMetrics> transfer_prefix_totals(SchedulerStateView state);
TextMap<SpillPrefixMetrics> spill_prefix_totals(SchedulerStateView state);
// How many workers the pending and running work asks for.
std::uint64_t adaptive_target(SchedulerStateView state);
// Lines that tell why work may not move: the first broken invariant, the
// table sizes, the transfer orders and their leases, the workers' figures,
// the tasks waiting on values from elsewhere and the ready tasks.
std::string stall_snapshot(SchedulerStateView state);

}  // namespace zelkor::core::scheduler
