// The scheduler and worker state machines run together in a simulated
// cluster, one seeded interleaving per run; see cluster_sim.hpp.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cluster_sim.hpp"
#include "core/scheduler/validator.hpp"

namespace zelkor::core::sim {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kSeeds = 4;
#else
constexpr std::uint64_t kSeeds = 30;
#endif

std::string k(std::string_view prefix, std::size_t i) { return fmt::format("{}-{}", prefix, i); }

// What happened over all seeds, so a scenario can show it exercised its
// fault.
struct Totals {
  std::size_t spills = 0, unspills = 0, lost = 0, broken = 0, removed = 0, paused = 0;
};

// Seeds from `first` on, `count` of them.
struct Seeds {
  std::uint64_t first = 1;
  std::uint64_t count = kSeeds;
};

// Runs the scenario once per seed. Stops at the first seed that fails with
// its whole report, or with `report_all` goes on and reports the first line
// of every failure.
template <class Scenario>
Totals run_seed_range(const Config& cfg, Scenario& scenario, Seeds seeds, bool report_all) {
  Totals t;
  for (std::uint64_t i = 0; i < seeds.count; ++i) {
    const std::uint64_t seed = seeds.first + i;
    Cluster c(cfg, seed);
    try {
      scenario(c);
    } catch (const SimFailure& e) {
      const std::string what = e.what();
      ADD_FAILURE() << (report_all ? what.substr(0, what.find('\n')) : what);
      if (!report_all) return t;
      continue;
    }
    t.spills += c.spills();
    t.unspills += c.unspills();
    t.lost += c.lost_transfers();
    t.broken += c.broken_transfers();
    t.removed += c.removed_workers();
    t.paused += c.pauses();
  }
  return t;
}

std::optional<std::uint64_t> env_number(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::strtoull(v, nullptr, 10);
}

// Runs the scenario over the seeds the environment asks for:
//   ZELKOR_SIM_SEED=n        replays seed n alone, with the whole report;
//   ZELKOR_SIM_SEEDS=n       runs n seeds and reports every failing one;
//   ZELKOR_SIM_FIRST_SEED=f  starts the seeds at f instead of 1.
// So ZELKOR_SIM_FIRST_SEED=f ZELKOR_SIM_SEEDS=n runs seeds f .. f+n-1.
template <class Scenario>
Totals run_scenario(const Config& cfg, Scenario scenario, std::uint64_t seeds = kSeeds) {
  if (auto only = env_number("ZELKOR_SIM_SEED")) return run_seed_range(cfg, scenario, Seeds{*only, 1}, false);
  const auto count = env_number("ZELKOR_SIM_SEEDS");
  return run_seed_range(cfg, scenario, Seeds{env_number("ZELKOR_SIM_FIRST_SEED").value_or(1), count.value_or(seeds)},
                        count.has_value());
}

// Runs the graph once per seed: settled, results fetched, then released.
template <class MakeGraph>
Totals run_seeds(const Config& cfg, MakeGraph make, std::uint64_t seeds = kSeeds) {
  return run_scenario(cfg, [&](Cluster& c) { c.run_graph(make()); }, seeds);
}

Graph independent(std::size_t n) {
  Graph g;
  for (std::size_t i = 0; i < n; ++i) g.wanted.push_back(g.add(k("inc", i)).key);
  return g;
}

Graph chains(std::size_t count, std::size_t length) {
  Graph g;
  for (std::size_t c = 0; c < count; ++c) {
    std::string prev;
    for (std::size_t j = 0; j < length; ++j) {
      std::string key = fmt::format("chain{}-{}", c, j);
      g.add(key, prev.empty() ? std::vector<std::string>{} : std::vector<std::string>{prev});
      prev = key;
    }
    g.wanted.push_back(prev);
  }
  return g;
}

// Layers of `width` tasks, each taking two tasks of the layer above; one
// source on top and one sink below.
Graph diamonds(std::size_t width, std::size_t layers, std::int64_t nbytes = 100) {
  Graph g;
  g.add("source", {}, nbytes);
  std::vector<std::string> above{"source"};
  for (std::size_t l = 0; l < layers; ++l) {
    std::vector<std::string> here;
    for (std::size_t i = 0; i < width; ++i) {
      std::vector<std::string> deps{above[i % above.size()]};
      if (above.size() > 1) deps.push_back(above[(i + 1) % above.size()]);
      here.push_back(g.add(fmt::format("layer{}-{}", l, i), deps, nbytes).key);
    }
    above = here;
  }
  g.wanted.push_back(g.add("sink", above).key);
  return g;
}

Graph fan_in(std::size_t n) {
  Graph g;
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < n; ++i) parts.push_back(g.add(k("load", i)).key);
  g.wanted.push_back(g.add("total", parts).key);
  return g;
}

