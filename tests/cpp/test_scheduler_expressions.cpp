// Expression submissions through the server with a fake expander: ingestion
// acknowledged after what it told the client, the fingerprint check and its
// fallback, expander errors and exceptions, the scheduler-set phase while the
// expander runs; and a query answer for a peer that has gone.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/inbound/replies.hpp"
#include "scheduler_server_support.hpp"
#include "core/scheduler/table_setup.hpp"

using zelkor::core::scheduler::testing::TableSetup;

using namespace zelkor;
using namespace std::chrono_literals;
using core::LogLevel;
using core::Message;
using runtime::Async;
using scheduler::ExpansionError;
using scheduler::ExpansionOutput;
using scheduler::ExpansionResult;
using scheduler::PhaseReporter;
using test::FakePeer;
using test::server_names::graph_message;
using test::run_bounded;
using test::ServerUnderTest;
using test::wait_until;
namespace ts = core::to_scheduler;
namespace tc = core::to_client;

namespace {

// Each test starts a ServerUnderTest with a FakeExpander whose callback decides how the expansion
// ends, and talks to it through FakePeer connections. submit puts a fingerprint of the keys the
// client expects into the request, tasks_for builds the expansion whose keys the server compares
// with it, and answered waits for a failure or an acknowledgement. Tests that must act while the
// expander is running capture a shared future in the callback and release it from the test body.
// The query reply test needs no server and hands a fake connection straight to send_query_reply.
class FakeExpander final : public scheduler::Expander {
 public:
  using Fn = std::function<ExpansionResult(const core::SharedBytes&, const PhaseReporter&)>;
  explicit FakeExpander(Fn fn) : fn_(std::move(fn)) {}
  // Passes the callback's result on unchanged. An exception thrown in the callback leaves expand
  // too, which the "expander throws" case relies on.
  ExpansionResult expand(const core::SharedBytes& expr, const PhaseReporter& report) const override {
    return fn_(expr, report);
  }

