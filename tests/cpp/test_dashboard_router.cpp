// The dashboard's route table and the report handlers in front of the
// request channel, driven without a network: requests go straight into the
// router and the executor runs on the same loop.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "core/scheduler/reports.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/dashboard/assets.hpp"
#include "scheduler/dashboard/dashboard_router.hpp"
#include "scheduler/observability/executor.hpp"
#include "scheduler/observability/routes.hpp"

namespace zelkor::scheduler::dashboard {
namespace {

namespace obs = observability;
using runtime::Async;

// Makes a handler whose body shows what the router handed over: its own text, then "|" and each
// path parameter, then "?" and the query if there is one. The target
// /api/task/x/dependents?limit=3 thus reads "dependents|x?limit=3", which tells both the matched
// route and the decoding.
http::Handler answer(std::string text) {
  // The text is captured by value because the handler lives on in the router after answer() has
  // returned.
  return [text](http::RouteRequest r) {
    std::string body = text;
    for (const auto& p : r.params) body += "|" + p;
    if (!r.query.empty()) body += "?" + r.query;
    return http::ready(http::text_response(200, body));
  };
}

// The answer to one request, the awaitable built apart from the co_await
// (g++ 12 destroys temporaries inside one twice).
Async<http::HttpResponse> routed(const http::Router& router, const char* method, const char* target) {
  auto routing = router.route(http::HttpRequest{method, target});
  co_return co_await std::move(routing);
}

// Blocks until the answer is there. The strings are taken by value so that their c_str() pointers
// stay valid for the whole run.
http::HttpResponse run_route(const http::Router& router, std::string method, std::string target) {
  http::HttpResponse out;
  // The closure is a temporary that lasts until the end of this statement, so the coroutine can
  // read its reference captures for as long as run_bounded drives it.
  test::run_bounded([&]() -> Async<void> { out = co_await routed(router, method.c_str(), target.c_str()); }());
  return out;
}

TEST(RouterTest, MatchesInOrderAndRefusesOtherMethods) {
  http::Router api;
  // A placeholder stands for exactly one non-empty segment. Hence /task/x/dependents gets past
  // this pattern to the next one although this was added first, and /api/task/ matches neither.
  api.add("/task/{key}", {"GET"}, answer("task"));
  api.add("/task/{key}/dependents", {"GET"}, answer("dependents"));
  api.add("/", {"GET"}, answer("root"));
  http::Router router;
  router.add("/health", {"GET"}, answer("health"));
  router.nest("/api", api);
  // The fallback sees the whole path with its /api prefix, as the 404 bodies below show, and
  // decides between a JSON 404 and the front end's page.
  router.set_fallback([](http::RouteRequest r) { return http::ready(static_response(r.path)); });

  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    std::string body;
  };
  // A known path with a wrong method is a 405, while an unknown path is a 404 whatever the method.
  // Parameters are decoded after the path is split, so a%20b%2Fc stays one segment and arrives as
  // "a b/c". The 404 body instead repeats the path undecoded: %22 stays as it is and only the
  // literal quote is escaped for JSON.
  const Case cases[] = {
      {"GET", "/health", 200, "health"},
      {"HEAD", "/health", 200, "health"},
      {"GET", "/api/task/a%20b%2Fc", 200, "task|a b/c"},
      {"GET", "/api/task/x/dependents?limit=3", 200, "dependents|x?limit=3"},
      {"GET", "/api", 200, "root"},
      {"POST", "/api/task/x", 405, ""},
      {"DELETE", "/health", 405, ""},
      {"GET", "/api/task/", 404, R"({"error":"not found","path":"/api/task/"})"},
      {"GET", "/api/unknown", 404, R"({"error":"not found","path":"/api/unknown"})"},
      {"POST", "/api/unknown", 404, R"({"error":"not found","path":"/api/unknown"})"},
      {"GET", "//api", 404, R"({"error":"not found","path":"/api"})"},
      {"GET", "/api/a%22b\"c", 404, R"({"error":"not found","path":"/api/a%22b\"c"})"},
      // Not an API path: the front end's page.
      {"GET", "/apix", 200, std::string(Assets::get("index.html")->bytes)},
  };
  for (const auto& c : cases) {
    http::HttpResponse r = run_route(router, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.payload(), c.body) << c.method << " " << c.target;
    // The routes were added with GET alone; HEAD comes along with it and is listed in the answer.
    if (c.status == 405) { EXPECT_EQ(r.allow, "GET,HEAD"); }
  }
}

