#pragma once
// The answers to the four state queries, read from the state: a task's
// state, every task's state, the dump for people and the structured report.
// The inbound switch hands the queries here and sends the answers; nothing
// here changes the state. Runs on the scheduler thread.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/scheduler/state_view.hpp"
#include "core/wire/messages/query_response.hpp"
#include "core/wire/messages/scheduler_message.hpp"

namespace zelkor::scheduler {

using core::scheduler::SchedulerStateView;

// Whether a message kind is one of the four state queries.
template <class T>
inline constexpr bool kIsStateQuery = std::is_same_v<T, core::to_scheduler::QueryTaskState> ||
                                      std::is_same_v<T, core::to_scheduler::QueryAllTaskStates> ||
                                      std::is_same_v<T, core::to_scheduler::QueryDumpState> ||
                                      std::is_same_v<T, core::to_scheduler::QuerySchedulerState>;

// The answer to a state query; `message` must be one (kIsStateQuery).
core::SchedulerQueryResponse answer_state_query(SchedulerStateView state, const core::SchedulerMessage& message,
                                                std::uint64_t mono_now_ns);

// The whole state for people: validation failure first (if any), counts,
// workers by address, and the Processing, Waiting, Erred and Memory tasks by
// key. Runs the full validation of the state.
std::string dump_state(SchedulerStateView state);

// The structured report: tasks only when asked for (the listed keys that
// exist, in list order, or every task when the list is empty), workers only
// when asked for (in the state's order); the worker count, thread total and
// memory total always.
core::SchedulerStateInfo scheduler_state_info(SchedulerStateView state, const std::vector<core::TaskKey>& keys,
                                              bool include_tasks, bool include_workers, std::uint64_t mono_now_ns);

}  // namespace zelkor::scheduler
