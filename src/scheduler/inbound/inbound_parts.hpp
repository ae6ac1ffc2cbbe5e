#pragma once
// What the inbound handler holds: the state, the outbound senders, the
// queries waiting for workers, the expander, the scheduler's task set (where
// the work that leaves a chunk runs, ended all at once when the scheduler
// stops) and the fatal stop. Everything here lives on the scheduler thread
// and is used in synchronous steps only; the state is never touched across a
// wait.

#include <memory>

#include "core/scheduler/tables.hpp"
#include "runtime/task_set.hpp"
#include "scheduler/inbound/expander.hpp"
#include "scheduler/outbound/outbound.hpp"
#include "scheduler/parts/fatal_stop.hpp"
#include "scheduler/parts/query_waiters.hpp"
#include "scheduler/periodic/lease_expiry.hpp"

namespace zelkor::scheduler {

using core::scheduler::SchedulerState;

struct InboundParts {
  std::shared_ptr<SchedulerState> state;
  std::shared_ptr<OutboundSenders> senders;
  std::shared_ptr<LogQueryWaiters> log_query_waiters;
  std::shared_ptr<SpanQueryWaiters> span_query_waiters;
  std::shared_ptr<const Expander> expander;  // null: expressions are refused
  std::shared_ptr<runtime::TaskSet> tasks;
  // Set by a failed validation; the handler applies nothing after it.
  std::shared_ptr<FatalStop> fatal;
  // The periodic check run after every chunk.
  PeriodicSettings periodic;
};

}  // namespace zelkor::scheduler
