// Reports fed by the peers' own figures: transfer totals across heartbeats
// and departed workers, task rows, and the snapshot's lists of processing
// tasks whose inputs are elsewhere.

#include <limits>

#include "scheduler_fixture.hpp"
#include "core/scheduler/reports.hpp"
#include "core/scheduler/table_setup.hpp"

using namespace zelkor::core;
using namespace zelkor::core::scheduler;
using namespace zelkor::core::scheduler::testing;

namespace {

class ReportsTest : public SchedulerTest {
 public:
  void heartbeat(std::string_view worker, std::vector<std::pair<std::string, TransferPrefixMetrics>> prefixes) {
    WorkerMetrics m;
    m.transfer_prefixes = std::move(prefixes);
    setup_w(worker).update_heartbeat(std::move(m), mono_ns_);
  }
  static TransferPrefixMetrics sent(std::uint64_t keys, std::uint64_t bytes, double msgs = 1.0) {
    TransferPrefixMetrics t;
    t.send_keys = keys;
    t.send_logical_bytes = bytes;
    t.send_msgs = msgs;
    return t;
  }
};

// Totals add every registered worker's latest lists to what departed workers
// left behind; a newer heartbeat replaces a worker's lists, and counters wrap.
TEST_F(ReportsTest, TransferTotalsAcrossHeartbeatsAndDepartures) {
  add_worker("a");
  add_worker("b");
  heartbeat("a", {{"x", sent(2, std::numeric_limits<std::uint64_t>::max(), 1.5)}});
  heartbeat("b", {{"x", sent(1, 2)}, {"y", sent(3, 0)}});
  auto totals = transfer_prefix_totals(state().view());
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[SharedText("x")].send_keys, 3u);
  EXPECT_EQ(totals[SharedText("x")].send_logical_bytes, 1u);
  EXPECT_DOUBLE_EQ(totals[SharedText("x")].send_msgs, 2.5);
  EXPECT_EQ(totals[SharedText("y")].send_keys, 3u);

  // b's latest report is empty: what it sent before no longer counts.
  heartbeat("b", {});
  totals = transfer_prefix_totals(state().view());
  EXPECT_EQ(totals[SharedText("x")].send_keys, 2u);
  EXPECT_FALSE(totals.contains(SharedText("y")));

  // A worker that leaves keeps its share in the totals.
  close_worker("a");
  totals = transfer_prefix_totals(state().view());
  EXPECT_EQ(totals[SharedText("x")].send_keys, 2u);
  heartbeat("b", {{"x", sent(5, 0)}});
  EXPECT_EQ(transfer_prefix_totals(state().view())[SharedText("x")].send_keys, 7u);
}

TEST_F(ReportsTest, TaskRow) {
  add_worker("a");
  submit({spec("in"), spec("out", {"in"})}, keys({"out"}));
  finish("a", "in", 42);
  const TaskStateInfo in = task_to_info(t("in"));
  EXPECT_EQ(in.state, "Memory");
  EXPECT_EQ(in.who_has, std::vector<WorkerAddress>{WorkerAddress("a")});
  EXPECT_EQ(in.dependents, keys({"out"}));
  EXPECT_EQ(in.waiters, keys({"out"}));
  EXPECT_EQ(in.nbytes, 42);
  EXPECT_TRUE(in.who_wants.empty());
  const TaskStateInfo out = task_to_info(t("out"));
  EXPECT_EQ(out.state, "Processing");
  EXPECT_EQ(out.processing_on, std::optional<WorkerAddress>(WorkerAddress("a")));
  EXPECT_EQ(out.dependencies, keys({"in"}));
  EXPECT_EQ(out.who_wants, std::vector<ClientId>{ClientId("c1")});
}

// A task processing on b whose 15 inputs are in memory on a only, with no
// transfer ordered: the item lists 12 of them and names the 3 others; the
// same inputs also count as remote.
TEST_F(ReportsTest, SnapshotNamesInputsThatNobodyBrings) {
  add_worker("a", 4);
  add_worker("b", 4);
  std::vector<TaskSpec> specs;
  std::vector<std::string> inputs;
  for (int i = 0; i < 15; ++i) {
    inputs.push_back("in-" + std::to_string(i));
    auto s = spec(inputs.back());
    s.worker_restrictions = std::vector<WorkerAddress>{WorkerAddress("a")};
    specs.push_back(std::move(s));
  }
  auto sink = spec("sink", inputs);
  sink.worker_restrictions = std::vector<WorkerAddress>{WorkerAddress("b")};
  specs.push_back(std::move(sink));
  submit(std::move(specs), keys({"sink"}));
  for (const auto& k : inputs) finish("a", k, 1);
  ASSERT_EQ(st("sink"), S::Processing);
  // Take away the orders that would bring the inputs to b.
  transfers_for_setup(state()).pending_transfers.clear();
  transfers_for_setup(state()).pending_transfer_leases.clear();
  for (const auto& k : inputs) setup_t(k).deliver_to.remove(WorkerAddress("b"));
  const std::string snap = stall_snapshot(state().view());
  const auto line = [&](std::string_view head) {
    const auto at = snap.find(head);
    return at == std::string::npos ? std::string() : snap.substr(at, snap.find('\n', at) - at);
  };
  const std::string missing = line("processing_missing_transfers: ");
  ASSERT_FALSE(missing.empty()) << snap;
  EXPECT_NE(missing.find("sink on b missing_transfer_for="), std::string::npos) << missing;
  EXPECT_NE(missing.find(" (+3 more)"), std::string::npos) << missing;
  std::size_t listed = 0;
  for (const auto& k : inputs) listed += missing.find("\\\"" + k + "\\\"") != std::string::npos;
  EXPECT_EQ(listed, 12u) << missing;
  EXPECT_NE(line("processing_with_remote_deps: ").find("sink on b remote_deps="), std::string::npos) << snap;
}

}  // namespace
