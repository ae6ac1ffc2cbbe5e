// Transition engine, handlers, graph ingestion and worker choice, driven
// through the state's own operations and validated after every step.

#include <map>
#include <set>

#include "scheduler_fixture.hpp"
#include "core/scheduler/table_setup.hpp"

using namespace zelkor::core;
using namespace zelkor::core::scheduler;
using namespace zelkor::core::scheduler::testing;
namespace tw = zelkor::core::to_worker;
namespace tc = zelkor::core::to_client;

namespace {

class TransitionTest : public SchedulerTest {
 protected:
  // Runs the recommendations; the keys of the state changes made, in order.
  std::vector<std::string> transition_order(Recommendations recs) {
    const std::size_t before = state().view().events().size();
    TableSetup::transitions(state(), std::move(recs));
    std::vector<std::string> order;
    for (std::size_t i = before; i < state().view().events().size(); ++i)
      if (auto* tr = std::get_if<ev::Transition>(&state().view().events().events()[i].kind)) order.push_back(tr->key.str());
    return order;
  }
};

TEST_F(TransitionTest, ChainRunsToCompletionAndReleasesInputs) {
  add_worker("w");
  auto m = submit({spec("a"), spec("b", {"a"}), spec("c", {"a", "b"})}, keys({"c"}));
  EXPECT_TRUE(t("c").who_wants.contains(ClientId("c1")));
  EXPECT_EQ(computed(m, "w"), std::vector<std::string>{"a"});
  EXPECT_EQ(st("b"), S::Waiting);
  EXPECT_EQ(st("c"), S::Waiting);
  m = finish("w", "a");
  EXPECT_EQ(computed(m, "w"), std::vector<std::string>{"b"});
  m = finish("w", "b");
  ASSERT_EQ(computed(m, "w"), std::vector<std::string>{"c"});
  // c is the last task needing a and b: the worker may drop both after it.
  auto ct = worker_msgs<tw::ComputeTask>(m, "w");
  EXPECT_EQ(ct[0]->release_on_complete.size(), 2u);
  m = finish("w", "c", 100, {"a", "b"});
  EXPECT_EQ(client_msgs<tc::KeyInMemory>(m, "c1").size(), 1u);
  // The worker dropped a and b; they stay as released records while c,
  // their dependent, is kept.
  EXPECT_EQ(st("a"), S::Released);
  EXPECT_EQ(st("b"), S::Released);
  EXPECT_TRUE(sends(m, "w").empty());
  EXPECT_TRUE(worker_msgs<tw::FreeKeys>(m, "w").empty());
  EXPECT_EQ(st("c"), S::Memory);
  EXPECT_EQ(w("w").has_what.size(), 1u);
  // Releasing the result frees it on the worker and forgets it.
  m = release_keys(keys({"c"}), "c1");
  EXPECT_EQ(worker_msgs<tw::FreeKeys>(m, "w").size(), 1u);
  EXPECT_TRUE(state().view().tasks().empty());
  EXPECT_EQ(state().view().shared()->task_count.load(), 0u);
  EXPECT_EQ(state().view().prefixes()[state().view().prefix_index().at(SharedText("a"))]
                .state_counts[static_cast<std::size_t>(S::Forgotten)],
            1u);
}

TEST_F(TransitionTest, IngestionDetails) {
  add_worker("w", 4);
  submit({spec("x"), spec("y", {"x", "x", "x"})}, keys({"y"}));
  EXPECT_EQ(t("y").dependencies.size(), 1u);
  // 19 dependents leave x narrow, the 20th makes it wide.
  std::vector<TaskSpec> more;
  for (int i = 0; i < 18; ++i) more.push_back(spec("z-" + std::to_string(i), {"x"}));
  submit(more, {});
  EXPECT_EQ(t("x").dependents.size(), 19u);
  EXPECT_FALSE(t("x").wide);
  submit({spec("z-last", {"x"})}, {});
  EXPECT_TRUE(t("x").wide);
  // Tuple keys fall into a group named after their first element.
  submit({spec("('load-x', 3)")}, {});
  ASSERT_NE(t("('load-x', 3)").group, kNoGroup);
  EXPECT_EQ(state().view().groups()[t("('load-x', 3)").group].name, "load-x");
  EXPECT_EQ(t("x").group, kNoGroup);
}

// A wide task's dependents outgrow the small link set; they leave it one by
// one as each is released, and the task goes with the last.
TEST_F(TransitionTest, WideTaskLosesItsDependentsOneByOne) {
  add_worker("w", 64);
  std::vector<TaskSpec> specs{spec("x")};
  std::vector<TaskKey> users;
  for (int i = 0; i < 40; ++i) {
    specs.push_back(spec("d-" + std::to_string(i), {"x"}));
    users.emplace_back("d-" + std::to_string(i));
  }
  submit(std::move(specs), users);
  finish("w", "x");
  for (const TaskKey& u : users) finish("w", u.str());
  ASSERT_EQ(t("x").dependents.size(), 40u);
  for (std::size_t i = 0; i < users.size(); ++i) {
    release_keys({users[i]}, "c1");
    if (i + 1 < users.size()) {
      EXPECT_EQ(t("x").dependents.size(), users.size() - i - 1);
    }
  }
  EXPECT_TRUE(state().view().tasks().empty());
}

// Each group learns the groups its tasks depend on from the links made at
// ingestion: within one graph, across graphs (inputs held from an earlier
// one), through a key submitted after its dependents, and for a named group.
TEST_F(TransitionTest, GroupsRecordTheGroupsTheirTasksDependOn) {
  auto deps = [&](std::string name) {
    const auto& view = state().view();
    return view.groups()[view.group_index().at(SharedText(name))].dependency_names;
  };
  using Names = std::vector<std::string>;
  submit({spec("('x', 0)"), spec("('x', 1)"), spec("('y', 0)", {"('x', 0)", "('x', 1)"}),
          spec("('z', 0)", {"('y', 0)", "('x', 1)", "('z', 1)"}), spec("('z', 1)")},
         keys({"('z', 0)"}));
  EXPECT_EQ(deps("x"), Names{});
  EXPECT_EQ(deps("y"), Names{"x"});
  EXPECT_EQ(deps("z"), (Names{"y", "x"}));
  submit({spec("('w', 0)", {"('z', 0)", "('y', 0)"})}, keys({"('w', 0)"}));
  EXPECT_EQ(deps("w"), (Names{"z", "y"}));
  submit({spec("('p', 0)", {"('q', 0)"})}, keys({"('p', 0)"}));
  EXPECT_EQ(deps("p"), Names{});
  submit({spec("('q', 0)")}, {});
  EXPECT_EQ(deps("p"), Names{"q"});
  submit_group({spec("named-1", {"('x', 0)", "plain"}), spec("plain")}, keys({"named-1"}), "named");
  EXPECT_EQ(deps("named"), Names{"x"});
}

TEST_F(TransitionTest, GroupMetadataSizeLimit) {
  for (std::size_t n : {16384u, 16385u}) {
    std::string name = "g" + std::to_string(n);
    submit_group({spec("k" + std::to_string(n))}, {}, name, std::string(n, 'm'), "c");
    const auto& g = state().view().groups()[state().view().group_index().at(SharedText(name))];
    EXPECT_EQ(g.group_metadata.has_value(), n == 16384);
  }
  check();
}

TEST_F(TransitionTest, FinishedKeysAnsweredAfterTransitions) {
  add_worker("w");
  submit({spec("m")}, keys({"m"}));
  finish("w", "m");
  auto m = submit({spec("m"), spec("n")}, keys({"m", "n"}), "c2");
  ASSERT_EQ(m.client_messages.count(ClientId("c2")), 1u);
  EXPECT_EQ(client_msgs<tc::KeyInMemory>(m, "c2").size(), 1u);
  // Erred keys are answered with the stored exception.
  task_erred("n", "w", "boom", "Traceback\nValueError: bad\n");
  m = submit({}, keys({"n"}), "c3");
  auto erred = client_msgs<tc::TaskErred>(m, "c3");
  ASSERT_EQ(erred.size(), 1u);
  EXPECT_EQ(std::string(erred[0]->exception.begin(), erred[0]->exception.end()), "boom");
}

// A long release sizes each holder's list before the changes: every holder
// still gets one FreeKeys per value it held, in release order, and no list
// is left behind empty.
TEST_F(TransitionTest, LongReleaseFreesEachValueOnItsHolders) {
  add_worker("w1");
  add_worker("w2");
  std::vector<TaskSpec> specs;
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    names.push_back("v-" + std::to_string(i));
    specs.push_back(spec(names.back()));
  }
  std::vector<TaskKey> wanted(names.begin(), names.end());
  submit(specs, wanted);
  std::map<std::string, std::vector<std::string>> held;
  for (bool any = true; any;) {
    any = false;
    for (const char* wn : {"w1", "w2"}) {
      std::vector<std::string> running;
      for (const TaskKey& k : w(wn).processing) running.push_back(k.str());
      for (const auto& k : running) {
        any = true;
        finish(wn, k);
        held[wn].push_back(k);
      }
    }
  }
  for (const auto& n : names) ASSERT_EQ(st(n), S::Memory) << n;
  auto m = release_keys(wanted, "c1");
  for (const auto& [peer, list] : m.worker_messages) EXPECT_FALSE(list.empty()) << peer.view();
  std::size_t freed = 0;
  for (const char* wn : {"w1", "w2"}) {
    std::set<std::string> got;
    for (const auto* f : worker_msgs<tw::FreeKeys>(m, wn)) {
      ASSERT_EQ(f->keys.size(), 1u);
      got.insert(f->keys.front().str());
    }
    EXPECT_EQ(got, std::set<std::string>(held[wn].begin(), held[wn].end())) << wn;
    freed += got.size();
  }
  EXPECT_EQ(freed, names.size());
  for (const auto& n : names) EXPECT_FALSE(exists(n)) << n;
  check();
}

