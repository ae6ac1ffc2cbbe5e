#pragma once
// The scheduler-thread task behind one /api/spans request.

#include <functional>
#include <memory>

#include "comm/server/connection_manager.hpp"
#include "core/observe/tracing.hpp"
#include "runtime/queue.hpp"
#include "scheduler/observability/spans.hpp"
#include "scheduler/parts/query_waiters.hpp"

namespace zelkor::scheduler::observability {

// Sends one query to one worker; a failed send is the worker not answering.
using SendQuerySpans =
    std::function<runtime::Async<void>(core::WorkerAddress address, core::to_worker::QuerySpans message)>;

// The scheduler process's spans passing a filter, with the ring's count.
using LocalSpans = std::function<core::SpanQueryResult(const core::SpanFilter& filter)>;

// The report of one request: asks the workers through `send`, collects
// their answers (delivered through `waiters`) until all arrived or the
// deadline passed, then merges them with `local`'s spans on the blocking
// pool.
runtime::Async<SpansReport> collect_spans_report(SpansQuery query,
                                                 std::shared_ptr<core::scheduler::SchedulerState> state,
                                                 SendQuerySpans send, LocalSpans local,
                                                 std::shared_ptr<SpanQueryWaiters> waiters);

// The sub-task of one request: asks the workers, waits for their answers
// until the deadline and answers on `reply`.
runtime::Async<void> compute_spans_report_with_workers(SpansQuery query, runtime::OneshotSender<SpansReport> reply,
                                                       std::shared_ptr<core::scheduler::SchedulerState> state,
                                                       std::shared_ptr<comm::server::ConnectionManager> connections,
                                                       std::shared_ptr<SpanQueryWaiters> waiters);

}  // namespace zelkor::scheduler::observability