 private:
  Fn fn_;
};

std::shared_ptr<const scheduler::Expander> expander(FakeExpander::Fn fn) {
  return std::make_shared<FakeExpander>(std::move(fn));
}

// An expansion into one task per key, the keys being the output keys.
ExpansionOutput tasks_for(std::vector<std::string> keys) {
  ExpansionOutput out;
  for (const auto& k : keys) {
    core::TaskSpec t;
    t.key = core::TaskKey(k);
    out.tasks.push_back(t);
    // The order of the keys is kept, and the fingerprint depends on it: {"b", "a"} here does not
    // match a client that expects {"a", "b"}.
    out.output_keys.emplace_back(k);
  }
  return out;
}

// Builds a request from c1 whose fingerprint covers expected_keys in the given order; an empty
// list gives a fingerprint with count 0. The content of expr does not matter to the fake
// expanders, and one test checks its length.
Message submit(std::vector<std::string> expected_keys, std::uint64_t id = 5) {
  ts::SubmitExpression e;
  e.client = core::ClientId("c1");
  e.submission_id = id;
  e.expr = core::Bytes{1, 2, 3};
  e.output_key_fingerprint = core::OutputKeyFingerprint::from_keys(std::span<const std::string>(expected_keys));
  return test::to_scheduler(std::move(e));
}

std::string text(const core::Bytes& b) { return std::string(b.begin(), b.end()); }

// The first SubmissionFailed or SubmissionIngested the client received.
template <class M>
const M* first(const std::vector<Message>& received) {
  // Searches in order of arrival. The match is a pointer to a message in the vector passed in, so
  // callers that read its fields keep that vector in a local; nullptr means that no M has come.
  for (const auto& m : received)
    if (const M* found = test::client_message<M>(m)) return found;
  return nullptr;
}

// Waits for either kind of answer, so that the wrong kind ends the wait too and the caller's own
// check reports it. The coroutine holds the peer by reference across its suspension, so the peer
// must outlive the wait.
Async<bool> answered(const FakePeer& c) {
  auto done = wait_until([&c] {
    const auto r = c.received();
    return first<tc::SubmissionFailed>(r) != nullptr || first<tc::SubmissionIngested>(r) != nullptr;
  });
  co_await std::move(done);
  co_return true;
}

TEST(ExpressionSubmission, IngestedGraphIsAcknowledgedAfterWhatItToldTheClient) {
  run_bounded([]() -> Async<void> {
    auto start = ServerUnderTest::start(test::server_settings(), expander([](const core::SharedBytes& expr, auto&) {
      // The three bytes that submit puts into expr have to reach the expander.
      EXPECT_EQ(expr.size(), 3u);
      return ExpansionResult(tasks_for({"x", "y"}));
    }));
    auto s = co_await std::move(start);
    auto cw = s.connect_worker("w1");
    FakePeer w1 = co_await std::move(cw);
    auto cc = s.connect_client("c1");
    FakePeer c1 = co_await std::move(cc);
    // x is already in memory, so ingesting it tells the client at once.
    c1.send(graph_message("c1", {"x"}));
    w1.send(test::task_finished("x", "w1"));
    // x must be finished before the expression arrives. Otherwise ingesting it would have nothing
    // to tell the client, and the order checked below would not be put to the test.
    co_await wait_until([&] { return !c1.received().empty(); });

    c1.send(submit({"x", "y"}));
    auto done = answered(c1);
    co_await std::move(done);
    const auto r = c1.received();
    // The acknowledgement must be the very last message, after what ingestion sent. gtest's own
    // ASSERT macros leave with a plain return, which a coroutine does not allow, hence
    // CO_ASSERT_TRUE; it also guards the dereference that follows.
    CO_ASSERT_TRUE(test::client_message<tc::SubmissionIngested>(r.back()) != nullptr);
    EXPECT_EQ(test::client_message<tc::SubmissionIngested>(r.back())->submission_id, 5u);
    EXPECT_GE(r.size(), 3u);  // the first notice, ingestion's notice of x, the acknowledgement
    // Only the expression named y, so its record shows that the expansion went into the state.
    EXPECT_NE(s.view().task(core::TaskKey("y")), nullptr);
  }());
}

// A case gives the keys the client expects, what the expander does, and the exact text and
// fallback flag the client must get. The flag is true for a fingerprint mismatch, is taken over
// from an ExpansionError, and is false when the expander throws.
TEST(ExpressionSubmission, FailuresReachTheClientWithTheirFallback) {
  struct Case {
    const char* name;
    std::vector<std::string> client_keys;
    FakeExpander::Fn fn;
    std::string message;
    bool fallback;
  };
  // No keys still have a digest, which appears in the expected text; computing it here keeps the
  // test independent of its value.
  const auto empty_basis = core::OutputKeyFingerprint::from_keys(std::span<const std::string>{});
  // The first case prints fingerprints with to_text while the second spells the format out, so
  // together they also pin down the printed form. The temporary vectors behind the spans live
  // until the end of the full expression, long enough for from_keys.
  const std::vector<Case> cases = {
      {"keys in another order",
       {"a", "b"},
       [](auto&, auto&) { return ExpansionResult(tasks_for({"b", "a"})); },
       "expression output-key fingerprint mismatch: client requested " +
           core::to_text(core::OutputKeyFingerprint::from_keys(std::span<const std::string>(std::vector<std::string>{"a", "b"}))) +
           ", scheduler derived " +
           core::to_text(core::OutputKeyFingerprint::from_keys(std::span<const std::string>(std::vector<std::string>{"b", "a"}))) +
           "; falling back",
       true},
      {"no keys against a client expecting some",
       {"a"},
       [](auto&, auto&) { return ExpansionResult(ExpansionOutput{}); },
       "expression output-key fingerprint mismatch: client requested OutputKeyFingerprint { count: 1, digest: " +
           std::to_string(core::OutputKeyFingerprint::from_keys(std::span<const std::string>(std::vector<std::string>{"a"})).digest) +
           " }, scheduler derived OutputKeyFingerprint { count: 0, digest: " + std::to_string(empty_basis.digest) +
           " }; falling back",
       true},
      {"expansion error, recoverable",
       {"a"},
       [](auto&, auto&) { return ExpansionResult(std::unexpected(ExpansionError{"cannot lower\nTraceback", true})); },
       "cannot lower\nTraceback",
       true},
      {"expansion error",
       {"a"},
       [](auto&, auto&) { return ExpansionResult(std::unexpected(ExpansionError{"bad expression", false})); },
       "bad expression",
       false},
      {"expander throws",
       {"a"},
       [](auto&, auto&) -> ExpansionResult { throw std::runtime_error("kaput"); },
       "expression expansion task panicked: task failed: kaput",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is a parameter and not a capture, because captures stay in the closure object and
    // do not move into the coroutine frame. The reference stays good, as cases lives for the whole
    // test.
    run_bounded([](const Case& c) -> Async<void> {
      // A new capture for each case, so the count of 1 at the end covers this submission alone.
      test::AllLogs logs;
      auto start = ServerUnderTest::start(test::server_settings(), expander(c.fn));
      auto s = co_await std::move(start);
      auto cc = s.connect_client("c1");
      FakePeer c1 = co_await std::move(cc);
      c1.send(submit(c.client_keys, 9));
      auto done = answered(c1);
      co_await std::move(done);
      const auto r = c1.received();
      const auto* failed = first<tc::SubmissionFailed>(r);
      CO_ASSERT_TRUE(failed != nullptr);
      EXPECT_EQ(failed->submission_id, 9u);
      EXPECT_EQ(text(failed->exception), c.message);
      EXPECT_EQ(failed->fallback, c.fallback);
      // The failure is the only message: no acknowledgement and no task notice comes with it.
      EXPECT_EQ(r.size(), 1u);
      EXPECT_EQ(s.view().tasks().size(), 0u);  // nothing ingested
      EXPECT_EQ(logs.count(LogLevel::Warn, "scheduling", "SubmitExpression from c1 failed"), 1u);
    }(c));
  }
}

// The client expects no keys and the expansion yields none, so both fingerprints have count 0 and
// agree. An expansion without outputs is thus acknowledged, while the same expansion fails above
// for a client that expects "a".
TEST(ExpressionSubmission, NoOutputKeysMatchTheEmptyFingerprint) {
  run_bounded([]() -> Async<void> {
    auto start = ServerUnderTest::start(test::server_settings(),
                                        expander([](auto&, auto&) { return ExpansionResult(ExpansionOutput{}); }));
    auto s = co_await std::move(start);
    auto cc = s.connect_client("c1");
    FakePeer c1 = co_await std::move(cc);
    c1.send(submit({}));
    auto done = answered(c1);
    co_await std::move(done);
    EXPECT_NE(first<tc::SubmissionIngested>(c1.received()), nullptr);
  }());
}

TEST(ExpressionSubmission, ThePhaseTheExpanderReportsLastsUntilTheAnswer) {
  // The expander reports a phase, then waits for the test.
  auto release = std::make_shared<std::promise<void>>();
  // The callback is stored in a std::function, which needs a copyable callable. A lambda that
  // holds a plain std::future is not copyable, one that holds a shared_future is.
  std::shared_future<void> released = release->get_future().share();
  run_bounded([](std::shared_ptr<std::promise<void>> release, std::shared_future<void> released) -> Async<void> {
    auto start = ServerUnderTest::start(test::server_settings(), expander([released](auto&, const PhaseReporter& report) {
      report("lowering");
      // This blocks its thread, so the test body can only reach set_value if the expander runs
      // apart from the loop that drives the test. The deadline turns a missing release into a
      // failed expectation instead of a hang.
      EXPECT_EQ(released.wait_for(test::kDeadline), std::future_status::ready);
      return ExpansionResult(tasks_for({"a"}));
    }));
    auto s = co_await std::move(start);
    auto cc = s.connect_client("c1");
    FakePeer c1 = co_await std::move(cc);
    const core::ClientId client("c1");
    // Looks the entry up anew at each call, since the pointer leads into the map and must not be
    // used once the entry has been removed.
    auto phase = [&]() -> const core::scheduler::ActiveClientPhase* {
      auto it = s.view().active_client_phases().find(client);
      return it == s.view().active_client_phases().end() ? nullptr : &it->second;
    };
    c1.send(submit({"a"}));
    co_await wait_until([&] { return phase() != nullptr; });
    EXPECT_EQ(phase()->phase, "lowering");
    EXPECT_EQ(phase()->metadata, (std::vector<std::pair<std::string, std::string>>{{"source", "scheduler"}}));
    // The expander is still blocked here, so no answer can be due yet; the phase has to be visible
    // before it.
    EXPECT_TRUE(c1.received().empty());
    release->set_value();
    auto done = answered(c1);
    co_await std::move(done);
    // There is no wait before this check: the phase has to be gone by the time the client holds
    // its answer.
    EXPECT_EQ(phase(), nullptr);
  }(release, released));
}

TEST(ExpressionSubmission, APhaseTheClientReportedItselfSurvivesTheAnswer) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  run_bounded([](std::shared_ptr<std::promise<void>> release, std::shared_future<void> released) -> Async<void> {
    auto start = ServerUnderTest::start(test::server_settings(), expander([released](auto&, auto&) {
      EXPECT_EQ(released.wait_for(test::kDeadline), std::future_status::ready);
      return ExpansionResult(tasks_for({"a"}));
    }));
    auto s = co_await std::move(start);
    auto cc = s.connect_client("c1");
    FakePeer c1 = co_await std::move(cc);
    c1.send(submit({"a"}));
    // This expander reports no phase, so there is no condition to wait for. Yielding gives the
    // server time to take the submission, so that the phase below is set during the expansion and
    // not before it.
    co_await test::yield_a_while();
    // As the client's telemetry would report it meanwhile.
    TableSetup::set_active_client_phase(s.state(), core::ClientId("c1"),
                                      core::scheduler::ActiveClientPhase{"compute", {}, 0, 1, {}});
    release->set_value();
    auto done = answered(c1);
    co_await std::move(done);
    // The end of the expansion may clear the scheduler's own phase only; the entry written
    // meanwhile must still be there with its name unchanged.
    auto it = s.view().active_client_phases().find(core::ClientId("c1"));
    CO_ASSERT_TRUE(it != s.view().active_client_phases().end());
    EXPECT_EQ(it->second.phase, "compute");
  }(release, released));
}

// The reply is awaited without a try block, so in both cases send_query_reply must return normally
// and not throw at its caller.
TEST(QueryReply, APeerThatIsGoneOrStuckGetsNothingAndItIsOnlyLogged) {
  struct Case {
    const char* name;
    bool gone;  // else: its connection takes no writes
    std::string line;
  };
  for (const Case& c : {Case{"gone", true, "query response send to c1 failed: "},
                        Case{"stuck", false, "query response send to c1 timed out"}}) {
    SCOPED_TRACE(c.name);
    run_bounded([](const Case& c) -> Async<void> {
      test::AllLogs logs;
      auto peer = std::make_shared<test::FakePeerState>();
      // Without a server to connect the peer, the two ends of its message queue are set up by
      // hand.
      std::tie(peer->to_scheduler, peer->inbound) = runtime::unbounded_queue<Message>();
      auto connection = std::make_shared<test::FakeComm>(peer);
      // A closed connection makes the send fail, while a stalled one leaves it pending until the
      // time limit ends it; each path has its own log line.
      if (c.gone) {
        connection->close();
      } else {
        peer->mode = test::FakePeerState::SendMode::Stall;
      }
      // The stuck case waits out the whole limit.
      auto reply = scheduler::send_query_reply(core::QueryResponse{core::query_response::DumpState{1, "x"}},
                                               connection, core::SharedText("c1"));
      co_await std::move(reply);
      EXPECT_TRUE(peer->singles.empty());
      EXPECT_EQ(logs.count(LogLevel::Debug, "client", c.line), 1u);
    }(c));
  }
}

}  // namespace