// Many small roots reduced in groups, then once more.
Graph reduction(std::size_t roots, std::size_t group, std::int64_t nbytes = 100) {
  Graph g;
  std::vector<std::string> sums;
  for (std::size_t i = 0; i < roots; i += group) {
    std::vector<std::string> parts;
    for (std::size_t j = i; j < std::min(roots, i + group); ++j) parts.push_back(g.add(k("part", j), {}, nbytes).key);
    sums.push_back(g.add(k("sum", i / group), parts, nbytes).key);
  }
  g.wanted.push_back(g.add("final", sums).key);
  return g;
}

TEST(ClusterSim, IndependentTasks) {
  Config cfg;
  run_seeds(cfg, [] { return independent(40); });
}

TEST(ClusterSim, Chains) {
  Config cfg;
  run_seeds(cfg, [] { return chains(4, 12); });
}

TEST(ClusterSim, ChainsWithoutSpeculation) {
  Config cfg;
  cfg.speculate_depth = 0;
  run_seeds(cfg, [] { return chains(3, 8); });
}

TEST(ClusterSim, ResultsAskedForBeforeTheyExist) {
  Config cfg;
  run_scenario(cfg, [](Cluster& c) { c.run_graph_fetching_early(diamonds(3, 3)); });
  run_scenario(cfg, [](Cluster& c) { c.run_graph_fetching_early(independent(12)); });
}

// The client lets go of a graph while it runs and submits it again: tasks
// are cancelled and freed mid-flight, then computed anew.
TEST(ClusterSim, GraphReleasedMidRunAndSubmittedAgain) {
  Config cfg;
  run_scenario(cfg, [](Cluster& c) {
    c.submit(diamonds(4, 3));
    c.run_steps(60);
    c.drop_wanted();
    c.run_steps(20);
    c.run_graph(diamonds(4, 3));
  });
}

// The client lets go of a key and at once gives it other work, beside other
// tasks, at a moment its first run is reaching an end on a worker: still
// running, or finished or failed with the report on its way. The new work
// may land on that same worker; the first run's value or error must never
// stand for it.
TEST(ClusterSim, KeyGivenOtherWorkWhileItsFirstRunReports) {
  enum class Moment { Running, Finished, Failed };
  for (const Moment moment : {Moment::Running, Moment::Finished, Moment::Failed}) {
    for (const std::size_t workers : {1, 2}) {
      SCOPED_TRACE(fmt::format("moment {}, {} workers", static_cast<int>(moment), workers));
      Config cfg;
      cfg.workers = workers;
      run_scenario(cfg, [moment](Cluster& c) {
        Graph first = independent(4);
        TaskDef& a = first.add("a");
        a.run = "first";
        a.fails = moment == Moment::Failed;
        first.wanted.push_back("a");
        c.submit(first);
        auto reached = [&c, moment] {
          for (const auto& n : c.nodes()) {
            auto r = n.st->view().tasks().find(TaskKey("a"));
            if (r == n.st->view().tasks().end()) continue;
            const WorkerTaskState want = moment == Moment::Running    ? WorkerTaskState::Executing
                                         : moment == Moment::Finished ? WorkerTaskState::Memory
                                                                      : WorkerTaskState::Error;
            if (r->second.state == want) return true;
          }
          return false;
        };
        if (!c.run_until(reached)) c.die("the first run of a never reached its moment");
        c.drop_wanted();
        Graph second = independent(6);
        second.add("a").run = "second";
        second.add("after-a", {"a"});
        second.wanted.push_back("a");
        second.wanted.push_back("after-a");
        c.run_graph(second);
      });
    }
  }
}

// One round of keys km-i, each with a dependant kmd-i, all wanted. Half of
// them are pinned: each dependant to another worker than its input, which
// moves to the worker pinned by the previous round.
Graph round_of_keys(std::size_t keys, std::size_t round, const std::vector<std::size_t>& alive) {
  Graph g;
  for (std::size_t i = 0; i < keys; ++i) {
    const bool pinned = i % 2 == 0 && alive.size() > 1;
    TaskDef& v = g.add(k("km", i));
    v.run = fmt::format("round{}", round);
    if (pinned) v.on = alive[(i / 2 + round) % alive.size()];
    TaskDef& d = g.add(k("kmd", i), {k("km", i)});
    d.run = fmt::format("round{}", round);
    if (pinned) d.on = alive[(i / 2 + round + 1) % alive.size()];
    g.wanted.push_back(k("km", i));
    g.wanted.push_back(k("kmd", i));
  }
  return g;
}

std::vector<std::size_t> alive_nodes(Cluster& c) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < c.nodes().size(); ++i)
    if (c.nodes()[i].alive) out.push_back(i);
  return out;
}

