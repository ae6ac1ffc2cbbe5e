/*
 * Turns HTTP report requests into ObservabilityRequest messages and the executor's replies into
 * HTTP responses. The router functions bind path patterns to handlers; a handler parses its query
 * string if it has one, then goes through ask, directly or by way of answer, to queue the request
 * and suspend until the reply arrives. A bad query gives 400 before anything is queued, a missing
 * answer gives 503, and an empty optional inside an answer gives 404. The versions handler is the
 * exception, since it reads the shared state and never touches the queue.
 */
#include "scheduler/observability/routes.hpp"

#include <expected>
#include <optional>
#include <utility>

#include "scheduler/observability/cluster.hpp"
#include "scheduler/observability/json_text.hpp"
#include "scheduler/observability/progress.hpp"
#include "scheduler/observability/prometheus.hpp"
#include "scheduler/observability/query.hpp"

namespace zelkor::scheduler::observability {

namespace {

using http::HttpResponse;
using http::RouteRequest;

// The executor's answer to a request of kind K, or nothing when the request
// was refused or its one-shot dropped unanswered.
template <class Reply, class MakeKind>
runtime::Async<std::optional<Reply>> ask(const ObservabilityState& state, MakeKind make_kind) {
  // The receiving half stays in this coroutine while the sending half leaves inside the request.
  // The state is held by reference, so the caller has to keep its shared_ptr alive until this
  // coroutine is done; the handlers do so by holding it in their own frames.
  auto [reply_tx, reply_rx] = runtime::oneshot<Reply>();
  ObservabilityRequest request{make_kind(std::move(reply_tx))};
  // Trying instead of waiting means a busy scheduler costs the client a quick refusal, and
  // handlers do not pile up waiting for room in the queue.
  if (!state.requests.try_send(request)) co_return std::nullopt;
  // When Reply is itself an optional, the result has two levels: the outer one says whether an
  // answer came, the inner one whether the thing asked for was found.
  co_return co_await reply_rx.recv();
}

// The one response for a refused request and for a dropped one-shot, so a client cannot tell the
// two apart.
HttpResponse unavailable() { return http::empty_response(503); }

// Asks for a report and answers with `respond`'s response to it, or 503.
template <class Reply, class MakeKind, class Respond>
runtime::Async<HttpResponse> answer(std::shared_ptr<const ObservabilityState> state, MakeKind make_kind,
                                    Respond respond) {
  // Built apart from the co_await: g++ 12 destroys temporaries inside one twice.
  auto asking = ask<Reply>(*state, std::move(make_kind));
  // The shared_ptr parameter lives in this coroutine's frame, which keeps the state that ask
  // refers to valid across the suspension.
  auto reply = co_await std::move(asking);
  // Checks the outer level only. An inner empty optional is handed to `respond`, which decides
  // what it means.
  if (!reply) co_return unavailable();
  co_return respond(std::move(*reply));
}

// The route's limit, or the 400 answer to its query string.
std::expected<std::uint64_t, HttpResponse> route_limit(std::string_view query) {
  // Callers return the error as it is, so the parser's message becomes the body of the 400
  // response.
  auto parsed = parse_limit_query(query);
  if (!parsed) return std::unexpected(http::text_response(400, std::move(parsed.error().message)));
  // Reduces the parsed value to the single number that goes into the request.
  return effective_limit(*parsed);
}

}  // namespace

// Takes the shared_ptr by value so that the frame owns a share of the state while it is suspended;
// the other coroutine handlers rely on the same thing.
runtime::Async<HttpResponse> handle_progress(std::shared_ptr<const ObservabilityState> state) {
  // Built apart from the co_await: g++ 12 destroys temporaries inside one twice.
  auto asking = ask<ProgressReport>(*state, [](runtime::OneshotSender<ProgressReport> reply) {
    // Returns the bare alternative; ask wraps it in an ObservabilityRequest, where it converts to
    // Kind.
    return ObservabilityRequest::Progress{std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  co_return http::json_response(200, progress_json(*report));
}

// The reply is a bare number, so the JSON is written here and not by a report writer. A target of
// 4 gives an object whose "workers" member is 4.
runtime::Async<HttpResponse> handle_adaptive_target(std::shared_ptr<const ObservabilityState> state) {
  // Built apart from the co_await: g++ 12 destroys temporaries inside one twice.
  auto asking = ask<std::uint64_t>(*state, [](runtime::OneshotSender<std::uint64_t> reply) {
    return ObservabilityRequest::AdaptiveTarget{std::move(reply)};
  });
  auto workers = co_await std::move(asking);
  if (!workers) co_return unavailable();
  std::string body;
  // The writer appends to body by reference, so the object has to be closed before body is moved
  // into the response.
  JsonObject(body).u64("workers", *workers).close();
  co_return http::json_response(200, std::move(body));
}

runtime::Async<HttpResponse> handle_logs(std::shared_ptr<const ObservabilityState> state, std::string query) {
  // Parsing comes first so that a malformed query takes no slot in the bounded queue.
  auto parsed = parse_logs_query(query);
  if (!parsed) co_return http::text_response(400, std::move(parsed.error().message));
  // Built apart from the co_await: g++ 12 destroys temporaries inside one twice.
  auto asking = ask<LogsReport>(*state, [&](runtime::OneshotSender<LogsReport> reply) {
    // Moves the parsed query out through the captured reference, which leaves `parsed` spent. This
    // works because ask calls make_kind exactly once and nothing below reads `parsed` again.
    return ObservabilityRequest::Logs{std::move(*parsed), std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  co_return http::json_response(200, logs_json(*report));
}

// Combines two sources: the executor's report and the version map, which lives in the router state
// and not with the scheduler.
runtime::Async<HttpResponse> handle_cluster(std::shared_ptr<const ObservabilityState> state) {
  auto asking = ask<ClusterReport>(*state, [](runtime::OneshotSender<ClusterReport> reply) {
    return ObservabilityRequest::Cluster{std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  // Filled in on this side after the answer has arrived. If the map has no such entry, the field
  // keeps whatever the report came with.
  if (auto it = state->versions->find("zelkor"); it != state->versions->end()) report->zelkor_version = it->second;
  co_return http::json_response(200, cluster_json(*report));
}

runtime::Async<HttpResponse> handle_tasks(std::shared_ptr<const ObservabilityState> state, std::string query) {
  // A failed parse ends the request here with 400, so the executor receives only queries that
  // parsed.
  auto parsed = parse_tasks_query(query);
  if (!parsed) co_return http::text_response(400, std::move(parsed.error().message));
  auto asking = ask<TasksReport>(*state, [&](runtime::OneshotSender<TasksReport> reply) {
    // The filter and the one-shot move together into the request; this frame keeps neither.
    return ObservabilityRequest::Tasks{std::move(*parsed), std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  co_return http::json_response(200, tasks_json(*report));
}

// Looks up one task by the key taken from the path. Three outcomes are kept apart: no answer is
// 503, an answer without a task is 404, and a found task is 200.
runtime::Async<HttpResponse> handle_task_detail(std::shared_ptr<const ObservabilityState> state, std::string key) {
  using Reply = std::optional<TaskDetailReport>;
  auto asking = ask<Reply>(*state, [&](runtime::OneshotSender<Reply> reply) {
    return ObservabilityRequest::TaskDetail{std::move(key), std::move(reply)};
  });
  auto report = co_await std::move(asking);
  // Tests the outer optional. It has to come before the next check, which dereferences it.
  if (!report) co_return unavailable();
  if (!*report) co_return http::empty_response(404);
  // The first dereference unwraps the answer and the second the report inside it; both were
  // checked above.
  co_return http::json_response(200, task_detail_json(**report));
}

// Serves both directions of the task graph. The route picks the relation, and the request carries
// it through to the executor unchanged.
runtime::Async<HttpResponse> handle_task_relations(std::shared_ptr<const ObservabilityState> state, std::string key,
                                                   Relation relation, std::string query) {
  // The limit is checked before the key is looked up, so a bad limit on an unknown task gives 400
  // and not 404.
  auto parsed = parse_limit_query(query);
  if (!parsed) co_return http::text_response(400, std::move(parsed.error().message));
  using Reply = std::optional<TaskRelationReport>;
  auto asking = ask<Reply>(*state, [&](runtime::OneshotSender<Reply> reply) {
    // The key is moved out but `parsed` is only read; both live in this frame, which outlasts the
    // awaited ask.
    return ObservabilityRequest::TaskRelations{std::move(key), relation, effective_limit(*parsed), std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  // An empty inner optional gives 404. A task that is found goes out with 200, whatever its
  // relation list holds.
  if (!*report) co_return http::empty_response(404);
  co_return http::json_response(200, task_relation_json(**report));
}

// Has no 404 path, unlike the task detail: the reply is a plain StoryReport, so whatever the
// executor answers for the key goes out with 200.
runtime::Async<HttpResponse> handle_story(std::shared_ptr<const ObservabilityState> state, std::string key) {
  auto asking = ask<StoryReport>(*state, [&](runtime::OneshotSender<StoryReport> reply) {
    return ObservabilityRequest::Story{std::move(key), std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  co_return http::json_response(200, story_json(*report));
}

runtime::Async<HttpResponse> handle_events(std::shared_ptr<const ObservabilityState> state, std::string query) {
  // The query is decoded on this side of the channel, so the executor deals with a typed
  // EventsQuery and never with query text.
  auto parsed = parse_events_query(query);
  if (!parsed) co_return http::text_response(400, std::move(parsed.error().message));
  auto asking = ask<EventsReport>(*state, [&](runtime::OneshotSender<EventsReport> reply) {
    // Spends `parsed`, just as in the log handler.
    return ObservabilityRequest::Events{std::move(*parsed), std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  co_return http::json_response(200, events_json(*report));
}

// Needs no input, so its only outcomes are the graph with 200 or a 503.
runtime::Async<HttpResponse> handle_graph(std::shared_ptr<const ObservabilityState> state) {
  auto asking = ask<GraphReport>(*state, [](runtime::OneshotSender<GraphReport> reply) {
    return ObservabilityRequest::Graph{std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  co_return http::json_response(200, graph_json(*report));
}

// Meant for following the graph over time: the optional `since` from the query is handed to the
// executor along with the reply.
runtime::Async<HttpResponse> handle_graph_transitions(std::shared_ptr<const ObservabilityState> state,
                                                      std::string query) {
  auto parsed = parse_graph_transitions_query(query);
  if (!parsed) co_return http::text_response(400, std::move(parsed.error().message));
  auto asking = ask<GraphTransitionsReport>(*state, [&](runtime::OneshotSender<GraphTransitionsReport> reply) {
    // Copies just the one field, so `parsed` stays intact here, unlike in the handlers that move
    // the whole query.
    return ObservabilityRequest::GraphTransitions{parsed->since, std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  co_return http::json_response(200, graph_transitions_json(*report));
}

// Follows the same path as the graph handler, with a different request kind and writer.
runtime::Async<HttpResponse> handle_groups(std::shared_ptr<const ObservabilityState> state) {
  auto asking = ask<GroupsReport>(*state, [](runtime::OneshotSender<GroupsReport> reply) {
    return ObservabilityRequest::Groups{std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  co_return http::json_response(200, groups_json(*report));
}

// Sends its own request kind and gets its own report type, so it does not build on the result of
// handle_groups.
runtime::Async<HttpResponse> handle_groups_graph(std::shared_ptr<const ObservabilityState> state) {
  auto asking = ask<GroupGraphReport>(*state, [](runtime::OneshotSender<GroupGraphReport> reply) {
    return ObservabilityRequest::GroupsGraph{std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  co_return http::json_response(200, group_graph_json(*report));
}

// Plain synchronous code, because the map is immutable and already at hand. It keeps answering
// when the request queue is full or closed.
HttpResponse handle_versions(const ObservabilityState& state) {
  return http::json_response(200, versions_json(*state.versions));
}

// The executor sends the finished page as text, so nothing is serialized on this side.
runtime::Async<HttpResponse> handle_prometheus_metrics(std::shared_ptr<const ObservabilityState> state) {
  auto asking = ask<std::string>(*state, [](runtime::OneshotSender<std::string> reply) {
    return ObservabilityRequest::Prometheus{std::move(reply)};
  });
  auto page = co_await std::move(asking);
  if (!page) co_return unavailable();
  // Built by hand because the body is not JSON and needs the Prometheus content type. The page is
  // moved, not copied.
  co_return HttpResponse{200, std::string(kPrometheusContentType), std::move(*page), {}};
}

// Parses here and leaves the queueing, waiting and 503 to answer, supplying only how to build the
// request and how to write the report.
runtime::Async<HttpResponse> handle_spans(std::shared_ptr<const ObservabilityState> state, std::string query) {
  auto parsed = parse_spans_query(query);
  if (!parsed) co_return http::text_response(400, std::move(parsed.error().message));
  auto answering = answer<SpansReport>(
      std::move(state),
      [&](runtime::OneshotSender<SpansReport> reply) {
        // Refers to `parsed` in this handler's frame, so the frame has to live until ask has
        // called this lambda.
        return ObservabilityRequest::Spans{std::move(*parsed), std::move(reply)};
      },
      [](SpansReport r) { return http::json_response(200, spans_json(r)); });
  // Awaited here and not simply returned: a plain return would end this frame while the lambda
  // above may still need `parsed`.
  co_return co_await std::move(answering);
}

// Not a coroutine: it hands back answer's own Async. That is sound because the lambdas capture
// nothing and the state is moved into answer's parameters, so no reference to this call's locals
// survives.
runtime::Async<HttpResponse> handle_workers(std::shared_ptr<const ObservabilityState> state) {
  return answer<WorkerListReport>(
      std::move(state),
      [](runtime::OneshotSender<WorkerListReport> reply) { return ObservabilityRequest::Workers{std::move(reply)}; },
      [](WorkerListReport r) { return http::json_response(200, workers_json(r)); });
}

runtime::Async<HttpResponse> handle_worker_detail(std::shared_ptr<const ObservabilityState> state,
                                                  std::string address, std::string query) {
  // A bad limit is reported before the worker is looked up, so it wins over a 404 for an unknown
  // address.
  auto limit = route_limit(query);
  if (!limit) co_return std::move(limit.error());
  using Reply = std::optional<WorkerDetailReport>;
  auto answering = answer<Reply>(
      std::move(state),
      [&](runtime::OneshotSender<Reply> reply) {
        // Captures the address and the limit by reference, which is why this handler awaits the
        // answer below and does not return it directly.
        return ObservabilityRequest::WorkerDetail{std::move(address), *limit, std::move(reply)};
      },
      [](Reply r) { return r ? http::json_response(200, worker_detail_json(*r)) : http::empty_response(404); });
  co_return co_await std::move(answering);
}

namespace {

// A report whose request carries only the route's limit.
template <class Kind, class Reply, class ToJson>
runtime::Async<HttpResponse> limited_report(std::shared_ptr<const ObservabilityState> state, std::string query,
                                            ToJson to_json) {
  // Rejects a bad limit before queueing, then sends the number in the request.
  auto limit = route_limit(query);
  if (!limit) co_return std::move(limit.error());
  auto answering = answer<Reply>(
      std::move(state), [&](runtime::OneshotSender<Reply> reply) { return Kind{*limit, std::move(reply)}; },
      [&](Reply r) { return http::json_response(200, to_json(r)); });
  // Keeps the frame alive until the response is built, since the lambdas refer to the limit and
  // to_json in it.
  co_return co_await std::move(answering);
}

// A report whose request carries nothing.
template <class Kind, class Reply, class ToJson>
runtime::Async<HttpResponse> plain_report(std::shared_ptr<const ObservabilityState> state, ToJson to_json) {
  // Returns at once without a frame of its own, so to_json is captured by value; a reference would
  // dangle by the time the reply arrives.
  return answer<Reply>(
      std::move(state), [](runtime::OneshotSender<Reply> reply) { return Kind{std::move(reply)}; },
      [to_json](Reply r) { return http::json_response(200, to_json(r)); });
}

}  // namespace

// The two template arguments have to match: the reply sender inside the request kind must carry
// the same report type that the writer takes.
runtime::Async<HttpResponse> handle_queued(std::shared_ptr<const ObservabilityState> state, std::string query) {
  return limited_report<ObservabilityRequest::Queued, QueuedReport>(std::move(state), std::move(query), queued_json);
}

runtime::Async<HttpResponse> handle_transfers(std::shared_ptr<const ObservabilityState> state, std::string query) {
  return limited_report<ObservabilityRequest::Transfers, TransfersReport>(std::move(state), std::move(query),
                                                                          transfers_json);
}

// Carries no limit and reads no query string, so a query on this route is ignored and not
// rejected.
runtime::Async<HttpResponse> handle_transfer_prefixes(std::shared_ptr<const ObservabilityState> state) {
  return plain_report<ObservabilityRequest::TransferPrefixes, TransferPrefixesReport>(std::move(state),
                                                                                     transfer_prefixes_json);
}

runtime::Async<HttpResponse> handle_compression_prefixes(std::shared_ptr<const ObservabilityState> state) {
  return plain_report<ObservabilityRequest::CompressionPrefixes, CompressionPrefixesReport>(
      std::move(state), compression_prefixes_json);
}

// Names only the request kind, report and writer; the limit, the 400 and the 503 come from
// limited_report.
runtime::Async<HttpResponse> handle_erred(std::shared_ptr<const ObservabilityState> state, std::string query) {
  return limited_report<ObservabilityRequest::Erred, ErredReport>(std::move(state), std::move(query), erred_json);
}

// Same shape as handle_erred, with a separate request kind so that the executor can tell the two
// apart.
runtime::Async<HttpResponse> handle_blocked(std::shared_ptr<const ObservabilityState> state, std::string query) {
  return limited_report<ObservabilityRequest::Blocked, BlockedReport>(std::move(state), std::move(query),
                                                                      blocked_json);
}

// Every route lambda holds its own copy of the shared_ptr, so the state lives at least as long as
// the returned router, even if the caller drops its own.
http::Router router(std::shared_ptr<const ObservabilityState> state) {
  http::Router r;
  r.add("/progress", {"GET"}, [state](RouteRequest) { return handle_progress(state); });
  r.add("/groups", {"GET"}, [state](RouteRequest) { return handle_groups(state); });
  r.add("/groups/graph", {"GET"}, [state](RouteRequest) { return handle_groups_graph(state); });
  r.add("/v1/adaptive_target", {"GET"}, [state](RouteRequest) { return handle_adaptive_target(state); });
  r.add("/tasks", {"GET"}, [state](RouteRequest req) { return handle_tasks(state, std::move(req.query)); });
  // The pattern has one placeholder, so the key is parameter 0. The same holds for the story and
  // worker routes below.
  r.add("/task/{key}", {"GET"},
        [state](RouteRequest req) { return handle_task_detail(state, std::move(req.params.at(0))); });
  r.add("/story/{key}", {"GET"},
        [state](RouteRequest req) { return handle_story(state, std::move(req.params.at(0))); });
  r.add("/logs", {"GET"}, [state](RouteRequest req) { return handle_logs(state, std::move(req.query)); });
  r.add("/spans", {"GET"}, [state](RouteRequest req) { return handle_spans(state, std::move(req.query)); });
  r.add("/cluster", {"GET"}, [state](RouteRequest) { return handle_cluster(state); });
  // handle_versions returns a finished response, so it is wrapped to match the asynchronous result
  // of the other routes.
  r.add("/versions", {"GET"}, [state](RouteRequest) { return http::ready(handle_versions(*state)); });
  r.add("/workers", {"GET"}, [state](RouteRequest) { return handle_workers(state); });
  r.add("/workers/{address}", {"GET"}, [state](RouteRequest req) {
    return handle_worker_detail(state, std::move(req.params.at(0)), std::move(req.query));
  });
  // This route and the next differ only in the Relation they pass; the path decides it, not the
  // query.
  r.add("/task/{key}/dependencies", {"GET"}, [state](RouteRequest req) {
    return handle_task_relations(state, std::move(req.params.at(0)), Relation::Dependencies, std::move(req.query));
  });
  r.add("/task/{key}/dependents", {"GET"}, [state](RouteRequest req) {
    return handle_task_relations(state, std::move(req.params.at(0)), Relation::Dependents, std::move(req.query));
  });
  r.add("/events", {"GET"}, [state](RouteRequest req) { return handle_events(state, std::move(req.query)); });
  r.add("/graph", {"GET"}, [state](RouteRequest) { return handle_graph(state); });
  r.add("/graph/transitions", {"GET"},
        [state](RouteRequest req) { return handle_graph_transitions(state, std::move(req.query)); });
  r.add("/queued", {"GET"}, [state](RouteRequest req) { return handle_queued(state, std::move(req.query)); });
  r.add("/transfers", {"GET"}, [state](RouteRequest req) { return handle_transfers(state, std::move(req.query)); });
  r.add("/transfers/prefixes", {"GET"}, [state](RouteRequest) { return handle_transfer_prefixes(state); });
  r.add("/compression/prefixes", {"GET"}, [state](RouteRequest) { return handle_compression_prefixes(state); });
  r.add("/erred", {"GET"}, [state](RouteRequest req) { return handle_erred(state, std::move(req.query)); });
  r.add("/blocked", {"GET"}, [state](RouteRequest req) { return handle_blocked(state, std::move(req.query)); });
  return r;
}

// Kept as a separate router, so the metrics page can be mounted apart from the API routes while
// using the same state and request queue.
http::Router metrics_router(std::shared_ptr<const ObservabilityState> state) {
  http::Router r;
  r.add("/metrics", {"GET"}, [state](RouteRequest) { return handle_prometheus_metrics(state); });
  return r;
}

}  // namespace zelkor::scheduler::observability
