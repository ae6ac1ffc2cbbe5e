#pragma once
// What the scheduler's inbound handler and its tasks share, and the settings
// they run with. Everything here lives on the scheduler thread and is used
// in synchronous steps only; the state is never touched across a wait.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/base/collections.hpp"
#include "core/scheduler/tables.hpp"
#include "core/wire/messages/scheduler_message.hpp"
#include "runtime/queue.hpp"
#include "runtime/task_set.hpp"
#include "scheduler/inbound/expander.hpp"
#include "scheduler/server/fatal_stop.hpp"
#include "scheduler/periodic/lease_expiry.hpp"
#include "scheduler/outbound/outbound.hpp"
#include "scheduler/server/server_settings.hpp"

namespace zelkor::scheduler {

using core::scheduler::SchedulerState;
using core::scheduler::Time;

// Observability queries waiting for the workers' log or span answers, by
// query id. The asking side registers its queue and removes it when done;
// the inbound handler delivers each answer into the queue of its id.
template <class Answer>
using QueryWaiters =
    boost::unordered_flat_map<std::uint64_t, runtime::Sender<Answer>, core::SeededHash<std::uint64_t>>;
using LogQueryWaiters = QueryWaiters<core::to_scheduler::LogsResponse>;
using SpanQueryWaiters = QueryWaiters<core::to_scheduler::SpansResponse>;

// Moves the answer into the queue waiting for its query id; an answer
// nobody waits for any longer is dropped.
template <class Answer>
void deliver_answer(const QueryWaiters<Answer>& waiters, Answer answer) {
  auto it = waiters.find(answer.query_id);
  if (it != waiters.end()) it->second.send_now(std::move(answer));
}

// The handles the inbound handler holds, and the scheduler's own tasks
// (which run in `tasks`, ended all at once when the scheduler stops).
struct ServerParts {
  std::shared_ptr<SchedulerState> state;
  std::shared_ptr<OutboundSenders> senders;
  std::shared_ptr<LogQueryWaiters> log_query_waiters;
  std::shared_ptr<SpanQueryWaiters> span_query_waiters;
  std::shared_ptr<const Expander> expander;  // null: expressions are refused
  std::shared_ptr<runtime::TaskSet> tasks;
  // Set by a failed validation; the handler applies nothing after it.
  std::shared_ptr<FatalStop> fatal;
  ServerSettings settings;
};

// The time a state operation runs at: now_ns and the monotonic clock.
Time time_now() noexcept;
// The same from a steady-clock reading already taken.
Time time_at(std::chrono::steady_clock::time_point mono) noexcept;

}  // namespace zelkor::scheduler
