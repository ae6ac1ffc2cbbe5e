// Placement cost: network speed, projected memory, spill term, spread
// sample and the per-dependency / aggregate objectives.

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/base/arith.hpp"
#include "scheduler_fixture.hpp"
#include "core/scheduler/table_setup.hpp"

using namespace zelkor::core;
using namespace zelkor::core::scheduler;
using namespace zelkor::core::scheduler::testing;

namespace {

SchedWorkerState worker_rec(std::string addr, std::uint64_t nthreads = 1) {
  SchedWorkerState w;
  w.address = WorkerAddress(addr);
  w.nthreads = nthreads;
  return w;
}

// Slot counts round up: exact at both ends of the double range.
TEST(PlacementCost, CeilToU64Table) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::pair<double, std::uint64_t>> cases = {
      {-1.0, 0},
      {0.0, 0},
      {std::nan(""), 0},
      {1e-300, 1},
      {0.5, 1},
      {1.0, 1},
      {std::nextafter(1.0, 2.0), 2},
      {2.5 * 4, 10},
      {4503599627370495.5, 4503599627370496ull},  // 2^52 - 0.5
      {9007199254740991.0, 9007199254740991ull},  // 2^53 - 1
      {9007199254740992.0, 9007199254740992ull},
      {9223372036854775808.0, 9223372036854775808ull},  // 2^63
      {1e19, 10000000000000000000ull},
      {18446744073709551616.0, kMax},  // 2^64
      {std::numeric_limits<double>::infinity(), kMax},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(ceil_to_u64(v), want) << v;
}

TEST(PlacementCost, NetworkSpeedTable) {
  struct C {
    std::uint64_t received;
    double bw;
    double want;
  };
  for (const C& c : std::vector<C>{{10'000'000, 5e8, 5e8}, {9'999'999, 5e8, 2e8}, {10'000'000, 1.9e8, 2e8},
                                   {10'000'000, 2e8, 2e8}, {0, 0, 2e8}}) {
    auto w = worker_rec("w");
    w.metrics.bytes_received = c.received;
    w.metrics.recv_bandwidth = c.bw;
    EXPECT_EQ(Placement::network_speed(w), c.want) << c.received << " " << c.bw;
  }
}

TEST(PlacementCost, ProjectedMemoryTable) {
  struct C {
    std::int64_t managed, incoming, deferred, expected_out;
    std::uint64_t rep_memory, rep_managed;
    std::int64_t want;
  };
  for (const C& c : std::vector<C>{
           {100, 10, 20, 30, 0, 0, 160},          // estimate only
           {100, -50, -1, 0, 0, 0, 100},           // negative in-flight figures count 0
           {100, 0, 0, 0, 500, 300, 300 + 200},    // reported managed wins, plus unmanaged
           {100, 0, 0, 0, 50, 80, 100},            // reported memory below managed adds nothing
           {0, 0, 0, 0, UINT64_MAX, 0, INT64_MAX}, // saturates
           {INT64_MAX, INT64_MAX, INT64_MAX, 0, 0, 0, INT64_MAX}}) {
    auto w = worker_rec("w");
    w.managed_bytes = c.managed;
    w.incoming_bytes = c.incoming;
    w.deferred_bytes = c.deferred;
    w.expected_output_bytes = c.expected_out;
    w.metrics.memory_bytes = c.rep_memory;
    w.metrics.managed_memory_bytes = c.rep_managed;
    EXPECT_EQ(Placement::projected_memory(w), c.want);
  }
}

class CostTest : public SchedulerTest {};

TEST_F(CostTest, TailTerms) {
  auto& s = state();
  auto w = worker_rec("w", 2);
  w.occupancy = 4.0;
  // busy only: 4 s over 2 threads
  EXPECT_EQ(s.view().placement().objective_tail(w, 0, false, 0, 0, 0.0).cost_us, 2'000'000);
  // transfer: 1 s plus the link queue (2e8 bytes at 2e8 B/s = 1 s)
  w.incoming_bytes = 150'000'000;
  w.deferred_bytes = 50'000'000;
  EXPECT_EQ(s.view().placement().objective_tail(w, 10, false, 0, 0, 1.0).cost_us, 4'000'000);
  // nothing to move but a transfer pending: link queue only
  EXPECT_EQ(s.view().placement().objective_tail(w, 0, true, 0, 0, 1.0).cost_us, 3'000'000);
  EXPECT_EQ(s.view().placement().objective_tail(w, 0, false, 0, 0, 1.0).cost_us, 2'000'000);
}

TEST_F(CostTest, SpillTermAndPressure) {
  auto& s = state();
  auto w = worker_rec("w");
  w.memory_limit = 1'000'000'000;  // spill threshold 500 MB
  // Under the threshold after the growth: no spill term.
  w.managed_bytes = 100'000'000;
  EXPECT_EQ(s.view().placement().objective_tail(w, 0, false, 100'000'000, 0, 0.0).cost_us, 0);
  // 100 MB over afterwards, nothing over now: 100e6 / 2e8 = 0.5 s.
  w.managed_bytes = 500'000'000;
  EXPECT_EQ(s.view().placement().objective_tail(w, 0, false, 100'000'000, 0, 0.0).cost_us, 500'000);
  // Released inputs offset the growth.
  EXPECT_EQ(s.view().placement().objective_tail(w, 0, false, 100'000'000, 100'000'000, 0.0).cost_us, 0);
  // Already 500 MB over: pressure 1 + 3 x 0.5 = 2.5.
  w.managed_bytes = 1'000'000'000;
  EXPECT_EQ(s.view().placement().objective_tail(w, 0, false, 100'000'000, 0, 0.0).cost_us, 1'250'000);
  // Far over: pressure caps at 10.
  w.managed_bytes = 10'000'000'000;
  EXPECT_EQ(s.view().placement().objective_tail(w, 0, false, 100'000'000, 0, 0.0).cost_us, 5'000'000);
  // No limit, no spill term.
  w.memory_limit.reset();
  EXPECT_EQ(s.view().placement().objective_tail(w, 0, false, 100'000'000, 0, 0.0).cost_us, 0);
}

TEST_F(CostTest, ZeroThreadsAndAbsurdFiguresStayFinite) {
  auto& s = state();
  auto w = worker_rec("w", 0);
  w.occupancy = 3.0;
  EXPECT_EQ(s.view().placement().objective_tail(w, 0, false, 0, 0, 0.0).cost_us, 3'000'000);
  w.occupancy = 1e300;
  EXPECT_EQ(s.view().placement().objective_tail(w, 0, false, 0, 0, 0.0).cost_us, INT64_MAX);
  w.occupancy = std::nan("");
  EXPECT_EQ(s.view().placement().objective_tail(w, 0, false, 0, 0, 0.0).cost_us, INT64_MAX);
  w.occupancy = 0;
  w.memory_limit = 1;
  w.managed_bytes = INT64_MAX;
  EXPECT_GE(s.view().placement().objective_tail(w, INT64_MAX, false, INT64_MAX, 0, 0.0).cost_us, 0);
}

TEST_F(CostTest, PerDependencyTransferTime) {
  add_worker("a");
  add_worker("b");
  // d1 (200 MB) on a; d2 (200 MB) with 7 dependents on a; the candidate is b.
  std::vector<TaskSpec> specs{spec("d1"), spec("d2")};
  for (int i = 0; i < 7; ++i) specs.push_back(spec("x-" + std::to_string(i), {"d2"}));
  auto restricted = [](TaskSpec t) {
    t.worker_restrictions = std::vector<WorkerAddress>{WorkerAddress("a")};
    return t;
  };
  specs[0] = restricted(specs[0]);
  specs[1] = restricted(specs[1]);
  submit(std::move(specs), keys({"d1", "d2"}));
  finish("a", "d1", 200'000'000);
  finish("a", "d2", 200'000'000);
  auto& s = state();
  TaskState probe;
  probe.key = TaskKey("probe");
  probe.dependencies = {&setup_t("d1"), &setup_t("d2")};
  std::vector<Placement::DepCost> recs;
  s.view().placement().build_dep_costs(probe, recs);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].spread, 1.0);
  EXPECT_EQ(recs[1].spread, 7.0);
  // d1 costs 1 s, d2 1/7 s; a holds both and pays nothing.
  EXPECT_EQ(s.view().placement().worker_objective(2, w("b"), recs, 0, 0).cost_us, 1'000'000 + 142'857);
  EXPECT_EQ(s.view().placement().worker_objective(2, w("a"), recs, 0, 0).cost_us, 0);
  // A transfer already on its way costs nothing but the link queue.
  transfers_for_setup(s).pending_transfers.emplace(TransferId{TaskKey("d1"), WorkerAddress("b")},
                              PendingTransfer{TaskKey("probe"), WorkerAddress("a"), 200'000'000, 1});
  EXPECT_EQ(s.view().placement().worker_objective(2, w("b"), recs, 0, 0).cost_us, 142'857);
  transfers_for_setup(s).pending_transfers.clear();

  // Every holder above its spill threshold: capped at the holder's unspill speed.
  setup_w("a").memory_limit = 100;
  setup_w("a").metrics.unspill_bytes = 50'000'000;
  setup_w("a").metrics.unspill_read_ns = 1'000'000'000;  // 5e7 B/s
  setup_w("b").metrics.bytes_received = 100'000'000;
  setup_w("b").metrics.recv_bandwidth = 1e10;
  s.view().placement().build_dep_costs(probe, recs);
  EXPECT_TRUE(recs[0].capped);
  EXPECT_EQ(recs[0].cap, 5e7);
  EXPECT_EQ(s.view().placement().worker_objective(2, w("b"), recs, 0, 0).cost_us, 4'000'000 + 571'428);
}

TEST_F(CostTest, AggregateMatchesLocality) {
  add_worker("a", 64);
  add_worker("b", 64);
  std::vector<TaskSpec> specs;
  std::vector<TaskKey> wanted;
  for (int i = 0; i < 40; ++i) {
    auto t = spec("d-" + std::to_string(i));
    t.worker_restrictions = std::vector<WorkerAddress>{WorkerAddress(i < 30 ? "a" : "b")};
    specs.push_back(t);
    wanted.emplace_back("d-" + std::to_string(i));
  }
  submit(std::move(specs), wanted);
  for (int i = 0; i < 40; ++i) finish(i < 30 ? "a" : "b", "d-" + std::to_string(i), 2'000'000);
  TaskState probe;
  probe.key = TaskKey("probe");
  for (const TaskKey& k : wanted) probe.dependencies.push_back(&setup_t(k.view()));
  auto agg = state().view().placement().build_aggregate_cost(probe);
  EXPECT_EQ(agg.total_nbytes, 80'000'000);
  EXPECT_EQ(agg.local_nbytes.at(WorkerAddress("a")), 60'000'000);
  // b must fetch 60 MB (0.3 s), a only 20 MB (0.1 s).
  EXPECT_EQ(state().view().placement().worker_objective_aggregate(w("a"), agg, 0).cost_us, 100'000);
  EXPECT_EQ(state().view().placement().worker_objective_aggregate(w("b"), agg, 0).cost_us, 300'000);
}

TEST_F(CostTest, SpreadSampleRotates) {
  add_worker("a");
  auto& s = state();
  std::vector<const SchedWorkerState*> out;
  s.view().placement().push_spread_sample(7, out);
  ASSERT_EQ(out.size(), 1u);
  add_worker("b");
  add_worker("c");
  for (std::uint64_t counter : {0, 1, 5}) {
    out.clear();
    s.view().placement().push_spread_sample(counter, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]->address, s.view().free_thread_workers().at(counter % 3));
  }
  for (int i = 0; i < 3; ++i) add_worker("w" + std::to_string(i));
  out.clear();
  s.view().placement().push_spread_sample(4, out);
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]->address, s.view().free_thread_workers().at(4));
  EXPECT_EQ(out[2]->address, s.view().free_thread_workers().at(0));
}

}  // namespace
