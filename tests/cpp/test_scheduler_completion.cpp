// Task completion, results for clients, worker registration and removal.

#include "core/scheduler/perf.hpp"
#include "scheduler_fixture.hpp"
#include "core/scheduler/table_setup.hpp"

using namespace zelkor::core;
using namespace zelkor::core::scheduler;
using namespace zelkor::core::scheduler::testing;
namespace tw = zelkor::core::to_worker;
namespace tc = zelkor::core::to_client;

namespace {

class CompletionTest : public SchedulerTest {
 protected:
  MessageMaps report(std::string worker, std::vector<TaskFinishedSpec> reports) {
    auto m = tasks_finished(worker, std::move(reports));
    return m;
  }
  static TaskFinishedSpec done(std::string key, std::uint64_t compute_ns, std::int64_t nbytes = 10) {
    TaskFinishedSpec r;
    r.key = TaskKey(key);
    r.nbytes = nbytes;
    if (compute_ns > 0) r.startstops.push_back(Startstop{StartstopAction::Compute, 1'000'000'000, 1'000'000'000 + compute_ns});
    return r;
  }
};

TEST_F(CompletionTest, StaleReportsChangeNothingButStillReleaseDroppedReplicas) {
  add_worker("a", 4);
  add_worker("b", 4);
  submit({on(spec("x"), "a"), on(spec("y"), "b"), on(spec("in"), "b")}, keys({"x", "y", "in"}));
  finish("b", "in", 5);
  const auto completed_before = scheduler_perf().tasks_completed.load();
  // x runs on a: a report from b is stale and x stays Processing on a.
  auto stale = done("x", 1000);
  stale.released_keys = keys({"in"});
  auto m = report("b", {stale});
  EXPECT_EQ(st("x"), S::Processing);
  EXPECT_EQ(*t("x").processing_on, "a");
  EXPECT_EQ(scheduler_perf().tasks_completed.load(), completed_before);
  // ...but b really dropped "in", its only copy: it is computed again.
  EXPECT_FALSE(t("in").who_has.contains(WorkerAddress("b")));
  EXPECT_EQ(st("in"), S::Processing);
  EXPECT_EQ(computed(m, "b"), std::vector<std::string>{"in"});
  // A second report for a finished task is ignored.
  report("a", {done("x", 1000)});
  report("a", {done("x", 1000)});
  EXPECT_EQ(scheduler_perf().tasks_completed.load(), completed_before + 1);
  EXPECT_TRUE(tasks_finished("a", {}).empty());
}

TEST_F(CompletionTest, PrefixStatisticsAndEvents) {
  add_worker("w", 8);
  submit({spec("inc-1"), spec("inc-2"), spec("inc-3"), spec("inc-4")}, keys({"inc-1", "inc-2", "inc-3", "inc-4"}));
  const auto& prefix = state().view().prefixes()[state().view().prefix_index().at(SharedText("inc"))];
  EXPECT_EQ(prefix.duration_average, -1.0);
  report("w", {done("inc-1", 1'000'000'000, 7)});
  EXPECT_DOUBLE_EQ(prefix.duration_average, 1.0);
  report("w", {done("inc-2", 2'000'000'000, 7)});
  EXPECT_DOUBLE_EQ(prefix.duration_average, 1.1);
  // Without a Compute phase only the bytes count, and no stream entry is made.
  const auto stream_before = state().view().task_stream().size();
  report("w", {done("inc-3", 0, 7)});
  EXPECT_DOUBLE_EQ(prefix.duration_average, 1.1);
  EXPECT_DOUBLE_EQ(prefix.cumulative_duration, 3.0);
  EXPECT_EQ(prefix.cumulative_bytes, 21u);
  EXPECT_EQ(state().view().task_stream().size(), stream_before);
  // Negative sizes from a worker count as 0.
  report("w", {done("inc-4", 1000, -50)});
  EXPECT_EQ(t("inc-4").nbytes, 0);
  EXPECT_EQ(w("w").managed_bytes, 21);
}

TEST_F(CompletionTest, BatchSharesOneTimestamp) {
  add_worker("w", 8);
  submit({spec("a"), spec("b"), spec("c")}, keys({"a", "b", "c"}));
  advance(5'000'000);
  report("w", {done("a", 10), done("b", 10), done("c", 10)});
  std::vector<std::uint64_t> stamps;
  for (const auto& e : state().view().events().events())
    if (std::holds_alternative<ev::TaskCompleted>(e.kind)) stamps.push_back(e.timestamp_us);
  ASSERT_EQ(stamps.size(), 3u);
  EXPECT_EQ(stamps[0], stamps[2]);
  EXPECT_EQ(stamps[0], 5000u);
}

TEST_F(CompletionTest, RemovingAWorkerReplansAndRecomputes) {
  add_worker("a", 4);
  add_worker("b", 4);
  submit({on(spec("held"), "a"), on(spec("shared"), "a"), on(spec("run"), "a"), spec("next", {"held"})},
         keys({"held", "shared", "run", "next"}));
  finish("a", "held", 10);
  finish("a", "shared", 10);
  replicate("shared", "a", "b");
  desire_keys(keys({"shared"}), "c1");
  setup_t("shared").pending_data_requests.insert(ClientId("c1"), WorkerAddress("a"));
  // "run" is restricted to a: once a is gone it cannot be placed.
  auto m = close_worker("a");
  // held lost its only replica: recomputed (restricted to a, so it waits).
  EXPECT_EQ(st("held"), S::Waiting);
  EXPECT_EQ(st("run"), S::Waiting);
  // shared is still on b: the client's request is sent there instead.
  EXPECT_EQ(st("shared"), S::Memory);
  EXPECT_EQ(*t("shared").pending_data_requests.get(ClientId("c1")), "b");
  EXPECT_EQ(worker_msgs<tw::GetData>(m, "b").size(), 1u);
  EXPECT_EQ(state().view().total_nthreads(), 4u);
  EXPECT_EQ(state().view().shared()->worker_count.load(), 1u);
  // Removing it again records the event and returns nothing.
  const auto removed = count_events(state(), 9);
  EXPECT_TRUE(TableSetup::remove_worker(state(), WorkerAddress("a")).empty());
  EXPECT_EQ(count_events(state(), 9), removed + 1);
}

TEST_F(CompletionTest, RemovedWorkerWithRunningTasksAndPendingInputs) {
  add_worker("a", 4);
  add_worker("b", 4);
  submit({on(spec("p"), "a"), on(spec("q"), "b")}, keys({"p", "q"}));
  finish("a", "p", 10);
  submit({on(spec("use", {"p", "q"}), "b")}, keys({"use"}));
  // q still runs on b; "use" waits. Remove b: q and use are re-planned.
  auto m = close_worker("b");
  EXPECT_EQ(st("q"), S::Waiting);
  EXPECT_TRUE(t("p").deliver_to.empty());
  EXPECT_TRUE(state().view().pending_transfers().empty());
}

TEST_F(CompletionTest, ScatteredDataLostWithItsWorkerErrs) {
  add_worker("a", 4);
  std::vector<ScatterDataSpec> data(1);
  data[0].key = TaskKey("sc");
  data[0].nbytes = 9;
  auto m = scatter_data(std::move(data));
  EXPECT_EQ(worker_msgs<tw::ReceiveData>(m, "a").size(), 1u);
  EXPECT_EQ(st("sc"), S::Processing);
  m = received(keys({"sc"}), "client:c1", "a");
  EXPECT_EQ(st("sc"), S::Memory);
  EXPECT_EQ(client_msgs<tc::KeyInMemory>(m, "c1").size(), 1u);
  m = close_worker("a");
  EXPECT_EQ(st("sc"), S::Erred);
  auto erred = client_msgs<tc::TaskErred>(m, "c1");
  ASSERT_EQ(erred.size(), 1u);
  EXPECT_EQ(std::string(erred[0]->exception.begin(), erred[0]->exception.end()),
            "Scattered data sc was lost after worker receipt");
}

// A task whose workers keep dying under it: each loss re-plans it, the
// third errs it with a text naming the key and the workers, and its client
// is told. Workers closed on request count for nothing.
TEST_F(CompletionTest, ATaskThatKeepsLosingItsWorkersErrsOnTheThirdLoss) {
  namespace ts = zelkor::core::to_scheduler;
  auto lose = [&](const std::string& worker) {
    return send(ts::PeerDisconnected{SharedText(worker), "connection reset"});
  };
  add_worker("w1");
  submit({spec("killer")}, keys({"killer"}));
  MessageMaps m;
  for (const std::string next : {"w2", "w3", "w4"}) {
    const std::string running = t("killer").processing_on->str();
    add_worker(next);
    m = lose(running);
    if (next != "w4") {
      EXPECT_EQ(st("killer"), S::Processing);
      EXPECT_EQ(*t("killer").processing_on, next);
      EXPECT_TRUE(client_msgs<tc::TaskErred>(m, "c1").empty());
    }
  }
  EXPECT_EQ(st("killer"), S::Erred);
  const std::string text =
      "Task killer erred: 3 workers were lost while running it (w1, w2 and w3); it is not run again, as it may "
      "be what ends them";
  auto erred = client_msgs<tc::TaskErred>(m, "c1");
  ASSERT_EQ(erred.size(), 1u);
  EXPECT_EQ(std::string(erred[0]->exception.begin(), erred[0]->exception.end()), text);
  const ServerFacts facts = take_server_facts(state());
  ASSERT_EQ(facts.stderr_lines.size(), 3u);
  EXPECT_EQ(facts.stderr_lines[0],
            "ZELKOR_WORKER_LOST Worker w1 disconnected unexpectedly while processing 1 tasks: connection reset\n");

  // Closing on request, then the connection's end, is no loss.
  submit({spec("calm")}, keys({"calm"}));
  for (const std::string next : {"w5", "w6", "w7"}) {
    const WorkerAddress running = *t("calm").processing_on;
    add_worker(next);
    m = send(ts::CloseWorker{running, "scale down"});
    EXPECT_EQ(worker_msgs<tw::Close>(m, running.view()).size(), 1u);
    lose(running.str());
  }
  EXPECT_EQ(st("calm"), S::Processing);
  EXPECT_TRUE(take_server_facts(state()).stderr_lines.empty());
  EXPECT_TRUE(state().view().closing_workers().empty());
}

// Scattered data for a key that a submitted task names but nobody had yet:
// the waiting task gets it as its input and runs.
TEST_F(CompletionTest, ScatterOfAKeyATaskWaitsForFeedsTheTask) {
  add_worker("a", 4);
  submit({spec("use", {"sc"})}, keys({"use"}));
  ASSERT_EQ(st("use"), S::Waiting);
  std::vector<ScatterDataSpec> data(1);
  data[0].key = TaskKey("sc");
  data[0].nbytes = 9;
  scatter_data(std::move(data));
  EXPECT_TRUE(state().view().missing_dependents().empty());
  EXPECT_TRUE(t("sc").dependents.contains(&t("use")));
  auto m = received(keys({"sc"}), "client:c1", "a");
  EXPECT_EQ(st("sc"), S::Memory);
  EXPECT_EQ(computed(m, "a"), std::vector<std::string>{"use"});
}

TEST_F(CompletionTest, ScatterRefusals) {
  struct Case {
    std::vector<std::string> keys;
    std::optional<std::vector<WorkerAddress>> workers;
    std::string reason;
  };
  add_worker("w1");
  submit({spec("exists")}, {});
  for (const Case& c : std::vector<Case>{
           {{"d", "d"}, std::nullopt, "Cannot scatter duplicate keys: [\"d\"]"},
           {{"exists", "n"}, std::nullopt, "Cannot scatter to existing keys: [\"exists\"]"},
           {{"n"}, std::vector<WorkerAddress>{WorkerAddress("zz")}, "Unknown scatter workers: [\"zz\"]"},
           {{"n"}, std::vector<WorkerAddress>{}, "No workers available for scatter"}}) {
    std::vector<ScatterDataSpec> data;
    for (const auto& k : c.keys) data.push_back(ScatterDataSpec{TaskKey(k), {}, 1});
    auto m = scatter_data(std::move(data), "c9", c.workers);
    auto erred = client_msgs<tc::TaskErred>(m, "c9");
    ASSERT_EQ(erred.size(), c.keys.size()) << c.reason;
    EXPECT_EQ(std::string(erred[0]->exception.begin(), erred[0]->exception.end()), c.reason);
    EXPECT_TRUE(m.worker_messages.empty());
  }
  check();
}

TEST_F(CompletionTest, ReregistrationRemovesTheOldIncarnationFirst) {
  add_worker("a", 1);
  add_worker("b", 1);
  submit({on(spec("x"), "a")}, keys({"x"}));
  finish("a", "x", 10);
  auto m = add_worker("a", 2);
  // The old replica is gone with the old incarnation; x is recomputed on it.
  EXPECT_EQ(computed(m, "a"), std::vector<std::string>{"x"});
  EXPECT_EQ(w("a").nthreads, 2u);
  EXPECT_EQ(state().view().total_nthreads(), 3u);
  EXPECT_EQ(state().view().shared()->worker_count.load(), 2u);
}

TEST_F(CompletionTest, DataReceivedByUnregisteredWorkerIsNotRecorded) {
  add_worker("a", 1);
  submit({spec("x")}, keys({"x"}));
  finish("a", "x", 10);
  auto m = received(keys({"x", "unknown"}), "a", "ghost");
  EXPECT_FALSE(t("x").who_has.contains(WorkerAddress("ghost")));
  auto fk = worker_msgs<tw::FreeKeys>(m, "ghost");
  ASSERT_EQ(fk.size(), 1u);
  EXPECT_EQ(fk[0]->keys, keys({"unknown"}));
}

TEST_F(CompletionTest, RestartsCompleteWhenTheLastWorkerConfirms) {
  tables_for_setup(state()).pending_restarts.push_back(PendingRestart{ClientId("c1"), {WorkerAddress("w1"), WorkerAddress("w2")}, 7});
  EXPECT_TRUE(TableSetup::complete_restarts_no_longer_waiting_on(state(), WorkerAddress("w1")).empty());
  auto out = TableSetup::complete_restarts_no_longer_waiting_on(state(), WorkerAddress("w2"));
  ASSERT_EQ(out.count(ClientId("c1")), 1u);
  EXPECT_EQ(std::get<tc::RestartComplete>(out[ClientId("c1")][0]).request_id, 7u);
  EXPECT_TRUE(state().view().pending_restarts().empty());
}

}  // namespace
