// The scheduler's periodic work on a state: the aggregate figures condensed
// for the reports, the has-work test and the stall snapshot, the tick's
// liveness line, and the lease expiry with its settings.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/scheduler/perf.hpp"
#include "scheduler/summary/aggregate_metrics.hpp"
#include "scheduler/periodic/lease_expiry.hpp"
#include "scheduler/stall/stall_snapshot.hpp"
#include "scheduler_fixture.hpp"
#include "core/scheduler/reports.hpp"
#include "core/scheduler/table_setup.hpp"

using namespace std::chrono_literals;
using namespace zelkor::core;
using namespace zelkor::core::scheduler;
using namespace zelkor::core::scheduler::testing;
using zelkor::scheduler::AggregateFigures;
using zelkor::scheduler::PeriodicSettings;
using zelkor::scheduler::StallSnapshotCell;
using zelkor::scheduler::TickLiveness;

namespace {

// Nanoseconds in one second, since the clock readings handed to maybe_publish, tick_liveness_line
// and advance are all counted in nanoseconds.
constexpr std::uint64_t kSec = 1'000'000'000;

// Fixture that leaves transfers from a to b outstanding and runs the lease expiry over them. Both
// helpers finish with check(), so a broken state shows up at the step that caused it.
class PeriodicTest : public SchedulerTest {
 protected:
  // `n` values finished on a and ordered pushed to b, `nbytes` each.
  void pushes_pending(int n, std::int64_t nbytes = 10) {
    // The aggregates test relies on this shape: 4 + 2 threads give 6, and since only a has a
    // memory limit, the summed limit is a's 8,000,000 alone.
    add_worker("a", 4, 8'000'000);
    add_worker("b", 2);
    std::vector<TaskSpec> specs;
    std::vector<TaskKey> wanted;
    for (int i = 0; i < n; ++i) {
      TaskSpec s = spec("v-" + std::to_string(i));
      // Restricting each task to a makes finish("a", ...) match where it runs, and leaves b
      // without a copy, so that a send to b has something to move.
      s.worker_restrictions = std::vector<WorkerAddress>{WorkerAddress("a")};
      specs.push_back(std::move(s));
      wanted.emplace_back("v-" + std::to_string(i));
    }
    submit(std::move(specs), wanted);
    for (int i = 0; i < n; ++i) finish("a", "v-" + std::to_string(i), nbytes);
    // The messages collected here are dropped when the helper returns. No worker ever answers
    // them, so the transfers stay pending until a test expires them.
    WorkerMessages out;
    for (int i = 0; i < n; ++i) {
      const TaskState& v = t("v-" + std::to_string(i));
      TableSetup::issue_or_defer_send(state(), WorkerAddress("a"), v.key, v.nbytes, WorkerAddress("b"), std::nullopt,
                                      out);
    }
    check();
  }
  // Runs one expiry pass at the fixture's current time. Since the clocks come from the fixture, a
  // test ages its leases with advance() instead of sleeping.
  MessageMaps expire(const PeriodicSettings& settings, StallSnapshotCell& cell) {
    auto out = zelkor::scheduler::expire_pending_transfer_leases(state(), settings, cell, Time{now_ns_, mono_ns_}, now_ns_);
    check();
    return out;
  }
};

TEST_F(PeriodicTest, AggregatesSumWorkersAndPendingTransfers) {
  // Three values of 1000 bytes each, hence the 3 pending transfers and 3000 pending bytes expected
  // below.
  pushes_pending(3, 1000);
  WorkerMetrics ma;
  ma.paused = true;
  ma.spill_count = 2;
  ma.cumulative_spill_bytes = 500;
  ma.spill_write_ns = 7;
  ma.spill_fsync_ns = 3;
  ma.exec_call_ns = 40;
  ma.memory_bytes = 6'000'000;
  ma.bytes_sent = 1ull << 63;  // negative when signed: a corrupt figure adds 0
  ma.send_count = 4;
  ma.send_ns = 9;
  WorkerMetrics mb;
  mb.unspill_count = 1;
  mb.unspill_bytes = 100;
  mb.unspill_read_ns = 5;
  mb.memory_bytes = 1'000'000;
  mb.bytes_sent = 300;
  mb.bytes_received = 200;
  // The metrics are written straight into the worker entries, with no server involved. The two
  // sets fill mostly different fields, so a figure taken from the wrong worker or field shows up
  // in the sums.
  setup_w("a").update_heartbeat(ma, mono_ns_);
  setup_w("b").update_heartbeat(mb, mono_ns_);

  const AggregateFigures f = zelkor::scheduler::compute_aggregate_figures(state());
  EXPECT_EQ(f.workers, 2u);
  EXPECT_EQ(f.paused_workers, 1u);
  EXPECT_EQ(f.nthreads, 6u);
  EXPECT_EQ(f.memory_bytes, 7'000'000u);
  EXPECT_EQ(f.memory_limit, 8'000'000u);  // b has no limit
  EXPECT_EQ(f.spill_count, 2u);
  EXPECT_EQ(f.cumulative_spill_bytes, 500u);
  EXPECT_EQ(f.spill_write_ns + f.spill_fsync_ns, 10u);
  EXPECT_EQ(f.unspill_count, 1u);
  EXPECT_EQ(f.unspill_bytes, 100u);
  EXPECT_EQ(f.unspill_read_ns, 5u);
  EXPECT_EQ(f.exec_call_ns, 40u);
  // Only b's 300 is left, because a's 2^63 adds nothing. The bad figure is dropped on its own: a's
  // send_count and send_ns from the same heartbeat still count below.
  EXPECT_EQ(f.bytes_sent, 300u);
  EXPECT_EQ(f.bytes_received, 200u);
  EXPECT_EQ(f.send_count, 4u);
  EXPECT_EQ(f.send_ns, 9u);
  EXPECT_EQ(f.pending_transfers, 3u);
  EXPECT_EQ(f.total_pending_bytes, 3000u);

  // Tasks are counted by state: the three finished values are in memory, and a pending transfer
  // does not put its task back among the waiting or processing ones.
  const auto totals = zelkor::scheduler::count_task_totals(state());
  EXPECT_EQ(totals.memory, 3u);
  EXPECT_EQ(totals.waiting + totals.processing + totals.erred, 0u);

  // The load functions take no state. They return what the last update stored, so the update has
  // to come first.
  zelkor::scheduler::update_aggregate_metrics(state());
  EXPECT_EQ(zelkor::scheduler::load_aggregate_figures().total_pending_bytes, 3000u);
  EXPECT_EQ(zelkor::scheduler::load_task_totals().memory, 3u);
}

TEST_F(PeriodicTest, HasWorkWhileAnythingIsHeldOrMoving) {
  EXPECT_FALSE(zelkor::scheduler::state_has_work(state()));
  add_worker("a");
  EXPECT_FALSE(zelkor::scheduler::state_has_work(state()));  // a worker alone is no work
  // x is submitted but never finished, so the state now holds a task and counts as having work.
  submit({spec("x")}, keys({"x"}));
  EXPECT_TRUE(zelkor::scheduler::state_has_work(state()));
}

TEST_F(PeriodicTest, SnapshotsArePublishedAtMostEveryFiveSecondsWhoeverCalls) {
  StallSnapshotCell cell;
  pushes_pending(1);
  EXPECT_FALSE(cell.latest().has_value());
  // An empty cell has no earlier snapshot to keep a distance from, so the first call publishes
  // whatever its time.
  ASSERT_TRUE(cell.maybe_publish(state(), 100 * kSec));
  auto first = cell.latest();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->taken_at_ns, 100 * kSec);
  EXPECT_TRUE(first->has_work);
  // The state report, then the tick's line, then the connection server's.
  EXPECT_EQ(first->text.rfind(stall_snapshot(state().view()), 0), 0u);
  const auto liveness = first->text.find("scheduler_liveness: tick_tasks_started=");
  const auto inbound = first->text.find("scheduler_inbound: ");
  ASSERT_NE(liveness, std::string::npos);
  ASSERT_NE(inbound, std::string::npos);
  // Comparing positions pins the order of the two lines, which finding each of them would not.
  EXPECT_LT(liveness, inbound);

