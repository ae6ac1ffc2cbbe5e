#pragma once
// The loop on the scheduler thread that answers report requests: it takes
// them one at a time and computes each against the state in one step, so a
// report sees one consistent moment of the scheduler.

#include <memory>

#include "core/scheduler/state_view.hpp"
#include "runtime/async.hpp"
#include "comm/server/connection_manager.hpp"
#include "runtime/task_set.hpp"
#include "scheduler/observability/requests.hpp"
#include "scheduler/parts/query_waiters.hpp"

namespace zelkor::scheduler::observability {

// What the executor holds for its whole life besides the channel.
struct ExecutorContext {
  std::shared_ptr<core::scheduler::SchedulerState> state;
  // For the reports that ask the workers; their tasks run on `tasks`.
  std::shared_ptr<comm::server::ConnectionManager> connections;
  std::shared_ptr<LogQueryWaiters> log_queries;
  std::shared_ptr<runtime::TaskSet> tasks;
  std::shared_ptr<SpanQueryWaiters> span_queries;
};

// Computes the answer of one request and sends it, or hands a request that
// waits for workers to a task of its own. A handler that has gone meanwhile
// loses its answer silently.
void answer_request(ObservabilityRequest request, const ExecutorContext& context);

// Runs until every sender of the channel is gone.
runtime::Async<void> run_executor(RequestReceiver requests, ExecutorContext context);

}  // namespace zelkor::scheduler::observability
