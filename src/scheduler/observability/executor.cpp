/*
 * Answers report requests on behalf of the scheduler. The loop takes a request from the channel
 * and dispatches on its kind; most handlers compute the report from the current state and send it
 * before returning. Log and span reports also need answers from workers, so they are started as
 * separate tasks that take over the reply and send it later. The loop waits only for the next
 * request, never for those tasks.
 */
#include "scheduler/observability/executor.hpp"

#include <utility>
#include <variant>

#include "core/scheduler/reports.hpp"
#include "scheduler/observability/cluster.hpp"
#include "scheduler/observability/logs_task.hpp"
#include "scheduler/observability/progress.hpp"
#include "scheduler/observability/prometheus.hpp"
#include "scheduler/parts/state_time.hpp"
#include "scheduler/observability/spans_task.hpp"
#include "scheduler/observability/workers.hpp"

namespace zelkor::scheduler::observability {

namespace {

// Inherits from a set of lambdas and merges their call operators into one overload set, so
// std::visit picks the lambda by the request's type. The template arguments are deduced from the
// braces, which for an aggregate like this needs C++20.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

void answer_request(ObservabilityRequest request, const ExecutorContext& context) {
  // A view for the handlers that finish within this call; the spawned tasks get the shared pointer
  // instead.
  const core::scheduler::SchedulerStateView state = *context.state;
  // There is no catch-all lambda, so a new request kind does not compile until it has a handler
  // here. The handlers take their request by non-const reference because they use its reply, and
  // two of them move its parts out.
  std::visit(Overloaded{
                 [&](ObservabilityRequest::Progress& r) {
                   r.reply.send(compute_progress_report(state, timestamp_ms_now(), read_task_counters()));
                 },
                 [&](ObservabilityRequest::AdaptiveTarget& r) { r.reply.send(core::scheduler::adaptive_target(state)); },
                 [&](ObservabilityRequest::Logs& r) {
                   // The request dies when this function returns, while the task may still be
                   // waiting for workers. Query and reply are therefore moved into it, and it
                   // receives the shared pointers to the state, the connections and the waiters.
                   // Nothing is sent from here; answering is the task's duty.
                   context.tasks->spawn(compute_logs_report_with_workers(std::move(r.query), std::move(r.reply),
                                                                         context.state, context.connections,
                                                                         context.log_queries));
                 },
                 [&](ObservabilityRequest::Cluster& r) {
                   r.reply.send(compute_cluster_report(state, timestamp_ms_now(), read_process_counters()));
                 },
                 [&](ObservabilityRequest::Prometheus& r) { r.reply.send(prometheus_page(state)); },
                 [&](ObservabilityRequest::Tasks& r) {
                   r.reply.send(compute_tasks_report(state, r.query, timestamp_ms_now()));
                 },
                 [&](ObservabilityRequest::TaskDetail& r) {
                   r.reply.send(compute_task_detail(state, r.key, timestamp_ms_now()));
                 },
                 [&](ObservabilityRequest::TaskRelations& r) {
                   r.reply.send(compute_task_relations(state, r.key, r.relation, r.limit, timestamp_ms_now()));
                 },
                 [&](ObservabilityRequest::Story& r) { r.reply.send(compute_story(state, r.key, timestamp_ms_now())); },
                 [&](ObservabilityRequest::Events& r) {
                   r.reply.send(compute_events(state, r.query, timestamp_ms_now()));
                 },
                 [&](ObservabilityRequest::Graph& r) { r.reply.send(compute_graph(state, timestamp_ms_now())); },
                 [&](ObservabilityRequest::GraphTransitions& r) {
                   // Passes no timestamp: the caller orders these reports by the event cursor they
                   // carry.
                   r.reply.send(compute_graph_transitions(state, r.since));
                 },
                 [&](ObservabilityRequest::Groups& r) { r.reply.send(compute_groups(state, timestamp_ms_now())); },
                 [&](ObservabilityRequest::GroupsGraph& r) {
                   r.reply.send(compute_group_graph(state, timestamp_ms_now()));
                 },
                 [&](ObservabilityRequest::Spans& r) {
                   // Follows the same path as the log report, but with the waiters for span
                   // queries; handing over the wrong set would mix two kinds of worker answers.
                   context.tasks->spawn(compute_spans_report_with_workers(std::move(r.query), std::move(r.reply),
                                                                          context.state, context.connections,
                                                                          context.span_queries));
                 },
                 [&](ObservabilityRequest::Workers& r) {
                   r.reply.send(compute_workers_report(state, timestamp_ms_now()));
                 },
                 [&](ObservabilityRequest::WorkerDetail& r) {
                   r.reply.send(compute_worker_detail_report(state, r.address, r.limit, timestamp_ms_now()));
                 },
                 [&](ObservabilityRequest::Queued& r) {
                   r.reply.send(compute_queued_report(state, r.limit, timestamp_ms_now()));
                 },
                 [&](ObservabilityRequest::Transfers& r) {
                   // Two readings of the present go in: this one in milliseconds for the report,
                   // and one the state derives from the monotonic clock, given in the microseconds
                   // of event times.
                   const std::uint64_t timestamp_ms = timestamp_ms_now();
                   r.reply.send(compute_transfers_report(state, r.limit, timestamp_ms,
                                                         state.event_time_us(time_now().mono_ns)));
                 },
                 [&](ObservabilityRequest::TransferPrefixes& r) {
                   r.reply.send(compute_transfer_prefixes_report(state, timestamp_ms_now()));
                 },
                 [&](ObservabilityRequest::CompressionPrefixes& r) {
                   r.reply.send(compute_compression_prefixes_report(state, timestamp_ms_now()));
                 },
                 [&](ObservabilityRequest::Erred& r) {
                   r.reply.send(compute_erred_report(state, r.limit, timestamp_ms_now()));
                 },
                 [&](ObservabilityRequest::Blocked& r) {
                   r.reply.send(compute_blocked_report(state, r.limit, timestamp_ms_now()));
                 },
             },
             request.kind);
}

// The context is taken by value and so lives in the coroutine's frame for as long as the loop
// runs, which keeps the references passed to answer_request valid. Since answer_request does not
// suspend, a request is fully computed or handed off before the next is received.
runtime::Async<void> run_executor(RequestReceiver requests, ExecutorContext context) {
  while (auto request = co_await requests.recv()) answer_request(std::move(*request), context);
}

}  // namespace zelkor::scheduler::observability