  // Four seconds after the snapshot at 100 s is too early, while 105 s is exactly five and passes,
  // so the bound is inclusive. A refused call must not move the mark: counted from 104 s, the call
  // at 105 s would be refused too.
  EXPECT_FALSE(cell.maybe_publish(state(), 104 * kSec));
  EXPECT_FALSE(cell.maybe_publish(state(), 99 * kSec));  // a clock going back publishes nothing
  EXPECT_TRUE(cell.maybe_publish(state(), 105 * kSec));
  EXPECT_EQ(cell.latest()->taken_at_ns, 105 * kSec);
}

TEST(TickLiveness, LineShowsTheCountersAndTheLastTickAge) {
  TickLiveness c;
  // With no tick recorded the age reads "never", not the 5 s that subtracting a zero stamp would
  // give.
  EXPECT_EQ(zelkor::scheduler::tick_liveness_line(c, 5 * kSec),
            "scheduler_liveness: tick_tasks_started=0 tick_tasks_ended=0 ticks=0 tick_weak_exits=0 "
            "last_tick_age=never\n");
  c.tick_tasks_started = 2;
  c.tick_tasks_ended = 1;
  c.ticks = 40;
  c.tick_weak_exits = 1;
  // The last tick is stamped at 4.75 s and the line is made at 5 s, so the age prints as 0.250s,
  // in seconds with three decimals.
  c.last_tick_ns = 5 * kSec - 250'000'000;
  EXPECT_EQ(zelkor::scheduler::tick_liveness_line(c, 5 * kSec),
            "scheduler_liveness: tick_tasks_started=2 tick_tasks_ended=1 ticks=40 tick_weak_exits=1 "
            "last_tick_age=0.250s\n");
}