// Round after round, the client lets go of every key and dependant at a
// random moment, transfers of the values to the dependants' workers still on
// their way, and at once gives the keys other work; a worker may die on the
// way. No value of a round let go of may reach a dependant, a worker's record
// of the key, the scheduler's count of its replicas or the client.
TEST(ClusterSim, KeysGivenOtherWorkWhileTheirValuesTravel) {
  struct Case {
    std::size_t workers;
    bool removal;
  };
  for (const Case kase : {Case{2, false}, Case{3, true}}) {
    SCOPED_TRACE(fmt::format("{} workers{}", kase.workers, kase.removal ? ", one dies" : ""));
    Config cfg;
    cfg.workers = kase.workers;
    const Totals t = run_scenario(cfg, [kase](Cluster& c) {
      constexpr std::size_t kRounds = 5;
      const std::size_t dies_in = c.pick(kRounds);
      for (std::size_t r = 0; r < kRounds; ++r) {
        c.submit(round_of_keys(8, r, alive_nodes(c)));
        c.run_steps(c.pick(150));
        if (kase.removal && r == dies_in) {
          const std::vector<std::size_t> alive = alive_nodes(c);
          c.remove_worker(alive[c.pick(alive.size())]);
        }
        c.drop_wanted();
      }
      c.run_graph(round_of_keys(8, kRounds, alive_nodes(c)));
    });
    if (kase.removal) {
      EXPECT_GT(t.removed, 0u);
    }
  }
}

TEST(ClusterSim, Diamonds) {
  Config cfg;
  run_seeds(cfg, [] { return diamonds(4, 4); });
}

// The later half of a graph arrives first, naming inputs not yet submitted;
// they wait for the first half, which arrives a few steps later.
TEST(ClusterSim, DependentsSubmittedBeforeTheirInputs) {
  Config cfg;
  run_scenario(cfg, [](Cluster& c) {
    const Graph g = diamonds(4, 4);
    const std::size_t half = g.tasks.size() / 2;
    Graph early, late;
    early.tasks.assign(g.tasks.begin(), g.tasks.begin() + static_cast<std::ptrdiff_t>(half));
    late.tasks.assign(g.tasks.begin() + static_cast<std::ptrdiff_t>(half), g.tasks.end());
    late.wanted = g.wanted;
    c.submit(late);
    c.run_steps(20);
    c.submit(early);
    c.run_until_quiet();
    c.check_settled();
    c.fetch_wanted();
    c.release_wanted();
  });
}

TEST(ClusterSim, FanInOfMoreThan32Inputs) {
  Config cfg;
  cfg.workers = 4;
  run_seeds(cfg, [] { return fan_in(40); });
}

TEST(ClusterSim, RootishFloodLargerThanTheSlots) {
  Config cfg;
  cfg.workers = 2;
  cfg.nthreads = 2;
  run_seeds(cfg, [] { return reduction(160, 8); });
}

TEST(ClusterSim, TransferCreditLimitsIncomingPushes) {
  Config cfg;
  cfg.transfer_credit_count = 1;
  run_seeds(cfg, [] { return fan_in(36); });
}

TEST(ClusterSim, ErringTaskWithDependents) {
  Config cfg;
  run_seeds(cfg, [] {
    Graph g;
    for (std::size_t i = 0; i < 6; ++i) g.add(k("x", i));
    g.add("bad", {"x-0", "x-1"}).fails = true;
    g.add("after-bad", {"bad", "x-2"});
    g.add("after-after", {"after-bad"});
    g.add("good", {"x-3", "x-4", "x-5"});
    g.add("mixed", {"good", "after-bad"});
    g.wanted = {"after-after", "good", "mixed", "bad"};
    return g;
  });
}

// Values that cannot be serialized: a client asking for one gets the error,
// and a dependent placed on another worker than its input fails with it.
TEST(ClusterSim, ValuesThatCannotBeSent) {
  Config cfg;
  run_seeds(cfg, [] {
    Graph g;
    for (std::size_t i = 0; i < 6; ++i) g.add(k("x", i));
    g.add("u").unsendable = true;
    g.add("after-u", {"u", "x-0", "x-1", "x-2"});
    g.add("v", {"x-3"}).unsendable = true;
    g.add("after-v", {"v", "x-4", "x-5"});
    g.add("alone").unsendable = true;
    g.wanted = {"after-u", "after-v", "alone", "v"};
    return g;
  });
}

