// Cluster restart: what the reset drops and keeps, who hears what, and when
// the requester is answered.

#include "core/observe/tracing.hpp"
#include "core/scheduler/dispatch.hpp"
#include "scheduler_fixture.hpp"
#include "core/scheduler/table_setup.hpp"

using namespace zelkor::core;
using namespace zelkor::core::scheduler;
using namespace zelkor::core::scheduler::testing;

namespace {

namespace ts = zelkor::core::to_scheduler;
namespace tw = zelkor::core::to_worker;
namespace tc = zelkor::core::to_client;

class RestartTest : public SchedulerTest {
 protected:
  // Returns every message the restart produces, so a test can check both the orders to workers and
  // the notices to clients.
  MessageMaps restart(std::string client, std::uint64_t id) { return send(ts::Restart{ClientId(client), id}); }
  MessageMaps cleared(std::string worker) { return send(ts::StateCleared{WorkerAddress(worker), 0, 0}); }
  // Collects the request ids answered to one client, in message order. An empty result means that
  // the client's restart is still waiting.
  static std::vector<std::uint64_t> completed(const MessageMaps& m, std::string_view client) {
    std::vector<std::uint64_t> ids;
    for (const auto* r : client_msgs<tc::RestartComplete>(m, client)) ids.push_back(r->request_id);
    return ids;
  }
};

TEST_F(RestartTest, WithoutWorkersTheRequesterIsAnsweredAtOnce) {
  send(ts::RegisterClient{ClientId("c1")});
  send(ts::RegisterClient{ClientId("c2")});
  send(ts::RegisterClient{ClientId("c3")});
  auto m = restart("c1", 9);
  EXPECT_EQ(completed(m, "c1"), std::vector<std::uint64_t>{9});
  // The requester gets only RestartComplete, while each other client gets exactly one message,
  // ClusterRestarted. With no workers there is nobody to wait for, so both go out in the same step
  // and nothing stays pending.
  EXPECT_TRUE(client_msgs<tc::ClusterRestarted>(m, "c1").empty());
  for (const char* other : {"c2", "c3"}) {
    ASSERT_EQ(m.client_messages.at(ClientId(other)).size(), 1u) << other;
    EXPECT_EQ(client_msgs<tc::ClusterRestarted>(m, other).size(), 1u) << other;
  }
  EXPECT_TRUE(m.worker_messages.empty());
  EXPECT_TRUE(state().view().pending_restarts().empty());
}

TEST_F(RestartTest, RequesterWaitsForEveryWorkerToClearOrLeave) {
  struct Case {
    const char* second;  // how the second worker answers
  };
  for (const Case& c : {Case{"clears"}, Case{"leaves"}}) {
    // Starts each case from a fresh state, so that workers and pending restarts of the previous
    // case cannot affect it.
    s_.reset();
    add_worker("a");
    add_worker("b");
    auto m = restart("c1", 4);
    for (const char* w : {"a", "b"}) {
      ASSERT_EQ(m.worker_messages.at(WorkerAddress(w)).size(), 1u) << w;
      EXPECT_EQ(worker_msgs<tw::ClearState>(m, w).size(), 1u) << w;
    }
    EXPECT_TRUE(completed(m, "c1").empty());
    EXPECT_TRUE(cleared("a").empty());
    // A disconnect has to count like an acknowledgement. The restart waits for a and b; a has
    // cleared, so b's answer or its departure empties the list and request 4 is answered.
    // Otherwise a worker that dies during a restart would leave the requester waiting forever.
    m = std::string_view(c.second) == "clears" ? cleared("b") : send(ts::PeerDisconnected{SharedText("b"), "gone"});
    EXPECT_EQ(completed(m, "c1"), std::vector<std::uint64_t>{4}) << c.second;
    EXPECT_TRUE(state().view().pending_restarts().empty());
  }
}

TEST_F(RestartTest, PendingRestartsCompleteIndependently) {
  add_worker("a");
  add_worker("b");
  restart("c1", 1);
  add_worker("late");  // the first restart does not wait for it
  cleared("a");
  // The first restart now waits for b alone, while the second waits for a, b and late. When b
  // clears, it is struck from both lists: request 1 completes, and request 2 still needs a and
  // late. The a that cleared before has to clear again for the second one.
  restart("c2", 2);
  auto m = cleared("b");
  EXPECT_EQ(completed(m, "c1"), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(completed(m, "c2").empty());
  EXPECT_TRUE(cleared("a").empty());
  m = cleared("late");
  EXPECT_EQ(completed(m, "c2"), std::vector<std::uint64_t>{2});
  EXPECT_TRUE(completed(m, "c1").empty());
  EXPECT_TRUE(state().view().pending_restarts().empty());
}

TEST_F(RestartTest, StateClearedRefreshesTheWorkersFigures) {
  add_worker("a");
  WorkerMetrics hb;
  hb.memory_bytes = 500;
  hb.managed_memory_bytes = 400;
  hb.spilled_bytes = 300;
  hb.data_count = 7;
  setup_w("a").update_heartbeat(hb, mono_ns_);
  // No restart waits: only the figures change.
  EXPECT_TRUE(send(ts::StateCleared{WorkerAddress("a"), 2, 3}).empty());
  // The two numbers in the message, 2 and 3, replace the counts of held and spilled values. The
  // byte figures from the old heartbeat describe data that is gone, so they drop to 0 instead of
  // lingering until the next heartbeat.
  EXPECT_EQ(w("a").metrics.data_count, 2u);
  EXPECT_EQ(w("a").metrics.spilled_count, 3u);
  EXPECT_EQ(w("a").metrics.spilled_bytes, 0u);
  EXPECT_EQ(w("a").metrics.memory_bytes, 0u);
  EXPECT_EQ(w("a").metrics.managed_memory_bytes, 0u);
  // An unregistered worker's acknowledgement still counts.
  tables_for_setup(state()).pending_restarts.push_back(PendingRestart{ClientId("c1"), {WorkerAddress("ghost")}, 8});
  // The pending restart was written by hand to wait for ghost, which has no worker record. Its
  // acknowledgement must still empty the list, or request 8 would never be answered.
  EXPECT_EQ(completed(cleared("ghost"), "c1"), std::vector<std::uint64_t>{8});
}

// A busy cluster: values, running and queued tasks, a transfer in flight and
// one parked behind the gate, a key named but never submitted, telemetry.
// The restart leaves workers and clients registered and nothing else.
TEST_F(RestartTest, ResetDropsEveryTaskAndWhatIsKeptAboutTasks) {
  // One transfer at a time per receiving worker, so that the second of the two orders below is
  // parked.
  settings_.transfer_credit_count = 1;
  add_worker("a", 2);
  add_worker("b", 1);
  send(ts::RegisterClient{ClientId("c1")});
  submit({spec("x"), spec("y")}, keys({"x", "y"}));
  // The addresses are copied now because the tasks leave Processing once they finish.
  const std::string hx = t("x").processing_on->str();
  const std::string hy = t("y").processing_on->str();
  finish(hx, "x", 100);
  finish(hy, "y", 100);
  // Two orders towards the same worker: one goes out, one is parked.
  const std::string dest = hx == "a" ? "b" : "a";
  WorkerMessages orders;
  TableSetup::issue_or_defer_send(state(), WorkerAddress(hx), TaskKey("x"), 100, WorkerAddress(dest), std::nullopt,
                                  orders);
  TableSetup::issue_or_defer_send(state(), WorkerAddress(hy), TaskKey("y"), 100, WorkerAddress(dest), std::nullopt,
                                  orders);
  // Both the count of transfers under way and the parked orders are kept on the receiving worker's
  // record, not on the sender's.
  ASSERT_EQ(w(dest).incoming_count, 1u);
  ASSERT_EQ(w(dest).outbound.size(), 1u);
  std::vector<TaskSpec> many;
  std::vector<TaskKey> loads;
  // Twelve tasks compete for the 2 + 1 threads of the two workers, which leaves some of them in
  // the queue.
  for (int i = 0; i < 12; ++i) {
    many.push_back(spec("load-" + std::to_string(i), {}, {0, i}));
    loads.emplace_back("load-" + std::to_string(i));
  }
  submit(std::move(many), loads);
  ASSERT_FALSE(state().view().queued().empty());
  // Nobody submits never, so the scheduler can only note that later depends on a key it does not
  // know.
  submit({spec("later", {"never"})}, keys({"later"}));
  ASSERT_FALSE(state().view().missing_dependents().empty());
  telemetry(ts::ClientTelemetry{ClientId("c1"),
                                {},
                                {ClientEventWire{"client_phase_start", std::nullopt, {{"phase", "load"}}}},
                                {ClientMetricsPoint{}}});

  auto m = restart("c1", 3);
  check();
  EXPECT_TRUE(state().view().tasks().empty());
  // The shared task counter is separate from the task table, so emptying the table is not enough:
  // the counter has to return to 0 as well.
  EXPECT_EQ(state().view().shared()->task_count.load(), 0u);
  EXPECT_TRUE(state().view().queued().empty());
  EXPECT_TRUE(state().view().prefix_queues().empty());
  EXPECT_TRUE(state().view().missing_dependents().empty());
  EXPECT_TRUE(state().view().pending_transfers().empty());
  EXPECT_TRUE(state().view().pending_transfer_leases().empty());
  EXPECT_EQ(state().view().pending_transfer_bytes(), 0);
  EXPECT_EQ(state().view().total_occupancy(), 0.0);
  EXPECT_TRUE(state().view().groups().empty());
  EXPECT_EQ(state().view().events().size(), 0u);
  EXPECT_EQ(state().view().events().total(), 0u);
  EXPECT_TRUE(state().view().task_stream().empty());
  EXPECT_TRUE(state().view().active_client_phases().empty());
  EXPECT_TRUE(state().view().client_metrics().empty());
  EXPECT_TRUE(state().view().clients().at(ClientId("c1")).wants_what.empty());
  // Prefix records may outlive the tasks that created them, but those that remain must hold no
  // task counts and no links to dependents.
  for (const PrefixRecord& p : state().view().prefixes()) {
    EXPECT_EQ(p.state_counts, StateCounts{}) << p.name.view();
    EXPECT_TRUE(p.dependents.empty()) << p.name.view();
  }
  ASSERT_EQ(state().view().free_thread_workers().size(), 2u);
  for (const char* name : {"a", "b"}) {
    // These checks run before either worker has sent StateCleared, so the scheduler must reset its
    // own view of the workers at once. A leftover incoming_count of 1 would keep the gate full
    // under the limit of one transfer and park every later order to that worker.
    const SchedWorkerState& ws = w(name);
    EXPECT_TRUE(ws.processing.empty()) << name;
    EXPECT_TRUE(ws.has_what.empty()) << name;
    EXPECT_EQ(ws.managed_bytes, 0) << name;
    EXPECT_EQ(ws.occupancy, 0.0) << name;
    EXPECT_EQ(ws.incoming_count, 0u) << name;
    EXPECT_EQ(ws.incoming_bytes, 0) << name;
    EXPECT_TRUE(ws.outbound.empty()) << name;
    EXPECT_EQ(ws.deferred_bytes, 0) << name;
    EXPECT_TRUE(state().view().free_thread_workers().contains(WorkerAddress(name))) << name;
  }
  EXPECT_EQ(state().view().workers().size(), 2u);

  // The same keys are tasks anew, and a transfer to the worker whose gate
  // was full before goes out at once.
  for (const char* name : {"a", "b"}) cleared(name);
  submit({spec("x")}, keys({"x"}));
  const std::string holder = t("x").processing_on->str();
  finish(holder, "x", 100);
  const std::string other = holder == "a" ? "b" : "a";
  WorkerMessages out;
  TableSetup::issue_or_defer_send(state(), WorkerAddress(holder), TaskKey("x"), 100, WorkerAddress(other), std::nullopt,
                                  out);
  MessageMaps sent;
  sent.worker_messages = std::move(out);
  // The order is addressed to the worker holding x and names the key and its destination.
  EXPECT_EQ(sends(sent, holder), (std::vector<std::pair<std::string, std::string>>{{"x", other}}));
}

TEST_F(RestartTest, SpansRecordedBeforeARestartAreDiscarded) {
  // Tracing is not part of the fixture's state and would carry over into other tests, so its
  // setting is remembered here and switched off at the end only if it was off before.
  const bool was_on = tracing_enabled();
  enable_tracing(100);
  (void)take_spans();
  SpanEvent span;
  span.name = "scheduler.metrics";
  record_span(std::move(span));
  restart("c1", 1);
  EXPECT_TRUE(take_spans().empty());
  if (!was_on) disable_tracing();
}

}  // namespace