TEST_F(TransitionTest, ReleasingAReleasedKeyForgetsIt) {
  submit({spec("r")}, keys({"r"}));  // no worker: stays Waiting
  EXPECT_EQ(st("r"), S::Waiting);
  release_keys(keys({"r"}), "c1");
  EXPECT_FALSE(exists("r"));
}

TEST_F(TransitionTest, PassesApplyLowestPriorityFirstAndLastRecommendationWins) {
  submit({spec("p1", {}, {0, 5}), spec("p2", {}, {-1, 9})}, {});
  Recommendations recs;
  recs[TaskKey("p1")] = S::Waiting;
  recs[TaskKey("p2")] = S::Waiting;
  const std::vector<std::string> order = transition_order(std::move(recs));
  EXPECT_EQ(order, (std::vector<std::string>{"p2", "p1"}));
  // Processing then Released before the pass: only Released applies.
  Recommendations again;
  again[TaskKey("p1")] = S::Processing;
  again[TaskKey("p1")] = S::Released;
  TableSetup::transitions(state(), std::move(again));
  EXPECT_FALSE(exists("p1"));
  check();
}

TEST_F(TransitionTest, EqualPrioritiesApplyInRecommendationOrderAndRecordHintsAreChecked) {
  submit({spec("e1", {}, {0, 1}), spec("e2", {}, {0, 1}), spec("e3", {}, {0, 1})}, {});
  TaskState& e1 = setup_t("e1");
  Recommendations recs;
  recs[TaskKey("e3")] = S::Waiting;
  recs.set(e1, S::Waiting);
  recs.try_set(e1, S::Erred);  // e1 already has one: ignored
  recs[TaskKey("e2")] = S::Waiting;
  const std::vector<std::string> order = transition_order(std::move(recs));
  EXPECT_EQ(order, (std::vector<std::string>{"e3", "e1", "e2"}));
  EXPECT_EQ(st("e1"), S::Waiting);
  check();
  // A recommendation made with a record that is released before the pass
  // (its memory reused for another task) goes by the key instead.
  Recommendations stale;
  stale.set(e1, S::Erred);
  release_keys(keys({"e1"}), "c1");
  ASSERT_FALSE(exists("e1"));
  submit({spec("fresh", {}, {0, 2})}, {});
  TableSetup::transitions(state(), std::move(stale));
  EXPECT_FALSE(exists("e1"));
  EXPECT_EQ(st("fresh"), S::Released);
  check();
}