// The worker holding the most values dies once the first graph settled:
// the values only it held are computed again, and a second graph on top of
// them completes.
TEST(ClusterSim, WorkerRemovedBetweenGraphs) {
  Config cfg;
  cfg.workers = 3;
  const Totals t = run_scenario(cfg, [](Cluster& c) {
    Graph first = reduction(24, 4);
    first.tasks.pop_back();  // no "final"
    first.wanted.clear();
    std::vector<std::string> sums;
    for (const auto& t : first.tasks)
      if (t.key.starts_with("sum")) sums.push_back(t.key);
    first.wanted = sums;
    c.submit(first);
    c.run_until_quiet();
    c.check_settled();
    std::size_t victim = 0;
    for (std::size_t i = 0; i < c.nodes().size(); ++i)
      if (c.nodes()[i].st->view().data().size() > c.nodes()[victim].st->view().data().size()) victim = i;
    c.remove_worker(victim);
    c.run_until_quiet();
    c.check_settled();
    Graph second;
    second.wanted.push_back(second.add("grand-total", sums).key);
    c.run_graph(second);
  });
  EXPECT_GT(t.removed, 0u);
}

// The client restarts the cluster while a graph runs, with transfers on
// their way and a credit count that parks some of them: everything goes,
// and the same graph then runs to the end.
TEST(ClusterSim, RestartMidGraph) {
  Config cfg;
  cfg.transfer_credit_count = 1;
  run_scenario(cfg, [](Cluster& c) {
    c.submit(diamonds(6, 4));
    c.run_steps(120);
    c.restart(1);
    c.run_graph(diamonds(6, 4));
  });
}

// One worker dies once this many completions have reached the scheduler.
Config removal_after(std::size_t completions) {
  Config cfg;
  cfg.workers = 3;
  cfg.remove_worker_after = completions;
  return cfg;
}
Graph removal_mid_graph() { return reduction(48, 4); }
Graph removal_mid_chains() { return chains(4, 10); }

// Pushes from the dying worker still land, and reports of runs that the
// removal cancels still arrive (see SchedulerRaces below).
TEST(ClusterSim, WorkerRemovedMidGraph) {
  EXPECT_GT(run_seeds(removal_after(20), removal_mid_graph).removed, 0u);
}

TEST(ClusterSim, WorkerRemovedMidChains) {
  EXPECT_GT(run_seeds(removal_after(10), removal_mid_chains).removed, 0u);
}

// Seeds that once failed a scenario, replayed in every run whatever seeds
// the environment asks for. Their interleavings hold only while the
// simulation and the state machines draw from the generator as they did;
// each fault also has a reduced test below.
TEST(ClusterSim, SeedsThatOnceFailed) {
  struct Case {
    std::string_view why;
    std::uint64_t seed;
    Config cfg;
    std::function<Graph()> graph;
  };
  const std::vector<Case> cases = {
      // A push from the dying worker lands where the lost value is being
      // computed again; that run is then cancelled and the copy was kept
      // uncounted.
      {"copy landing on the worker computing it, run cancelled", 20478, removal_after(20), removal_mid_graph},
      {"copy landing on the worker computing it, run cancelled", 17334, removal_after(10), removal_mid_chains},
  };
  for (const Case& k : cases) {
    Cluster c(k.cfg, k.seed);
    try {
      c.run_graph(k.graph());
    } catch (const SimFailure& e) {
      ADD_FAILURE() << k.why << ":\n" << e.what();
    }
    EXPECT_GT(c.removed_workers(), 0u) << "seed " << k.seed << " no longer removes a worker";
  }
}

TEST(ClusterSim, TransfersThatFailOrTimeOut) {
  Config cfg;
  cfg.transfer_break = 0.15;
  cfg.transfer_lost = 0.1;
  const Totals t = run_seeds(cfg, [] { return reduction(40, 5); });
  EXPECT_GT(t.broken, 0u);
  EXPECT_GT(t.lost, 0u);
}

TEST(ClusterSim, TransfersThatFailOrTimeOutAlongDiamonds) {
  Config cfg;
  cfg.transfer_break = 0.1;
  cfg.transfer_lost = 0.1;
  run_seeds(cfg, [] { return diamonds(5, 3); });
}

TEST(ClusterSim, MemoryPressureSpillsAndUnspills) {
  Config cfg;
  cfg.workers = 2;
  cfg.memory_limit = 40'000;
  const Totals t = run_seeds(cfg, [] { return reduction(40, 4, 4'000); });
  EXPECT_GT(t.spills, 0u);
  EXPECT_GT(t.unspills, 0u);
}

// Some spills fail; when most do, workers fill up and pause, and the work
// still finishes.
TEST(ClusterSim, MemoryPressureWithFailingSpills) {
  struct Case {
    std::size_t workers;
    std::uint64_t limit;
    double spill_fail;
    std::function<Graph()> graph;
    bool pauses;
  };
  const std::vector<Case> cases = {
      {3, 30'000, 0.2, [] { return diamonds(6, 3, 5'000); }, false},
      {2, 20'000, 0.7, [] { return reduction(24, 3, 5'000); }, true},
  };
  for (const Case& k : cases) {
    Config cfg;
    cfg.workers = k.workers;
    cfg.memory_limit = k.limit;
    cfg.spill_fail = k.spill_fail;
    const Totals t = run_seeds(cfg, k.graph);
    EXPECT_GT(t.spills, 0u);
    if (k.pauses) {
      EXPECT_GT(t.paused, 0u);
    }
  }
}

