/*
 * Declares the two route tables and the handlers behind them, so a handler can also be called
 * directly with a state, its path parameter and the raw query string. Asynchronous handlers share
 * ownership of the state because they stay suspended while the executor works. Query strings are
 * parsed inside the handlers, and one that does not parse answers 400 before a request is queued.
 * Task and worker lookups that find nothing answer 404.
 */
#pragma once
// The report routes. Each handler packs its request with a one-shot for the
// answer, queues it without waiting (a full or closed channel answers 503)
// and waits for the executor's answer (a dropped one-shot answers 503).

#include <memory>

#include "scheduler/http/router.hpp"
#include "scheduler/observability/requests.hpp"

namespace zelkor::scheduler::observability {

// The API routes, relative to the prefix the dashboard nests them under.
http::Router router(std::shared_ptr<const ObservabilityState> state);
// The single route "/metrics".
http::Router metrics_router(std::shared_ptr<const ObservabilityState> state);

// Takes no query; the result is the report with 200, or 503.
runtime::Async<http::HttpResponse> handle_progress(std::shared_ptr<const ObservabilityState> state);
// Answers a small JSON object with the single member "workers".
runtime::Async<http::HttpResponse> handle_adaptive_target(std::shared_ptr<const ObservabilityState> state);
// The query is the undecoded text from the URL; the handler parses it and answers 400 with the
// parser's message on failure.
runtime::Async<http::HttpResponse> handle_logs(std::shared_ptr<const ObservabilityState> state,
                                                    std::string query);
runtime::Async<http::HttpResponse> handle_spans(std::shared_ptr<const ObservabilityState> state,
                                                     std::string query);
runtime::Async<http::HttpResponse> handle_workers(std::shared_ptr<const ObservabilityState> state);
// The limit in the query is checked first, so 400 comes before the 404 for an unknown address.
runtime::Async<http::HttpResponse> handle_worker_detail(std::shared_ptr<const ObservabilityState> state,
                                                             std::string address, std::string query);
runtime::Async<http::HttpResponse> handle_queued(std::shared_ptr<const ObservabilityState> state,
                                                      std::string query);
runtime::Async<http::HttpResponse> handle_transfers(std::shared_ptr<const ObservabilityState> state,
                                                         std::string query);
// Has no limit parameter, unlike handle_transfers.
runtime::Async<http::HttpResponse> handle_transfer_prefixes(std::shared_ptr<const ObservabilityState> state);
runtime::Async<http::HttpResponse> handle_compression_prefixes(std::shared_ptr<const ObservabilityState> state);
runtime::Async<http::HttpResponse> handle_erred(std::shared_ptr<const ObservabilityState> state,
                                                     std::string query);
runtime::Async<http::HttpResponse> handle_blocked(std::shared_ptr<const ObservabilityState> state,
                                                       std::string query);
// Adds the version from the shared state to the executor's report before writing it.
runtime::Async<http::HttpResponse> handle_cluster(std::shared_ptr<const ObservabilityState> state);
runtime::Async<http::HttpResponse> handle_tasks(std::shared_ptr<const ObservabilityState> state,
                                                     std::string query);
runtime::Async<http::HttpResponse> handle_task_detail(std::shared_ptr<const ObservabilityState> state,
                                                           std::string key);
// One handler for both directions; the relation comes from the route, while the query holds the
// limit.
runtime::Async<http::HttpResponse> handle_task_relations(std::shared_ptr<const ObservabilityState> state,
                                                              std::string key, Relation relation, std::string query);
// Never answers 404: the reply has no "not found" form, so any answer goes out with 200.
runtime::Async<http::HttpResponse> handle_story(std::shared_ptr<const ObservabilityState> state,
                                                     std::string key);
runtime::Async<http::HttpResponse> handle_events(std::shared_ptr<const ObservabilityState> state,
                                                      std::string query);
runtime::Async<http::HttpResponse> handle_graph(std::shared_ptr<const ObservabilityState> state);
// The query may carry a starting point, which is passed to the executor as an optional number.
runtime::Async<http::HttpResponse> handle_graph_transitions(std::shared_ptr<const ObservabilityState> state,
                                                                 std::string query);
runtime::Async<http::HttpResponse> handle_groups(std::shared_ptr<const ObservabilityState> state);
runtime::Async<http::HttpResponse> handle_groups_graph(std::shared_ptr<const ObservabilityState> state);
// The only synchronous handler. It takes a plain reference because it returns before the caller
// can release the state, and it works without the executor.
http::HttpResponse handle_versions(const ObservabilityState& state);
// Answers the Prometheus text page, not JSON.
runtime::Async<http::HttpResponse> handle_prometheus_metrics(std::shared_ptr<const ObservabilityState> state);

}  // namespace zelkor::scheduler::observability