TEST_F(TransitionTest, OutOfOrderPassKeepsRecommendationOrderAmongEqualPriorities) {
  submit({spec("a", {}, {0, 5}), spec("b", {}, {0, 1}), spec("c", {}, {0, 5}), spec("d", {}, {0, 1}),
          spec("e", {}, {-1, 7})},
         {});
  Recommendations recs;
  for (const char* k : {"a", "b", "c", "d", "e"}) recs[TaskKey(k)] = S::Waiting;
  EXPECT_EQ(transition_order(std::move(recs)), (std::vector<std::string>{"e", "b", "d", "a", "c"}));
  check();
}

TEST_F(TransitionTest, EngineKeepsOnlySmallStorageAfterALargeGraph) {
  // Passes of thousands of entries, in and out of priority order.
  std::vector<TaskSpec> specs;
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) {
    names.push_back("big-" + std::to_string(i));
    specs.push_back(spec(names.back(), {}, {0, 20000 - i}));
  }
  submit(std::move(specs), {});
  Recommendations recs;
  for (const std::string& n : names) recs[TaskKey(n)] = S::Waiting;
  TableSetup::transitions(state(), std::move(recs));
  EXPECT_LE(state().view().kept_engine_capacity(), 4u * 4096u);
  // Small calls reuse what was kept.
  Recommendations small = TableSetup::reused_recommendations(state());
  small[TaskKey(names.front())] = S::Released;
  TableSetup::transitions(state(), std::move(small));
  EXPECT_GT(state().view().kept_engine_capacity(), 0u);
  check();
}