// ---- faults the simulation found, reduced to the scheduler alone

class SchedulerRaces : public ::testing::Test {
 protected:
  scheduler::SchedulerState s{scheduler::SchedulerSettings{.event_log_capacity = 1000},
                              scheduler::SchedulerTuning{}, scheduler::Time{1'700'000'000'000'000'000ull, 1'000'000}};
  WorkerAddress a{"tcp://a:1"}, b{"tcp://b:1"};
  ClientId client{"c"};

  void valid() {
    auto err = try_validate_state(s.view());
    ASSERT_FALSE(err.has_value()) << err->to_text();
  }
  static TaskSpec spec(std::string key, std::vector<std::string> deps = {},
                       std::optional<std::vector<WorkerAddress>> only = std::nullopt) {
    TaskSpec t;
    t.key = TaskKey(key);
    t.run_spec = SharedBytes(std::string_view(key));
    for (auto& d : deps) t.dependencies.emplace_back(d);
    t.worker_restrictions = std::move(only);
    return t;
  }
  // One message through the scheduler's entry, as a server applies it.
  MessageMaps send(SchedulerMessage m) {
    return scheduler::handle_scheduler_message(s, std::move(m),
                                               scheduler::Time{1'700'000'000'000'000'000ull, 1'000'000});
  }
  MessageMaps join(const WorkerAddress& w) {
    return send(to_scheduler::RegisterWorker{w, 1, 1 << 30, std::nullopt, std::nullopt, std::nullopt});
  }
  MessageMaps graph(std::vector<TaskSpec> specs, std::vector<TaskKey> wanted) {
    return send(to_scheduler::UpdateGraph{std::move(specs), std::move(wanted), client, std::nullopt, std::nullopt});
  }
  MessageMaps finished(const WorkerAddress& w, std::vector<TaskFinishedSpec> v) {
    return send(to_scheduler::TasksFinished{w, std::move(v)});
  }
  MessageMaps finish(const WorkerAddress& w, std::string key, std::int64_t nbytes = 10) {
    std::vector<TaskFinishedSpec> v(1);
    v[0].key = TaskKey(key);
    v[0].nbytes = nbytes;
    return finished(w, std::move(v));
  }
  // A worker closed on request: the CloseWorker, then its connection's end.
  MessageMaps close(const WorkerAddress& w) {
    send(to_scheduler::CloseWorker{w, "closed by the test"});
    return send(to_scheduler::PeerDisconnected{w, "closed"});
  }
  MessageMaps released(std::vector<TaskKey> keys) {
    return send(to_scheduler::ClientReleasesKeys{std::move(keys), client});
  }
  SchedulerTaskState state(std::string_view key) { return s.view().task(SharedText(key))->state; }
  // `p` computed on a, then a leaves, so `p` is computed again on b, the
  // only worker left.
  void p_recomputed_on_b(std::vector<TaskSpec> more = {}) {
    send(to_scheduler::RegisterClient{client});
    join(a);
    graph({spec("p")}, {TaskKey("p")});
    finish(a, "p");
    join(b);
    if (!more.empty()) graph(std::move(more), {TaskKey("s")});
    MessageMaps out = close(a);
    // b answers the cancels of tasks it has not started at once.
    for (const auto& m : out.worker_messages[b])
      if (const auto* c = std::get_if<to_worker::CancelCompute>(&m)) send(to_scheduler::CancelComputeDone{{c->key}, b});
    valid();
    ASSERT_EQ(state("p"), SchedulerTaskState::Processing);
    ASSERT_EQ(*s.view().task(SharedText("p"))->processing_on, b);
  }
};

// A push of `p` that left a before it died lands on b while b computes `p`
// again; the scheduler answers FreeKeys, which drops b's task record, so
// `p` never completes.
TEST_F(SchedulerRaces, DataLandingOnTheWorkerComputingItIsNotFreed) {
  p_recomputed_on_b();
  MessageMaps out = send(to_scheduler::DataReceived{{TaskKey("p")}, a, b});
  valid();
  for (const auto& m : out.worker_messages[b]) {
    if (const auto* f = std::get_if<to_worker::FreeKeys>(&m)) {
      EXPECT_EQ(std::count(f->keys.begin(), f->keys.end(), TaskKey("p")), 0) << "b is told to drop p";
    }
  }
  EXPECT_EQ(state("p"), SchedulerTaskState::Processing);
}

