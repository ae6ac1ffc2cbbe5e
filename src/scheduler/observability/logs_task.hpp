#pragma once
// The scheduler-thread task behind one /api/logs request.

#include <functional>
#include <memory>

#include "comm/server/connection_manager.hpp"
#include "runtime/queue.hpp"
#include "scheduler/observability/logs.hpp"
#include "scheduler/parts/query_waiters.hpp"

namespace zelkor::scheduler::observability {

// Sends one query to one worker; a failed send is the worker not answering.
using SendQueryLogs =
    std::function<runtime::Async<void>(core::WorkerAddress address, core::to_worker::QueryLogs message)>;

// The report of one request: asks the workers through `send`, collects
// their answers (delivered through `waiters`) until all arrived or the
// deadline passed.
runtime::Async<LogsReport> collect_logs_report(LogsQuery query, std::shared_ptr<core::scheduler::SchedulerState> state,
                                               SendQueryLogs send, std::shared_ptr<LogQueryWaiters> waiters);

// The sub-task of one request: asks the workers, waits for their answers
// until the deadline and answers on `reply`.
runtime::Async<void> compute_logs_report_with_workers(LogsQuery query, runtime::OneshotSender<LogsReport> reply,
                                                      std::shared_ptr<core::scheduler::SchedulerState> state,
                                                      std::shared_ptr<comm::server::ConnectionManager> connections,
                                                      std::shared_ptr<LogQueryWaiters> waiters);

}  // namespace zelkor::scheduler::observability