TEST(RouterTest, EveryRequestStampsTheLastActivityFirst) {
  auto cell = std::make_shared<core::scheduler::SharedHandles>();
  // Neither the report routes nor the metrics are given here, so the stamp and /health have to
  // work without them.
  http::Router router = build_router(runtime::broadcast<DashboardUpdate>(kUpdateChannelCapacity), std::nullopt, std::nullopt, cell);
  // One real route, one front-end path and one unknown API path: the stamp must not depend on a
  // route matching.
  for (const char* target : {"/health", "/nothing", "/api/x"}) {
    // Cleared in each round, otherwise the stamp of the previous request would satisfy the check.
    cell->last_activity_ns.reset();
    run_route(router, "GET", target);
    EXPECT_TRUE(cell->last_activity_ns.has_value()) << target;
  }
  http::HttpResponse health = run_route(router, "GET", "/health");
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(health.content_type, "application/json");
}

// The report routes in front of a channel whose executor the test controls.
class ReportRoutesTest : public ::testing::Test {
 protected:
  // Both route groups send into the same channel, each through its own copy of tx. The receiver
  // stays in the fixture, so each test decides whether requests are answered, dropped or left
  // waiting. The last argument of build_router is null: these tests have no activity cell to
  // stamp.
  ReportRoutesTest() {
    auto [tx, rx] = obs::request_channel();
    receiver_ = std::move(rx);
    auto versions = std::make_shared<const obs::Versions>(obs::Versions{{"python", "3.11.9"}, {"zelkor", "0.1.0"}});
    state_ = std::make_shared<const obs::ObservabilityState>(obs::ObservabilityState{tx, versions});
    auto metrics = std::make_shared<const obs::ObservabilityState>(
        obs::ObservabilityState{tx, std::make_shared<const obs::Versions>()});
    router_ = build_router(runtime::broadcast<DashboardUpdate>(kUpdateChannelCapacity), obs::router(state_), obs::metrics_router(metrics), nullptr);
  }

  std::shared_ptr<core::scheduler::SchedulerState> scheduler_state() {
    return std::make_shared<core::scheduler::SchedulerState>(core::scheduler::SchedulerSettings{},
                                                              core::scheduler::SchedulerTuning{},
                                                              core::scheduler::Time{});
  }

  // Moves receiver_ into the executor, so a test can call this only once and must not read from
  // receiver_ afterwards.
  void start_executor(runtime::Executor ex, std::shared_ptr<core::scheduler::SchedulerState> state) {
    runtime::spawn(ex,
                   obs::run_executor(std::move(receiver_), obs::ExecutorContext{state, nullptr, nullptr, nullptr, nullptr}));
  }
  // Takes one request and drops it unanswered.
  static Async<void> take_one(obs::RequestReceiver& rx) { (void)co_await rx.recv(); }

  obs::RequestReceiver receiver_;
  std::shared_ptr<const obs::ObservabilityState> state_;
  http::Router router_;
};