// The same push lands on b, and b's run of `p` is then cancelled: the
// client lets go of `p` before it finishes. The cancel leaves a pushed value
// in place on the worker, so the scheduler must free the copy as well.
TEST_F(SchedulerRaces, DataLandingOnTheWorkerComputingItIsFreedWhenTheRunIsCancelled) {
  p_recomputed_on_b();
  send(to_scheduler::DataReceived{{TaskKey("p")}, a, b});
  MessageMaps out = released({TaskKey("p")});
  valid();
  bool cancelled = false, freed = false;
  for (const auto& m : out.worker_messages[b]) {
    if (const auto* c = std::get_if<to_worker::CancelCompute>(&m)) cancelled |= c->key == TaskKey("p");
    if (const auto* f = std::get_if<to_worker::FreeKeys>(&m))
      freed |= std::count(f->keys.begin(), f->keys.end(), TaskKey("p")) > 0;
  }
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(freed) << "b keeps the pushed copy of p, which nobody counts";
  // b reports the pushed value freed; nothing is left to settle.
  EXPECT_TRUE(send(to_scheduler::PushedDataFreed{{TaskKey("p")}, b}).empty());
  valid();
}

// Or b's run finishes: b holds `p` once, and a later release frees it once.
TEST_F(SchedulerRaces, DataLandingOnTheWorkerComputingItIsCountedOnceItFinishes) {
  p_recomputed_on_b();
  send(to_scheduler::DataReceived{{TaskKey("p")}, a, b});
  finish(b, "p");
  valid();
  ASSERT_EQ(state("p"), SchedulerTaskState::Memory);
  EXPECT_TRUE(s.view().task(SharedText("p"))->who_has.contains(b));
  MessageMaps out = released({TaskKey("p")});
  valid();
  std::size_t frees = 0;
  for (const auto& m : out.worker_messages[b])
    if (const auto* f = std::get_if<to_worker::FreeKeys>(&m))
      frees += static_cast<std::size_t>(std::count(f->keys.begin(), f->keys.end(), TaskKey("p")));
  EXPECT_EQ(frees, 1u);
}

// `s` ran on b with `p` pushed from a before a died; a's removal cancels
// `s` and places it on b again. b answered the cancel, so a report from b
// is the new assignment's: `s` is in memory on b, and the state stays valid.
TEST_F(SchedulerRaces, CompletionAfterTheCancelIsAnsweredIsTheNextAssignments) {
  p_recomputed_on_b({spec("s", {"p"}, std::vector<WorkerAddress>{b})});
  finish(b, "s");
  valid();
  EXPECT_EQ(state("s"), SchedulerTaskState::Memory);
  EXPECT_TRUE(s.view().task(SharedText("s"))->who_has.contains(b));
}

// The client lets go of a key while its run's report, a value or an error,
// is on its way from a, and gives the key other work at once, placed on a
// again. A worker answers a cancel only after the reports it sent before,
// so until a answers the report is the cancelled run's: it is dropped, and
// without a FreeKeys, which would reach a after the new assignment. The
// report after the answer is the new run's.
TEST_F(SchedulerRaces, ReportOfACancelledRunIsStaleForTheKeysNextAssignment) {
  send(to_scheduler::RegisterClient{client});
  send(to_scheduler::RegisterWorker{a, 2, 1 << 30, std::nullopt, std::nullopt, std::nullopt});
  for (const bool erred : {false, true}) {
    const std::string key = erred ? "y" : "x";
    SCOPED_TRACE(key);
    graph({spec(key)}, {TaskKey(key)});
    released({TaskKey(key)});
    graph({spec(key)}, {TaskKey(key)});
    valid();
    ASSERT_EQ(state(key), SchedulerTaskState::Processing);
    MessageMaps out = erred ? send(to_scheduler::TaskErred{TaskKey(key), a, Bytes{'x'}, "first run"}) : finish(a, key);
    valid();
    EXPECT_EQ(state(key), SchedulerTaskState::Processing);
    EXPECT_TRUE(out.worker_messages[a].empty());
    send(to_scheduler::CancelComputeDone{{TaskKey(key)}, a});
    finish(a, key);
    valid();
    EXPECT_EQ(state(key), SchedulerTaskState::Memory);
  }
}