TEST_F(TransitionTest, UnsupportedChangesGoThroughReleased) {
  add_worker("w");
  submit({spec("mem"), spec("q", {"nope"})}, keys({"mem", "q"}));
  finish("w", "mem");
  ASSERT_EQ(st("q"), S::Waiting);
  // Memory -> Waiting: the holder frees it, then it is computed again.
  Recommendations recs;
  recs[TaskKey("mem")] = S::Waiting;
  auto m = TableSetup::transitions(state(), std::move(recs));
  check();
  EXPECT_EQ(worker_msgs<tw::FreeKeys>(m, "w").size(), 1u);
  EXPECT_EQ(computed(m, "w"), std::vector<std::string>{"mem"});
  EXPECT_EQ(st("mem"), S::Processing);
  // Waiting -> Queued: released on the way, then refused from Released.
  Recommendations recs2;
  recs2[TaskKey("q")] = S::Queued;
  TableSetup::transitions(state(), std::move(recs2));
  check();
  EXPECT_EQ(st("q"), S::Released);
}

TEST_F(TransitionTest, SendDataBatching) {
  tuning_.senddata_max_bytes = 1048576;
  auto& s = state();
  auto sd = [](const char* k, const char* to) { return WorkerMessage(tw::SendData{{TaskKey(k)}, WorkerAddress(to)}); };
  auto add = [&](const char* k, const char* to, std::int64_t n) {
    transfers_for_setup(s).pending_transfers.emplace(TransferId{TaskKey(k), WorkerAddress(to)},
                                PendingTransfer{TaskKey(k), WorkerAddress("h"), n, 1});
  };
  add("k1", "A", 10);
  add("k2", "A", 10);
  add("k3", "A", 10);
  add("big1", "B", 600000);
  add("big2", "B", 600000);
  add("huge", "C", 5000000);
  WorkerMessages wm;
  wm[WorkerAddress("h")] = {sd("k1", "A"), sd("k2", "A"), WorkerMessage(tw::FreeKeys{{TaskKey("z")}}), sd("k3", "A"),
                            sd("big1", "B"), sd("big2", "B"), sd("huge", "C")};
  TableSetup::batch_send_data(s, wm);
  const auto& list = wm[WorkerAddress("h")];
  std::vector<std::pair<std::size_t, std::string>> shape;  // (keys, destination), "free" for FreeKeys
  for (const auto& msg : list) {
    if (auto* p = std::get_if<tw::SendData>(&msg)) {
      shape.emplace_back(p->keys.size(), p->to_worker.str());
    } else {
      shape.emplace_back(0, "free");
    }
  }
  EXPECT_EQ(shape, (std::vector<std::pair<std::size_t, std::string>>{
                       {2, "A"}, {0, "free"}, {1, "A"}, {1, "B"}, {1, "B"}, {1, "C"}}));
}