TEST_F(ReportRoutesTest, ExecutorAnswersClusterAndMetrics) {
  auto state = scheduler_state();
  test::run_bounded([&]() -> Async<void> {
    // The executor shares this loop and gets its turn while the test awaits a response.
    auto ex = co_await boost::asio::this_coro::executor;
    start_executor(ex, state);
    http::HttpResponse cluster = co_await routed(router_, "GET", "/api/cluster");
    EXPECT_EQ(cluster.status, 200u);
    EXPECT_EQ(cluster.content_type, "application/json");
    // The version comes from the fixture's map. The comma after the 0 pins the whole number, so 0
    // cannot be the start of something longer.
    EXPECT_NE(cluster.body.find(R"("zelkor_version":"0.1.0","tasks_total":0,)"), std::string::npos) << cluster.body;
    http::HttpResponse target = co_await routed(router_, "GET", "/api/v1/adaptive_target");
    EXPECT_EQ(target.status, 200u);
    // The expected number is computed from the same state the executor reads, so the test does not
    // fix the scaling rule itself.
    EXPECT_EQ(target.body, R"({"workers":)" + std::to_string(adaptive_target(state->view())) + "}");
    http::HttpResponse logs = co_await routed(router_, "GET", "/api/logs?limit=x");
    EXPECT_EQ(logs.status, 400u);
    EXPECT_TRUE(logs.body.starts_with("Failed to deserialize query string")) << logs.body;
    http::HttpResponse metrics = co_await routed(router_, "GET", "/metrics");
    EXPECT_EQ(metrics.status, 200u);
    EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4");
    EXPECT_TRUE(metrics.body.starts_with("# HELP dask_scheduler_clients ")) << metrics.body;
  }());
}

TEST_F(ReportRoutesTest, FullClosedOrUnansweredChannelAnswers503) {
  test::run_bounded([&]() -> Async<void> {
    // Nobody takes requests: 16 wait in the channel, the 17th is refused at once.
    for (std::size_t i = 0; i < obs::kRequestCapacity; ++i) {
      // rx goes away at the end of each round, yet the queued request keeps its place in the
      // channel; that is all this loop needs.
      auto [tx, rx] = runtime::oneshot<obs::ClusterReport>();
      obs::ObservabilityRequest request{obs::ObservabilityRequest::Cluster{std::move(tx)}};
      // The plain ASSERT macros return from the function, which a coroutine does not allow, hence
      // the CO_ variant.
      CO_ASSERT_TRUE(state_->requests.try_send(request).has_value());
    }
    // No executor is running, so a handler that waited for room here would never finish.
    http::HttpResponse refused = co_await routed(router_, "GET", "/api/cluster");
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.body, "");

    // A request taken and dropped unanswered.
    while (receiver_.try_recv()) {
    }
    auto ex = co_await boost::asio::this_coro::executor;
    // take_one drops a single request, so the channel has to be empty by now: a leftover from the
    // loop above would be dropped in place of the /metrics request, which would then wait for an
    // answer nobody gives.
    runtime::spawn(ex, take_one(receiver_));
    http::HttpResponse dropped = co_await routed(router_, "GET", "/metrics");
    EXPECT_EQ(dropped.status, 503u);

    // The executor gone: report routes 503, versions still answer.
    receiver_ = obs::RequestReceiver();
    EXPECT_EQ((co_await routed(router_, "GET", "/api/cluster")).status, 503u);
    // The version map sits in the shared state, so this route does not need the channel.
    http::HttpResponse versions = co_await routed(router_, "GET", "/api/versions");
    EXPECT_EQ(versions.status, 200u);
    EXPECT_EQ(versions.body, R"({"versions":{"python":"3.11.9","zelkor":"0.1.0"}})");
  }());
}

TEST_F(ReportRoutesTest, AnswerToAGoneHandlerIsDroppedAndTheNextIsServed) {
  auto state = scheduler_state();
  {
    auto [tx, rx] = runtime::oneshot<std::string>();
    obs::ObservabilityRequest request{obs::ObservabilityRequest::Prometheus{std::move(tx)}};
    // Queued before the executor starts, so it is taken first and the cluster request below has to
    // wait behind it. That one being answered shows that a failed delivery does not end the
    // executor.
    ASSERT_TRUE(state_->requests.try_send(request).has_value());
  }  // the handler's side is gone before the executor answers
  test::run_bounded([&]() -> Async<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    start_executor(ex, state);
    EXPECT_EQ((co_await routed(router_, "HEAD", "/api/cluster")).status, 200u);
  }());
}

}  // namespace
}  // namespace zelkor::scheduler::dashboard