// A run cancelled because nobody wants it any more reports back late: the
// worker let its value go with the cancel, so nothing is sent. A report of
// a forgotten key with no cancel unanswered is answered with FreeKeys.
TEST_F(SchedulerRaces, LateReportOfACancelledRunSendsNothing) {
  send(to_scheduler::RegisterClient{client});
  join(a);
  graph({spec("p")}, {TaskKey("p")});
  released({TaskKey("p")});
  EXPECT_TRUE(finish(a, "p").worker_messages[a].empty());
  valid();
  send(to_scheduler::CancelComputeDone{{TaskKey("p")}, a});
  MessageMaps out = finish(a, "p");
  ASSERT_EQ(out.worker_messages[a].size(), 1u);
  const auto* f = std::get_if<to_worker::FreeKeys>(&out.worker_messages[a][0]);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->keys, std::vector<TaskKey>{TaskKey("p")});
}

// A worker clears its state for a restart after the reports it sent before,
// which may arrive once the key is placed on it again: until its
// StateCleared arrives they are stale, and so are its answers to cancels
// sent before the restart.
TEST_F(SchedulerRaces, ReportsSentBeforeARestartAreStale) {
  send(to_scheduler::RegisterClient{client});
  send(to_scheduler::RegisterWorker{a, 2, 1 << 30, std::nullopt, std::nullopt, std::nullopt});
  graph({spec("x")}, {TaskKey("x")});
  send(to_scheduler::Restart{client, 1});
  graph({spec("x")}, {TaskKey("x")});
  ASSERT_EQ(state("x"), SchedulerTaskState::Processing);
  EXPECT_TRUE(finish(a, "x").worker_messages[a].empty());
  valid();
  EXPECT_EQ(state("x"), SchedulerTaskState::Processing);
  send(to_scheduler::StateCleared{a, 0, 0});
  finish(a, "x");
  valid();
  EXPECT_EQ(state("x"), SchedulerTaskState::Memory);
}

// b computed `p`; the client let go of it, so the scheduler sent b a
// FreeKeys. Before that arrives, `p` is wanted again: computed on a and
// pushed to b for `s`, which runs there. The push overtakes the FreeKeys: b
// reports the value received, the scheduler counts b as a holder, and then
// the old FreeKeys drops it. Driven with b's real state machine; `s` must
// still run on b.
TEST_F(SchedulerRaces, FreeKeysOvertakenByAPushOfTheSameKey) {
  worker::WorkerStateData wb(b, 1, worker::SpillSettings{});
  const std::uint64_t now = 1'700'000'000'000'000'000ull;
  std::deque<WorkerMessage> to_b;      // the scheduler's connection to b
  std::deque<TaskKey> pushes_from_a;  // SendData orders to a, all towards b
  std::vector<std::string> executed_on_b;
  std::function<void(MessageMaps)> route;
  auto feed_b = [&](worker::WorkerInput in) {
    auto r = worker::step(wb, std::move(in), now);
    ASSERT_TRUE(r) << r.error().message;
    for (auto& ins : r->instructions) {
      if (const auto* e = std::get_if<worker::Execute>(&ins)) executed_on_b.push_back(e->key.str());
      auto* sent = std::get_if<worker::SendToScheduler>(&ins);
      if (sent == nullptr) continue;
      if (const auto* dr = std::get_if<to_scheduler::DataReceived>(&sent->message)) {
        route(send(*dr));
      } else if (const auto* pf = std::get_if<to_scheduler::PushedDataFreed>(&sent->message)) {
        route(send(*pf));
      } else if (const auto* cd = std::get_if<to_scheduler::CancelComputeDone>(&sent->message)) {
        route(send(*cd));
      } else if (const auto* tf = std::get_if<to_scheduler::TaskFinished>(&sent->message)) {
        route(finish(b, tf->key.str(), tf->nbytes));
      }
    }
  };
  route = [&](MessageMaps out) {
    valid();
    for (auto& m : out.worker_messages[b]) to_b.push_back(std::move(m));
    for (const auto& m : out.worker_messages[a])
      if (const auto* sd = std::get_if<to_worker::SendData>(&m)) {
        ASSERT_EQ(sd->to_worker, b);
        pushes_from_a.insert(pushes_from_a.end(), sd->keys.begin(), sd->keys.end());
      }
  };
  auto deliver_to_b = [&] {
    WorkerMessage m = std::move(to_b.front());
    to_b.pop_front();
    if (auto* ct = std::get_if<to_worker::ComputeTask>(&m))
      feed_b(worker::inputs::SchedulerRequest{std::move(*ct)});
    else if (auto* f = std::get_if<to_worker::FreeKeys>(&m))
      feed_b(worker::inputs::SchedulerRequest{std::move(*f)});
    else if (auto* c = std::get_if<to_worker::CancelCompute>(&m))
      feed_b(worker::inputs::SchedulerRequest{std::move(*c)});
  };
  auto push_from_a = [&] {
    const TaskKey k = pushes_from_a.front();
    pushes_from_a.pop_front();
    feed_b(worker::inputs::LandInMemory{
        .received = {{worker::events::ReceivedValue{DataValue(value_of(k.view())), k, 10}}, a},
        .window = std::nullopt,
        .figures = {}});
  };

  send(to_scheduler::RegisterClient{client});
  route(join(a));
  route(join(b));
  route(graph({spec("p", {}, std::vector<WorkerAddress>{b})}, {TaskKey("p")}));
  deliver_to_b();
  ASSERT_EQ(executed_on_b, std::vector<std::string>{"p"});
  feed_b(worker::inputs::ExecutionFinished{.key = TaskKey("p"),
                                           .dispatch_id = wb.view().tasks().at(TaskKey("p")).dispatch_id,
                                           .value = DataValue(value_of("p")),
                                           .nbytes = 10,
                                           .thread_id = 7,
                                           .startstops = {},
                                           .trace_id = 0,
                                           .parent_span_id = 0});
  ASSERT_EQ(state("p"), SchedulerTaskState::Memory);

  route(released({TaskKey("p")}));
  ASSERT_EQ(to_b.size(), 1u);  // the FreeKeys, still on its way
  route(graph({spec("p", {}, std::vector<WorkerAddress>{a}), spec("s", {"p"}, std::vector<WorkerAddress>{b})},
              {TaskKey("s")}));
  route(finish(a, "p"));
  ASSERT_EQ(state("s"), SchedulerTaskState::Processing);
  ASSERT_EQ(pushes_from_a.size(), 1u);

  push_from_a();
  ASSERT_TRUE(s.view().task(SharedText("p"))->who_has.contains(b));
  while (!to_b.empty() || !pushes_from_a.empty()) {
    if (!to_b.empty())
      deliver_to_b();
    else
      push_from_a();
  }
  EXPECT_EQ(executed_on_b, (std::vector<std::string>{"p", "s"}));
  const auto* p = s.view().task(SharedText("p"));
  ASSERT_NE(p, nullptr);
  for (const auto& w : p->who_has.to_vector())
    EXPECT_TRUE(w != b || wb.view().data().contains(TaskKey("p")))
        << "the scheduler counts b as holding p, which it does not";
}