TEST(PeriodicSettings, TransferTimeoutAndStallSwitchFromTheirRawTexts) {
  EXPECT_EQ(PeriodicSettings::from(std::nullopt, std::nullopt).transfer_timeout, 120s);
  EXPECT_EQ(PeriodicSettings::from("30s", std::nullopt).transfer_timeout, 30s);
  EXPECT_EQ(PeriodicSettings::from("1500ms", std::nullopt).transfer_timeout, 1500ms);
  // A bare zero is read without a unit and stays zero; it does not fall back to the 120 s default.
  EXPECT_EQ(PeriodicSettings::from("0", std::nullopt).transfer_timeout, 0s);
  // A fractional number is not read, so the whole text gives way to the default instead of being
  // cut to 1 s.
  EXPECT_EQ(PeriodicSettings::from("1.5s", std::nullopt).transfer_timeout, 120s);
  EXPECT_FALSE(PeriodicSettings::from(std::nullopt, std::nullopt).publish_stall_snapshots);
  // Set is enough, even empty or unreadable.
  EXPECT_TRUE(PeriodicSettings::from(std::nullopt, "").publish_stall_snapshots);
  EXPECT_TRUE(PeriodicSettings::from(std::nullopt, "soon").publish_stall_snapshots);
}

TEST_F(PeriodicTest, ExpiryFailsOldLeasesAndPublishesOnlyWhenStallDetectionIsSet) {
  pushes_pending(2);
  StallSnapshotCell cell;
  PeriodicSettings settings = PeriodicSettings::from("5s", std::nullopt);
  // Six seconds is past the 5 s timeout, so both leases are old enough to fail.
  advance(6 * kSec);
  // The perf counters are not part of this fixture's state and may already be above zero, so the
  // test compares the difference.
  const std::uint64_t failed_before = scheduler_perf().failed_transfer_keys.load();
  expire(settings, cell);
  EXPECT_EQ(scheduler_perf().failed_transfer_keys.load() - failed_before, 2u);
  EXPECT_FALSE(cell.latest().has_value());

  // The clock has not moved since the first pass, yet a snapshot appears now: the switch decides,
  // and the still empty cell has no earlier snapshot to hold it back.
  settings.publish_stall_snapshots = true;
  expire(settings, cell);
  EXPECT_TRUE(cell.latest().has_value());
}

TEST_F(PeriodicTest, ZeroTransferTimeoutExpiresNothing) {
  pushes_pending(2);
  StallSnapshotCell cell;
  // 1000 s is far beyond the 120 s default as well, so this would also catch a zero timeout
  // treated as unset, or as expiring at once.
  advance(1000 * kSec);
  expire(PeriodicSettings::from("0s", std::nullopt), cell);
  EXPECT_EQ(state().view().pending_transfers().size(), 2u);
}

}  // namespace
