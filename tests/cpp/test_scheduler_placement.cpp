// Worker choice: root-ish gating and queue, pulling, restrictions,
// speculative placement of dependents, and the faults mended there.

#include "scheduler_fixture.hpp"
#include "core/scheduler/table_setup.hpp"

using namespace zelkor::core;
using namespace zelkor::core::scheduler;
using namespace zelkor::core::scheduler::testing;
namespace tw = zelkor::core::to_worker;
namespace tc = zelkor::core::to_client;

namespace {

class PlacementTest : public SchedulerTest {
 protected:
  std::vector<TaskSpec> roots(const std::string& prefix, int n) {
    std::vector<TaskSpec> out;
    for (int i = 0; i < n; ++i) out.push_back(spec(prefix + "-" + std::to_string(i), {}, {0, i}));
    return out;
  }
  std::vector<TaskKey> names(const std::string& prefix, int n) {
    std::vector<TaskKey> out;
    for (int i = 0; i < n; ++i) out.emplace_back(prefix + "-" + std::to_string(i));
    return out;
  }
};

TEST_F(PlacementTest, RootishTasksQueueAndArePulledAsSlotsFree) {
  add_worker("w", 1);
  auto m = submit(roots("load", 10), names("load", 10));
  // No memory limit anywhere: min(m, 2) x 1 thread = 2 root-ish slots.
  EXPECT_EQ(computed(m, "w"), (std::vector<std::string>{"load-0", "load-1"}));
  EXPECT_EQ(state().view().queued().size(), 8u);
  EXPECT_EQ(st("load-5"), S::Queued);
  m = finish("w", "load-0");
  // One slot frees: the next in priority order is pulled and pinned here.
  EXPECT_EQ(computed(m, "w"), std::vector<std::string>{"load-2"});
  EXPECT_EQ(state().view().queued().size(), 7u);
  // A failure frees its slot as much as a value does.
  m = task_erred("load-1", "w", "boom", "Traceback\nValueError: boom");
  EXPECT_EQ(st("load-1"), S::Erred);
  EXPECT_EQ(computed(m, "w"), std::vector<std::string>{"load-3"});
  EXPECT_EQ(state().view().queued().size(), 6u);
  // A new worker pulls queued work at registration.
  m = add_worker("v", 2);
  EXPECT_EQ(computed(m, "v").size(), 2u);
  EXPECT_EQ(state().view().queued().size(), 4u);
}

TEST_F(PlacementTest, AReleasedRunsSlotOpensTheGateWhenTheWorkerAnswersTheCancel) {
  add_worker("w", 1);
  submit({spec("run-0", {}, {0, 5}), spec("run-1", {}, {0, 6})}, keys({"run-0", "run-1"}));
  ASSERT_EQ(st("run-0"), S::Processing);
  ASSERT_EQ(st("run-1"), S::Processing);
  // Two root-ish tasks that wait to be placed, in one pass around a change
  // that frees one of the worker's two root-ish slots.
  submit({spec("x-0", {}, {0, 1}), spec("x-1", {}, {0, 9})}, {});
  TableSetup::set_task_state(state(), TaskKey("x-0"), S::Waiting);
  TableSetup::set_task_state(state(), TaskKey("x-1"), S::Waiting);
  Recommendations recs;
  recs[TaskKey("x-1")] = S::Processing;
  recs[TaskKey("run-0")] = S::Released;
  recs[TaskKey("x-0")] = S::Processing;
  MessageMaps m = TableSetup::transitions(state(), std::move(recs));
  // The released run may still hold its thread: the slot is free once the
  // worker answers the cancel.
  EXPECT_TRUE(computed(m, "w").empty());
  m = cancel_done(keys({"run-0"}), "w");
  EXPECT_EQ(st("x-0"), S::Processing);
  EXPECT_EQ(st("x-1"), S::Queued);
  EXPECT_EQ(computed(m, "w"), std::vector<std::string>{"x-0"});
}

TEST_F(PlacementTest, PausedIdleWorkersStillGetOneTaskEach) {
  add_worker("w", 1, 1000);
  WorkerMetrics metrics;
  metrics.paused = true;
  metrics.memory_bytes = 10'000;  // far above the gate: no root-ish slot
  setup_w("w").update_heartbeat(metrics, 0);
  // The gate queues all three; offering queued work with every worker
  // paused and idle still hands this worker one.
  auto m = submit(roots("x", 3), names("x", 3));
  EXPECT_EQ(computed(m, "w"), std::vector<std::string>{"x-0"});
  EXPECT_EQ(state().view().queued().size(), 2u);
  Recommendations recs;
  TableSetup::maybe_release_queued(state(), recs);
  EXPECT_TRUE(recs.empty());
}

TEST_F(PlacementTest, ZeroThreadWorkerNeverReceivesTasks) {
  add_worker("z", 0);
  auto m = submit(roots("x", 3), names("x", 3));
  EXPECT_TRUE(computed(m, "z").empty());
  Recommendations recs;
  TableSetup::pull_for_worker(state(), WorkerAddress("z"), true, recs);
  EXPECT_TRUE(recs.empty());
  submit({spec("y", {"x-0"})}, keys({"y"}));
  m = add_worker("w", 1);
  EXPECT_FALSE(computed(m, "w").empty());
  EXPECT_TRUE(w("z").processing.empty());
}

TEST_F(PlacementTest, EqualHeadsTakeTheEarlierPrefixAndFullPrefixesStayQueued) {
  add_worker("w", 1);
  submit(roots("a", 4), names("a", 4));
  submit(roots("b", 4), names("b", 4));
  EXPECT_EQ(state().view().prefix_queues().size(), 2u);
  EXPECT_GE(state().view().queued().size(), 5u);
  std::size_t before = state().view().queued().size();
  Recommendations recs;
  TableSetup::pull_for_worker(state(), WorkerAddress("w"), false, recs);
  // The worker is full (2 running, cap 2): nothing is taken, nothing lost.
  EXPECT_TRUE(recs.empty());
  EXPECT_EQ(state().view().queued().size(), before);
  check();
}

TEST_F(PlacementTest, RestrictionsAndPins) {
  add_worker("a", 4);
  add_worker("b", 4);
  auto r = spec("r", {"base"});
  r.worker_restrictions = std::vector<WorkerAddress>{WorkerAddress("b")};
  auto gone = spec("g", {"base"});
  gone.worker_restrictions = std::vector<WorkerAddress>{WorkerAddress("nowhere")};
  auto base = spec("base");
  base.worker_restrictions = std::vector<WorkerAddress>{WorkerAddress("a")};
  submit({base, r, gone}, keys({"r", "g"}));
  auto m = finish("a", "base", 50);
  EXPECT_EQ(computed(m, "b"), std::vector<std::string>{"r"});
  EXPECT_EQ(sends(m, "a"), (std::vector<std::pair<std::string, std::string>>{{"base", "b"}}));
  // No restricted worker exists: the task stays Waiting, nothing is sent.
  EXPECT_EQ(st("g"), S::Waiting);
  // A pin naming a worker outside the restrictions is consumed but ignored.
  task_for_setup(state(), TaskKey("g"))->pinned_to = WorkerAddress("a");
  Recommendations recs;
  recs[TaskKey("g")] = S::Processing;
  TableSetup::transitions(state(), std::move(recs));
  check();
  EXPECT_EQ(st("g"), S::Waiting);
  EXPECT_FALSE(state().view().task(TaskKey("g"))->pinned_to.has_value());
}

TEST_F(PlacementTest, PreemptiveGetDataForDesiredResults) {
  add_worker("w");
  submit({spec("k", {"dep"}), spec("dep")}, keys({"k"}));
  auto m = desire_keys(keys({"k"}), "c1");
  EXPECT_TRUE(m.empty());
  m = finish("w", "dep");
  auto gd = worker_msgs<tw::GetData>(m, "w");
  ASSERT_EQ(gd.size(), 1u);
  EXPECT_EQ(gd[0]->for_client, "c1");
  EXPECT_EQ(*t("k").pending_data_requests.get(ClientId("c1")), "w");
  // The result relayed to the client clears the request.
  m = finish("w", "k");
  EXPECT_TRUE(worker_msgs<tw::GetData>(m, "w").empty());
  m = send(to_scheduler::DataForClient{TaskKey("k"), SerializedValue{}, ClientId("c1")});
  EXPECT_EQ(client_msgs<tc::TaskResult>(m, "c1").size(), 1u);
  EXPECT_TRUE(t("k").pending_data_requests.empty());
  // A forgotten key is still relayed.
  m = send(to_scheduler::DataForClient{TaskKey("gone"), SerializedValue{}, ClientId("c1")});
  EXPECT_EQ(client_msgs<tc::TaskResult>(m, "c1").size(), 1u);
}

TEST_F(PlacementTest, ChainOfSmallResultsStaysOnTheWorkerHoldingEachInput) {
  // A small input's transfer time rounds to 0 us, so every idle worker costs
  // the same as its holder; the holder must still win, at every position of
  // the rotating sample, instead of an idle worker that must fetch it first.
  for (const std::int64_t nbytes : {std::int64_t{0}, std::int64_t{28}, std::int64_t{4096}}) {
    s_.reset();
    for (const char* a : {"a", "b", "c", "d", "e"}) add_worker(a, 1);
    std::vector<TaskSpec> specs{spec("c-0")};
    for (int i = 1; i < 12; ++i) specs.push_back(spec("c-" + std::to_string(i), {"c-" + std::to_string(i - 1)}));
    auto m = submit(specs, keys({"c-11"}));
    const std::string on = t("c-0").processing_on->str();
    for (int i = 0; i < 11; ++i) {
      m = finish(on, "c-" + std::to_string(i), nbytes);
      const std::string next = "c-" + std::to_string(i + 1);
      ASSERT_EQ(st(next), S::Processing) << nbytes << " bytes, step " << i;
      EXPECT_EQ(t(next).processing_on->str(), on) << nbytes << " bytes, step " << i;
      EXPECT_TRUE(sends(m, on).empty()) << nbytes << " bytes, step " << i;
    }
  }
}

TEST_F(PlacementTest, SpeculationPlacesTheChainOnOneWorker) {
  settings_.speculate_depth = 8;
  add_worker("w", 1);
  auto m = submit({spec("s0"), spec("s1", {"s0"}), spec("s2", {"s1"}), spec("s3", {"s2"})}, keys({"s3"}));
  const std::string on = t("s0").processing_on->str();
  // The whole chain is sent ahead to the worker computing its head.
  EXPECT_EQ(computed(m, on), (std::vector<std::string>{"s0", "s1", "s2", "s3"}));
  EXPECT_EQ(w(on).processing_unrunnable, 3u);
  EXPECT_EQ(t("s1").waiting_on.size(), 1u);
  m = finish(on, "s0");
  EXPECT_EQ(w(on).processing_unrunnable, 2u);
  EXPECT_TRUE(computed(m, on).empty());
  finish(on, "s1");
  finish(on, "s2");
  m = finish(on, "s3");
  EXPECT_EQ(client_msgs<tc::KeyInMemory>(m, "c1").size(), 1u);
}

TEST_F(PlacementTest, SpeculationLimits) {
  struct Case {
    std::uint64_t depth;
    int dependents;
    bool follows;
  };
  for (const Case& c : std::vector<Case>{{0, 1, false}, {8, 4, true}, {8, 5, false}}) {
    s_.reset();
    settings_.speculate_depth = c.depth;
    add_worker("w", 1);
    std::vector<TaskSpec> specs{spec("h")};
    std::vector<TaskKey> wanted;
    for (int i = 0; i < c.dependents; ++i) {
      specs.push_back(spec("d-" + std::to_string(i), {"h"}, {0, i}));
      wanted.emplace_back("d-" + std::to_string(i));
    }
    auto m = submit(specs, wanted);
    const auto sent = computed(m, "w");
    // At most one dependent per level, the one with the lowest priority.
    if (c.follows) {
      EXPECT_EQ(sent, (std::vector<std::string>{"h", "d-0"})) << c.depth << "/" << c.dependents;
    } else {
      EXPECT_EQ(sent, std::vector<std::string>{"h"}) << c.depth << "/" << c.dependents;
    }
  }
}

TEST_F(PlacementTest, SpeculationStopsWhileAnotherWorkerHasAFreeThread) {
  settings_.speculate_depth = 8;
  add_worker("w", 1);
  add_worker("v", 1);
  auto m = submit({spec("h"), spec("d", {"h"})}, keys({"d"}));
  const std::string on = t("h").processing_on->str();
  EXPECT_EQ(computed(m, on), std::vector<std::string>{"h"});
  EXPECT_EQ(st("d"), S::Waiting);
}

TEST_F(PlacementTest, SpeculationSkipsDependentsWithRemoteInputs) {
  settings_.speculate_depth = 8;
  add_worker("w", 4);
  add_worker("v", 1);
  auto other = spec("other");
  other.worker_restrictions = std::vector<WorkerAddress>{WorkerAddress("v")};
  auto head = spec("head");
  head.worker_restrictions = std::vector<WorkerAddress>{WorkerAddress("w")};
  submit({other}, keys({"other"}));
  finish("v", "other");
  auto m = submit({head, spec("join", {"head", "other"})}, keys({"join"}));
  EXPECT_EQ(computed(m, "w"), std::vector<std::string>{"head"});
  EXPECT_EQ(st("join"), S::Waiting);
}

TEST_F(PlacementTest, SpeculativeReleaseOfSharedReplicaRedirects) {
  add_worker("a", 4);
  add_worker("b", 4);
  auto v = spec("v");
  v.worker_restrictions = std::vector<WorkerAddress>{WorkerAddress("a")};
  submit({v}, keys({"v"}));
  finish("a", "v", 10);
  replicate("v", "a", "b");
  desire_keys(keys({"v"}), "c1");
  const std::string asked = t("v").pending_data_requests.get(ClientId("c1"))->str();
  const std::string other = asked == "a" ? "b" : "a";
  Recommendations recs;
  MessageMaps m;
  TableSetup::process_speculative_release(state(), TaskKey("v"), WorkerAddress(asked), recs, m.client_messages,
                                          m.worker_messages);
  check();
  EXPECT_EQ(t("v").who_has.size(), 1u);
  EXPECT_EQ(*t("v").pending_data_requests.get(ClientId("c1")), other);
  EXPECT_EQ(worker_msgs<tw::GetData>(m, other).size(), 1u);
  EXPECT_EQ(count_events(state(), 10), 1u);
}

// ---- faults mended

TEST_F(PlacementTest, DependencyNamedBeforeItExistsIsLinkedWhenCreated) {
  add_worker("w");
  submit({spec("late-user", {"early"})}, keys({"late-user"}));
  EXPECT_EQ(st("late-user"), S::Waiting);
  auto m = submit({spec("early")}, {}, "c2");
  // Created later, "early" learns its dependent and is computed for it.
  EXPECT_TRUE(t("early").dependents.contains(&t("late-user")));
  EXPECT_EQ(computed(m, "w"), std::vector<std::string>{"early"});
  m = finish("w", "early");
  EXPECT_EQ(computed(m, "w"), std::vector<std::string>{"late-user"});
}

// A key named before it exists stands as a placeholder while anything names
// it, and goes with the last task naming it.
TEST_F(PlacementTest, MissingDependencyPlaceholderLastsWhileNamed) {
  add_worker("w");
  submit({spec("a-user", {"early"}), spec("b-user", {"early"})}, keys({"a-user", "b-user"}));
  ASSERT_EQ(state().view().missing_dependents().size(), 1u);
  EXPECT_FALSE(exists("early"));
  // One user gone: the other still names the key.
  release_keys(keys({"a-user"}), "c1");
  EXPECT_FALSE(exists("a-user"));
  ASSERT_EQ(state().view().missing_dependents().size(), 1u);
  // The key arrives: the remaining user is its only dependent, and waits on it.
  auto m = submit({spec("early")}, {}, "c2");
  EXPECT_TRUE(state().view().missing_dependents().empty());
  EXPECT_EQ(t("early").dependents.size(), 1u);
  EXPECT_TRUE(t("early").waiters.contains(&t("b-user")));
  EXPECT_EQ(computed(m, "w"), std::vector<std::string>{"early"});
  // Nobody names a second missing key once its only user is released.
  submit({spec("c-user", {"never"})}, keys({"c-user"}));
  ASSERT_EQ(state().view().missing_dependents().size(), 1u);
  release_keys(keys({"c-user"}), "c1");
  EXPECT_TRUE(state().view().missing_dependents().empty());
  submit({spec("never")}, keys({"never"}), "c2");
  EXPECT_TRUE(t("never").dependents.empty());
}

TEST_F(PlacementTest, ReingestingALiveTaskKeepsItsLinks) {
  add_worker("w");
  submit({spec("p"), spec("q", {"p"})}, keys({"q"}));
  ASSERT_EQ(st("q"), S::Waiting);
  auto again = spec("q", {"other"}, {0, 7});
  submit({again}, keys({"q"}));
  EXPECT_EQ(dependency_keys(t("q")), keys({"p"}));
  EXPECT_EQ(t("q").priority->second, 7);
  EXPECT_FALSE(exists("other") && t("other").dependents.contains(&t("q")));
}

// A key submitted twice in one graph takes the links of its last entry only,
// each input once.
TEST_F(PlacementTest, KeySubmittedTwiceInOneGraphTakesTheLastLinks) {
  add_worker("w");
  submit({spec("a"), spec("b"), spec("x", {"a"}), spec("x", {"b"}), spec("y", {"a"}), spec("y", {"a"}),
          spec("z", {"a"}), spec("z")},
         keys({"x", "y", "z"}));
  EXPECT_EQ(dependency_keys(t("x")), keys({"b"}));
  EXPECT_EQ(dependency_keys(t("y")), keys({"a"}));
  EXPECT_TRUE(t("z").dependencies.empty());
  EXPECT_EQ(t("a").dependents.size(), 1u);
  finish("w", "a");
  finish("w", "b");
  finish("w", "x");
  finish("w", "y");
  finish("w", "z");
  release_keys(keys({"x", "y", "z"}), "c1");
  EXPECT_TRUE(state().view().tasks().empty());
}

TEST_F(PlacementTest, SelfDependencyIsRefused) {
  add_worker("w");
  auto m = submit({spec("loop", {"loop"})}, keys({"loop"}));
  EXPECT_EQ(st("loop"), S::Erred);
  EXPECT_EQ(client_msgs<tc::TaskErred>(m, "c1").size(), 1u);
}

// A released task resubmitted as depending on itself is refused, and lets go
// of the inputs it named before: no link to it is left behind.
TEST_F(PlacementTest, ReleasedTaskResubmittedAsItsOwnInputLetsGoOfItsInputs) {
  submit({spec("p"), spec("q", {"p"}), spec("r", {"q"})}, {});
  ASSERT_EQ(st("q"), S::Released);
  ASSERT_EQ(t("p").dependents.size(), 1u);
  submit({spec("q", {"q"})}, {});
  EXPECT_TRUE(t("q").dependencies.empty());
  EXPECT_TRUE(t("p").dependents.empty());
}

TEST_F(PlacementTest, ForgettingALongChainDoesNotRecurse) {
  // 200k links: a recursive forget would need one stack frame per link.
  std::vector<TaskSpec> specs;
  const int n = 200000;
  specs.push_back(spec("c-0"));
  for (int i = 1; i < n; ++i) specs.push_back(spec("c-" + std::to_string(i), {"c-" + std::to_string(i - 1)}));
  submit(std::move(specs), {});
  ASSERT_EQ(state().view().tasks().size(), static_cast<std::size_t>(n));
  Recommendations recs;
  WorkerMessages wm;
  TableSetup::forget_task(state(), setup_t("c-" + std::to_string(n - 1)), recs, wm);
  EXPECT_TRUE(state().view().tasks().empty());
}

TEST_F(PlacementTest, ErrorsPropagateToDependentsAndClientsOnce) {
  add_worker("w");
  submit({spec("e"), spec("f", {"e"}), spec("g", {"f"})}, keys({"e", "g"}));
  desire_keys(keys({"e"}), "c1");
  auto m = task_erred("e", "w", "exc", "tb");
  EXPECT_EQ(st("f"), S::Erred);
  EXPECT_EQ(st("g"), S::Erred);
  auto erred = client_msgs<tc::TaskErred>(m, "c1");
  ASSERT_EQ(erred.size(), 2u);  // e once (wanted and desired), g once
  EXPECT_EQ(count_events(state(), 7), 2u);
  EXPECT_EQ(std::string(t("g").exception->view()), "exc");
  // A late or misdirected error report is ignored.
  EXPECT_TRUE(task_erred("e", "w", "again", "tb").empty());
}

}  // namespace