// `p` was on its way from a to b when a died, and is being computed again on
// c. The copy that still lands on b is kept rather than freed (a FreeKeys
// could overtake the push of the new value to b and drop it): b becomes a
// holder once `p` is in memory again, and is told to free the copy if `p` is
// released instead.
class StrayCopy : public SchedulerRaces {
 protected:
  WorkerAddress c{"tcp://c:1"};
  void SetUp() override {
    send(to_scheduler::RegisterClient{client});
    for (const auto& w : {a, b, c}) join(w);
    graph({spec("p", {}, std::vector<WorkerAddress>{a, c}), spec("s", {"p"}, std::vector<WorkerAddress>{b})},
          {TaskKey("s")});
    finish(a, "p");
    close(a);
    valid();
    ASSERT_EQ(state("p"), SchedulerTaskState::Processing);
    ASSERT_EQ(*s.view().task(SharedText("p"))->processing_on, c);
    MessageMaps out = send(to_scheduler::DataReceived{{TaskKey("p")}, a, b});
    valid();
    for (const auto& m : out.worker_messages[b]) EXPECT_FALSE(std::holds_alternative<to_worker::FreeKeys>(m));
  }
};

TEST_F(StrayCopy, BecomesAReplicaWhenTheTaskIsComputedAgain) {
  finish(c, "p");
  valid();
  EXPECT_TRUE(s.view().task(SharedText("p"))->who_has.contains(b));
  EXPECT_TRUE(s.view().worker(b)->has_what.contains(TaskKey("p")));
}

// The copy went with a FreeKeys that the push had overtaken.
TEST_F(StrayCopy, FreedByTheWorkerIsNotAdopted) {
  MessageMaps out = send(to_scheduler::PushedDataFreed{{TaskKey("p")}, b});
  valid();
  EXPECT_TRUE(out.empty());
  finish(c, "p");
  valid();
  EXPECT_FALSE(s.view().task(SharedText("p"))->who_has.contains(b));
  EXPECT_FALSE(s.view().worker(b)->has_what.contains(TaskKey("p")));
}

TEST_F(StrayCopy, IsFreedWhenTheTaskIsReleased) {
  MessageMaps rel = released({TaskKey("s")});
  valid();
  bool freed = false;
  for (const auto& m : rel.worker_messages[b])
    if (const auto* f = std::get_if<to_worker::FreeKeys>(&m))
      freed |= std::count(f->keys.begin(), f->keys.end(), TaskKey("p")) > 0;
  EXPECT_TRUE(freed);
}

}  // namespace
}  // namespace zelkor::core::sim
