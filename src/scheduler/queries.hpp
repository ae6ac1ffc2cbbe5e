#pragma once
// The gate between the inbound chunk handler and the state machine's
// dispatch for the messages the handler does not route itself: it refuses
// messages not meant for the scheduler, logs registrations with the
// connection they came on, answers the four state queries from the state,
// and hands everything else to the dispatch. Runs on the scheduler thread;
// pure apart from its log lines.

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/shared_text.hpp"
#include "core/scheduler/state.hpp"
#include "core/wire/messages/message.hpp"

namespace zelkor::scheduler {

using core::scheduler::MessageMaps;
using core::scheduler::SchedulerState;
using core::scheduler::Time;

// Applies one message from `peer`. A state query is answered by appending
// one QueryResponse to `responses` (for the asking peer) and changes
// nothing; the returned maps are then empty.
MessageMaps handle_message_inner(SchedulerState& state, const core::SharedText& peer, core::Message message,
                                 std::vector<core::Message>& responses, Time now);

// Whether the message is one of the four state queries.
bool is_state_query(const core::SchedulerMessage& message) noexcept;

// The answer to a state query; `message` must be one (is_state_query).
core::SchedulerQueryResponse answer_state_query(const SchedulerState& state, const core::SchedulerMessage& message,
                                                std::uint64_t mono_now_ns);

// The whole state for people: validation failure first (if any), counts,
// workers by address, and the Processing, Waiting, Erred and Memory tasks by
// key. Runs the full validation of the state.
std::string dump_state(const SchedulerState& state);

// The structured report: tasks only when asked for (the listed keys that
// exist, in list order, or every task when the list is empty), workers only
// when asked for (in the state's order); the worker count, thread total and
// memory total always.
core::SchedulerStateInfo scheduler_state_info(const SchedulerState& state, const std::vector<core::TaskKey>& keys,
                                              bool include_tasks, bool include_workers, std::uint64_t mono_now_ns);

}  // namespace zelkor::scheduler
