#include "scheduler/observability/routes.hpp"

#include <optional>
#include <utility>

#include "scheduler/observability/cluster.hpp"
#include "scheduler/observability/json_text.hpp"
#include "scheduler/observability/progress.hpp"
#include "scheduler/observability/prometheus.hpp"
#include "scheduler/observability/query.hpp"

namespace zelkor::scheduler::observability {

namespace {

using dashboard::HttpResponse;
using dashboard::RouteRequest;

// The executor's answer to a request of kind K, or nothing when the request
// was refused or its one-shot dropped unanswered.
template <class Reply, class MakeKind>
runtime::Async<std::optional<Reply>> ask(const ObservabilityState& state, MakeKind make_kind) {
  auto [reply_tx, reply_rx] = runtime::oneshot<Reply>();
  ObservabilityRequest request{make_kind(std::move(reply_tx))};
  if (!state.requests.try_send(request)) co_return std::nullopt;
  co_return co_await reply_rx.recv();
}

HttpResponse unavailable() { return dashboard::empty_response(503); }

}  // namespace

runtime::Async<HttpResponse> handle_progress(std::shared_ptr<const ObservabilityState> state) {
  // Built apart from the co_await: g++ 12 destroys temporaries inside one twice.
  auto asking = ask<ProgressReport>(*state, [](runtime::OneshotSender<ProgressReport> reply) {
    return ObservabilityRequest::Progress{std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  co_return dashboard::json_response(200, progress_json(*report));
}

runtime::Async<HttpResponse> handle_adaptive_target(std::shared_ptr<const ObservabilityState> state) {
  // Built apart from the co_await: g++ 12 destroys temporaries inside one twice.
  auto asking = ask<std::uint64_t>(*state, [](runtime::OneshotSender<std::uint64_t> reply) {
    return ObservabilityRequest::AdaptiveTarget{std::move(reply)};
  });
  auto workers = co_await std::move(asking);
  if (!workers) co_return unavailable();
  std::string body;
  JsonObject(body).u64("workers", *workers).close();
  co_return dashboard::json_response(200, std::move(body));
}

runtime::Async<HttpResponse> handle_logs(std::shared_ptr<const ObservabilityState> state, std::string query) {
  auto parsed = parse_logs_query(query);
  if (!parsed) co_return dashboard::text_response(400, std::move(parsed.error()));
  // Built apart from the co_await: g++ 12 destroys temporaries inside one twice.
  auto asking = ask<LogsReport>(*state, [&](runtime::OneshotSender<LogsReport> reply) {
    return ObservabilityRequest::Logs{std::move(*parsed), std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  co_return dashboard::json_response(200, logs_json(*report));
}

runtime::Async<HttpResponse> handle_cluster(std::shared_ptr<const ObservabilityState> state) {
  auto asking = ask<ClusterReport>(*state, [](runtime::OneshotSender<ClusterReport> reply) {
    return ObservabilityRequest::Cluster{std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  if (auto it = state->versions->find("zelkor"); it != state->versions->end()) report->zelkor_version = it->second;
  co_return dashboard::json_response(200, cluster_json(*report));
}

runtime::Async<HttpResponse> handle_tasks(std::shared_ptr<const ObservabilityState> state, std::string query) {
  auto parsed = parse_tasks_query(query);
  if (!parsed) co_return dashboard::text_response(400, std::move(parsed.error()));
  auto asking = ask<TasksReport>(*state, [&](runtime::OneshotSender<TasksReport> reply) {
    return ObservabilityRequest::Tasks{std::move(*parsed), std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  co_return dashboard::json_response(200, tasks_json(*report));
}

runtime::Async<HttpResponse> handle_task_detail(std::shared_ptr<const ObservabilityState> state, std::string key) {
  using Reply = std::optional<TaskDetailReport>;
  auto asking = ask<Reply>(*state, [&](runtime::OneshotSender<Reply> reply) {
    return ObservabilityRequest::TaskDetail{std::move(key), std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  if (!*report) co_return dashboard::empty_response(404);
  co_return dashboard::json_response(200, task_detail_json(**report));
}

runtime::Async<HttpResponse> handle_task_relations(std::shared_ptr<const ObservabilityState> state, std::string key,
                                                   Relation relation, std::string query) {
  auto parsed = parse_limit_query(query);
  if (!parsed) co_return dashboard::text_response(400, std::move(parsed.error()));
  using Reply = std::optional<TaskRelationReport>;
  auto asking = ask<Reply>(*state, [&](runtime::OneshotSender<Reply> reply) {
    return ObservabilityRequest::TaskRelations{std::move(key), relation, effective_limit(*parsed), std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  if (!*report) co_return dashboard::empty_response(404);
  co_return dashboard::json_response(200, task_relation_json(**report));
}

runtime::Async<HttpResponse> handle_story(std::shared_ptr<const ObservabilityState> state, std::string key) {
  auto asking = ask<StoryReport>(*state, [&](runtime::OneshotSender<StoryReport> reply) {
    return ObservabilityRequest::Story{std::move(key), std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  co_return dashboard::json_response(200, story_json(*report));
}

runtime::Async<HttpResponse> handle_events(std::shared_ptr<const ObservabilityState> state, std::string query) {
  auto parsed = parse_events_query(query);
  if (!parsed) co_return dashboard::text_response(400, std::move(parsed.error()));
  auto asking = ask<EventsReport>(*state, [&](runtime::OneshotSender<EventsReport> reply) {
    return ObservabilityRequest::Events{std::move(*parsed), std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  co_return dashboard::json_response(200, events_json(*report));
}

runtime::Async<HttpResponse> handle_graph(std::shared_ptr<const ObservabilityState> state) {
  auto asking = ask<GraphReport>(*state, [](runtime::OneshotSender<GraphReport> reply) {
    return ObservabilityRequest::Graph{std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  co_return dashboard::json_response(200, graph_json(*report));
}

runtime::Async<HttpResponse> handle_graph_transitions(std::shared_ptr<const ObservabilityState> state,
                                                      std::string query) {
  auto parsed = parse_graph_transitions_query(query);
  if (!parsed) co_return dashboard::text_response(400, std::move(parsed.error()));
  auto asking = ask<GraphTransitionsReport>(*state, [&](runtime::OneshotSender<GraphTransitionsReport> reply) {
    return ObservabilityRequest::GraphTransitions{parsed->since, std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  co_return dashboard::json_response(200, graph_transitions_json(*report));
}

runtime::Async<HttpResponse> handle_groups(std::shared_ptr<const ObservabilityState> state) {
  auto asking = ask<GroupsReport>(*state, [](runtime::OneshotSender<GroupsReport> reply) {
    return ObservabilityRequest::Groups{std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  co_return dashboard::json_response(200, groups_json(*report));
}

runtime::Async<HttpResponse> handle_groups_graph(std::shared_ptr<const ObservabilityState> state) {
  auto asking = ask<GroupGraphReport>(*state, [](runtime::OneshotSender<GroupGraphReport> reply) {
    return ObservabilityRequest::GroupsGraph{std::move(reply)};
  });
  auto report = co_await std::move(asking);
  if (!report) co_return unavailable();
  co_return dashboard::json_response(200, group_graph_json(*report));
}

HttpResponse handle_versions(const ObservabilityState& state) {
  return dashboard::json_response(200, versions_json(*state.versions));
}

runtime::Async<HttpResponse> handle_prometheus_metrics(std::shared_ptr<const ObservabilityState> state) {
  auto asking = ask<std::string>(*state, [](runtime::OneshotSender<std::string> reply) {
    return ObservabilityRequest::Prometheus{std::move(reply)};
  });
  auto page = co_await std::move(asking);
  if (!page) co_return unavailable();
  co_return HttpResponse{200, std::string(kPrometheusContentType), std::move(*page), {}};
}

dashboard::Router router(std::shared_ptr<const ObservabilityState> state) {
  dashboard::Router r;
  r.add("/progress", {"GET"}, [state](RouteRequest) { return handle_progress(state); });
  r.add("/groups", {"GET"}, [state](RouteRequest) { return handle_groups(state); });
  r.add("/groups/graph", {"GET"}, [state](RouteRequest) { return handle_groups_graph(state); });
  r.add("/v1/adaptive_target", {"GET"}, [state](RouteRequest) { return handle_adaptive_target(state); });
  r.add("/tasks", {"GET"}, [state](RouteRequest req) { return handle_tasks(state, std::move(req.query)); });
  r.add("/task/{key}", {"GET"},
        [state](RouteRequest req) { return handle_task_detail(state, std::move(req.params.at(0))); });
  r.add("/story/{key}", {"GET"},
        [state](RouteRequest req) { return handle_story(state, std::move(req.params.at(0))); });
  r.add("/logs", {"GET"}, [state](RouteRequest req) { return handle_logs(state, std::move(req.query)); });
  r.add("/cluster", {"GET"}, [state](RouteRequest) { return handle_cluster(state); });
  r.add("/versions", {"GET"}, [state](RouteRequest) { return dashboard::ready(handle_versions(*state)); });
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
  return r;
}

dashboard::Router metrics_router(std::shared_ptr<const ObservabilityState> state) {
  dashboard::Router r;
  r.add("/metrics", {"GET"}, [state](RouteRequest) { return handle_prometheus_metrics(state); });
  return r;
}

}  // namespace zelkor::scheduler::observability
