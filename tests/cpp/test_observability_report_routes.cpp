// The worker, task and transfer report routes in front of the executor,
// driven without a network over a scheduler state with a little in it:
// statuses, refusals of bad queries and the JSON each answers with.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "async_test_support.hpp"
#include "report_test_support.hpp"
#include "scheduler/dashboard/dashboard_router.hpp"
#include "scheduler/observability/executor.hpp"
#include "scheduler/observability/routes.hpp"
#include "scheduler_fixture.hpp"

namespace zelkor::scheduler::observability {
namespace {

using core::scheduler::testing::keys;
using core::scheduler::testing::on;
using core::scheduler::testing::SchedulerTest;
using core::scheduler::testing::spec;
using http::HttpResponse;
using runtime::Async;

// Sends request targets through the real router and a running executor, without sockets. SetUp
// builds a state in which one task has failed, one has failed through it and one waits for
// another. get_all then joins routes and executor with a request channel, runs both on one loop
// and returns the responses in the order of the targets. The tests rely on that order, since they
// pick answers by index.
class ObservabilityRoutesTest : public SchedulerTest {
 protected:
  void SetUp() override {
    add_worker("tcp://a:1");
    // Both x-1 and q are tied to the worker, so task_erred can name the worker that ran x-1. Its
    // failure takes y along, while z stays waiting for q.
    submit({on(spec("x-1"), "tcp://a:1"), spec("y", {"x-1"}), on(spec("q"), "tcp://a:1"), spec("z", {"q"})},
           keys({"y", "z"}));
    // The erred report groups by the last line of this traceback, "ValueError: no".
    task_erred("x-1", "tcp://a:1", "exc", "Traceback\nValueError: no\n");
  }

  // Each target's answer, in order, from an executor on the same loop.
  std::vector<HttpResponse> get_all(std::vector<std::string> targets) {
    auto [tx, rx] = request_channel();
    // The routes hold the sending end of the channel and the executor the receiving end; a request
    // reaches the state only through it.
    auto api = std::make_shared<const ObservabilityState>(
        ObservabilityState{tx, std::make_shared<const Versions>()});
    const http::Router router =
        dashboard::build_router(runtime::broadcast<dashboard::DashboardUpdate>(dashboard::kUpdateChannelCapacity),
                                observability::router(api), std::nullopt, nullptr);
    // The fixture keeps ownership, so the deleter does nothing.
    auto shared = std::shared_ptr<core::scheduler::SchedulerState>(&state(), [](auto*) {});
    std::vector<HttpResponse> out;
    test::run_bounded([&]() -> Async<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // The executor has to be running before a route is awaited, or nobody would take its request
      // from the channel. Only the scheduler state is supplied; the other parts of the context
      // stay null.
      runtime::spawn(ex, run_executor(std::move(rx), ExecutorContext{shared, nullptr, nullptr, nullptr, nullptr}));
      for (const auto& target : targets) {
        auto routing = router.route(http::HttpRequest{"GET", target});
        // Requests run one after another, each finished before the next starts, which keeps
        // answers in step with targets.
        out.push_back(co_await std::move(routing));
      }
    }());
    return out;
  }
};

TEST_F(ObservabilityRoutesTest, EachRouteAnswersItsReport) {
  // Each target is paired with the member names its answer must have, in order. The limit "%2B3"
  // decodes to "+3", which is accepted.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/api/workers", {"timestamp_ms", "idle", "workers"}},
      {"/api/workers/tcp%3A%2F%2Fa%3A1?limit=5",
       {"timestamp_ms", "worker", "processing_total", "in_memory_total", "erred_total", "processing", "in_memory",
        "erred"}},
      {"/api/queued", {"timestamp_ms", "total", "returned", "tasks"}},
      {"/api/transfers", {"timestamp_ms", "total", "returned", "total_bytes", "transfers"}},
      {"/api/transfers/prefixes", {"timestamp_ms", "prefixes"}},
      {"/api/compression/prefixes", {"timestamp_ms", "codecs", "prefixes"}},
      {"/api/erred?limit=%2B3", {"timestamp_ms", "total", "returned", "tasks", "n_groups", "groups", "n_secondary"}},
      {"/api/blocked?limit=0", {"timestamp_ms", "total", "returned", "tasks"}},
  };
  std::vector<std::string> targets;
  for (const auto& c : cases) targets.push_back(c.first);
  std::vector<HttpResponse> answers = get_all(targets);
  // Stops here on a mismatch, because the loop and the checks below index answers directly.
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i].status, 200u) << cases[i].first << ": " << answers[i].body;
    EXPECT_EQ(answers[i].content_type, "application/json") << cases[i].first;
    EXPECT_EQ(test::member_names(boost::json::parse(answers[i].body)), cases[i].second) << cases[i].first;
  }
  // Index 1 is the single-worker target, whose encoded address must decode to the registered one.
  const auto detail = boost::json::parse(answers[1].body);
  EXPECT_EQ(detail.at("worker").at("address"), "tcp://a:1");
  EXPECT_EQ(detail.at("erred").as_array().at(0).at("key"), "x-1");
  const auto erred = boost::json::parse(answers[6].body);
  EXPECT_EQ(erred.at("groups").as_array().at(0).at("signature"), "ValueError: no");
  // The request has limit=0, which empties the list but not the total: the count is taken before
  // the cut.
  EXPECT_EQ(boost::json::parse(answers[7].body).at("total"), 1);  // z waits for q
}

TEST_F(ObservabilityRoutesTest, RefusalsAndMissingWorkers) {
  // The first target is well formed but names an unknown worker; the others carry a negative,
  // repeated, empty or non-numeric value.
  std::vector<HttpResponse> answers = get_all({"/api/workers/tcp%3A%2F%2Fnobody%3A1", "/api/queued?limit=-1",
                                               "/api/transfers?limit=1&limit=2", "/api/erred?limit=",
                                               "/api/blocked?limit=abc", "/api/workers/tcp%3A%2F%2Fa%3A1?limit=x",
                                               "/api/spans?min_duration_ms=-1", "/api/spans?worker=a&worker=b"});
  ASSERT_EQ(answers.size(), 8u);
  EXPECT_EQ(answers[0].status, 404u);
  // A missing worker gives an empty body, not a JSON error.
  EXPECT_EQ(answers[0].body, "");
  // Starts at 1 because the first answer is the 404. A bad limit is refused even for a worker that
  // exists.
  for (std::size_t i = 1; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status, 400u) << i;
    EXPECT_TRUE(answers[i].body.starts_with("Failed to deserialize query string")) << answers[i].body;
  }
}

}  // namespace
}  // namespace zelkor::scheduler::observability