// Messages a list held before the engine's call are not merged with the
// orders the call adds.
TEST_F(TransitionTest, SendDataBatchingStartsAfterEarlierMessages) {
  auto& s = state();
  WorkerMessages wm;
  for (const char* k : {"a", "b", "c"}) wm[WorkerAddress("h")].emplace_back(tw::SendData{{TaskKey(k)}, WorkerAddress("D")});
  wm[WorkerAddress("g")].emplace_back(tw::SendData{{TaskKey("x")}, WorkerAddress("D")});
  wm[WorkerAddress("g")].emplace_back(tw::SendData{{TaskKey("y")}, WorkerAddress("D")});
  TableSetup::ListStarts starts;
  starts.emplace_back(WorkerAddress("h"), 1);
  TableSetup::batch_send_data(s, wm, starts);
  auto keys_of = [&](const char* holder) {
    std::vector<std::vector<std::string>> out;
    for (const auto& msg : wm[WorkerAddress(holder)]) {
      out.emplace_back();
      for (const TaskKey& k : std::get<tw::SendData>(msg).keys) out.back().push_back(k.str());
    }
    return out;
  };
  EXPECT_EQ(keys_of("h"), (std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}}));
  EXPECT_EQ(keys_of("g"), (std::vector<std::vector<std::string>>{{"x", "y"}}));
}

TEST_F(TransitionTest, SendDataBatchingKeyCap) {
  tuning_.senddata_max_keys = 2;
  auto& s = state();
  WorkerMessages wm;
  for (const char* k : {"a", "b", "c", "d", "e"})
    wm[WorkerAddress("h")].emplace_back(tw::SendData{{TaskKey(k)}, WorkerAddress("D")});
  TableSetup::batch_send_data(s, wm);
  std::vector<std::size_t> sizes;
  for (const auto& msg : wm[WorkerAddress("h")]) sizes.push_back(std::get<tw::SendData>(msg).keys.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
}

TEST_F(TransitionTest, SendDataBatchingOfLoneOrders) {
  // Orders with no neighbour to merge with: a one-key order stays as it is,
  // one over the key cap is split, one without keys is dropped.
  tuning_.senddata_max_keys = 2;
  auto& s = state();
  auto order = [](std::vector<TaskKey> ks, const char* to) {
    return WorkerMessage(tw::SendData{std::move(ks), WorkerAddress(to)});
  };
  const WorkerMessage free_z(tw::FreeKeys{{TaskKey("z")}});
  WorkerMessages wm;
  wm[WorkerAddress("h")] = {order(keys({"a"}), "D"), free_z, order(keys({"b", "c", "d"}), "E"), free_z};
  wm[WorkerAddress("g")] = {free_z, order(keys({"x"}), "D"), free_z};
  wm[WorkerAddress("f")] = {free_z, order({}, "F"), free_z};
  TableSetup::batch_send_data(s, wm);
  auto shape = [&](const char* holder) {
    std::vector<std::string> out;
    for (const auto& msg : wm[WorkerAddress(holder)]) {
      if (auto* p = std::get_if<tw::SendData>(&msg)) {
        std::string text = p->to_worker.str() + ":";
        for (const auto& k : p->keys) text += k.str();
        out.push_back(text);
      } else {
        out.emplace_back("free");
      }
    }
    return out;
  };
  EXPECT_EQ(shape("h"), (std::vector<std::string>{"D:a", "free", "E:bc", "E:d", "free"}));
  EXPECT_EQ(shape("g"), (std::vector<std::string>{"free", "D:x", "free"}));
  EXPECT_EQ(shape("f"), (std::vector<std::string>{"free", "free"}));
}

}  // namespace
