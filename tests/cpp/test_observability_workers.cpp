// The worker reports from scheduler states built through the state
// machine: the row of one worker, the list, and one worker's tasks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "report_test_support.hpp"
#include "scheduler/observability/workers.hpp"
#include "scheduler_fixture.hpp"
#include "core/scheduler/table_setup.hpp"

using zelkor::core::scheduler::testing::TableSetup;

namespace zelkor::scheduler::observability {
namespace {

using core::scheduler::testing::keys;
using test::member_names;
using test::row_keys;
using core::scheduler::testing::on;
using core::scheduler::testing::SchedulerTest;
using core::scheduler::testing::spec;
namespace ev = core::scheduler::ev;

// Drives the scheduler through submits, finishes, failures and heartbeats, then checks what the
// worker reports read back from the resulting state. Where the state machine would not give the
// wanted shape, tests write to a worker's key sets or to the event log directly. The reports join
// several sources: the worker's own sets and last heartbeat, the task records, and the logged
// failure events that tie an erred task to a worker. Checks cover row order, limits against
// totals, and the order of JSON members.
class WorkerReportsTest : public SchedulerTest {
 protected:
  // The exception text and traceback are fixed, so tests vary just the key and the worker that
  // reported the failure.
  void erred(std::string key, std::string worker) {
    task_erred(key, worker, "exc", "Traceback\nValueError: x\n");
  }
};

TEST_F(WorkerReportsTest, RowTakesRecordAndHeartbeatFiguresInKeyOrder) {
  add_worker("tcp://a:1", 2, 1'000'000);
  add_worker("tcp://b:1");
  // x-1 and x-2 run on a; y is held by a; z runs on b.
  submit({on(spec("y"), "tcp://a:1")}, keys({"y"}));
  // y has to finish before the next submit, so that it counts as held data on a while x-1 and x-2,
  // which depend on it, are still processing there.
  finish("tcp://a:1", "y", 64);
  submit({on(spec("x-1", {"y"}), "tcp://a:1"), on(spec("x-2", {"y"}), "tcp://a:1"), on(spec("z"), "tcp://b:1")},
         keys({"x-1", "x-2", "z"}));
  core::WorkerMetrics m;
  m.cpu_percent = 12.5;
  m.memory_bytes = 7;
  m.bytes_sent = 11;
  m.spill_count = 3;
  m.paused = true;
  m.allocator_releasable_top_bytes = 99;
  // The heartbeat carries the figures the scheduler does not work out itself, such as CPU use,
  // bytes sent and the paused flag. The task counts checked below come from the scheduler's own
  // sets.
  send(core::to_scheduler::Heartbeat{core::WorkerAddress("tcp://a:1"), m});

  WorkerProgress a = worker_progress(w("tcp://a:1"));
  EXPECT_EQ(a.address, "tcp://a:1");
  EXPECT_EQ((std::array{a.processing, a.in_memory, a.tasks_with_data}), (std::array<std::uint64_t, 3>{2, 1, 1}));
  EXPECT_EQ(a.memory_limit, 1'000'000u);
  EXPECT_EQ(a.bytes_sent, 11u);
  EXPECT_TRUE(a.paused);
  EXPECT_FALSE(a.prefixes_truncated);
  ASSERT_EQ(a.prefixes.size(), 2u);
  // The breakdown groups by key prefix, so x-1 and x-2 both count under "x", while y, already
  // finished, counts under memory.
  EXPECT_EQ(a.prefixes.find("x")->second.processing, 2u);
  EXPECT_EQ(a.prefixes.find("y")->second.memory, 1u);

  WorkerListReport list = compute_workers_report(state(), 5);
  const boost::json::object report = boost::json::parse(workers_json(list)).as_object();
  EXPECT_EQ(member_names(report), (std::vector<std::string>{"timestamp_ms", "idle", "workers"}));
  const boost::json::object& row = report.at("workers").as_array().at(0).as_object();
  // Pins the order of the members as well as their names, since parsing keeps the order of the
  // text.
  EXPECT_EQ(member_names(row),
            (std::vector<std::string>{
                "address", "cpu_percent", "memory_bytes", "managed_memory_bytes", "data_count", "processing",
                "in_memory", "occupancy", "bytes_produced", "bytes_received", "bytes_sent", "tasks_with_data",
                "spilled_count", "spilled_bytes", "spill_count", "spill_write_ns", "unspill_count", "unspill_bytes",
                "unspill_read_ns", "ready_count", "executing_count", "waiting_on_disk_count", "waiting_count",
                "paused", "active_io", "spill_failed_count", "spill_failing", "inbound_in_flight_bytes",
                "transfer_send_serialized_bytes", "transfer_send_compressed_bytes", "spill_serialized_bytes",
                "spill_compressed_bytes",
                "unspill_current_compressed_bytes", "unspill_decompressed_bytes", "transient_memory_bytes",
                "allocator_arena_bytes", "allocator_allocated_bytes", "allocator_free_bytes", "allocator_mmap_bytes",
                "allocator_releasable_top_bytes", "memory_limit", "prefixes", "prefixes_truncated"}));
  EXPECT_EQ(row.at("cpu_percent"), 12.5);
  // Boost.JSON compares objects without regard to member order, so this checks the two counts and
  // not which is written first.
  EXPECT_EQ(row.at("prefixes").at("x"), (boost::json::object{{"processing", 2}, {"memory", 0}}));
  EXPECT_EQ(row.at("paused"), true);
  // A float with no fraction is still written as a float.
  EXPECT_NE(workers_json(list).find(R"("occupancy":)"), std::string::npos);
  // Worker b was added without a memory limit, which is written as null, so the member is present
  // in both rows.
  EXPECT_TRUE(report.at("workers").as_array().at(1).at("memory_limit").is_null());
}

TEST_F(WorkerReportsTest, PrefixBreakdownIsSkippedForHugeWorkers) {
  add_worker("w");
  auto& ws = setup_w("w");
  // The keys go straight into the worker's sets, with no task records behind them; the counts and
  // the prefix breakdown need just the keys.
  for (int i = 0; i < 30'000; ++i) ws.processing.insert(core::TaskKey("p-" + std::to_string(i)));
  for (int i = 0; i < 20'001; ++i) ws.has_what.insert(core::TaskKey("h-" + std::to_string(i)));
  WorkerProgress p = worker_progress(ws);
  // 30,000 processing and 20,001 held keys make 50,001, enough to skip the breakdown. The two
  // counts stay exact, so only the per-prefix detail is lost.
  EXPECT_TRUE(p.prefixes_truncated);
  EXPECT_TRUE(p.prefixes.empty());
  EXPECT_EQ(p.processing, 30'000u);
  EXPECT_EQ(p.in_memory, 20'001u);
  ws.has_what.erase(core::TaskKey("h-0"));
  // With one key fewer the sum is exactly 50,000, and the breakdown is made again.
  EXPECT_FALSE(worker_progress(ws).prefixes_truncated);
}

TEST_F(WorkerReportsTest, ListSortsAddressesBytewiseAndKeepsIdleOrder) {
  add_worker("10.0.0.2:9000");
  add_worker("10.0.0.10:9000");
  add_worker("10.0.0.1:9000");
  submit({on(spec("t"), "10.0.0.1:9000")}, keys({"t"}));
  WorkerListReport r = compute_workers_report(state(), 0);
  std::vector<std::string> addresses;
  for (const auto& p : r.workers) addresses.push_back(p.address);
  EXPECT_EQ(addresses, (std::vector<std::string>{"10.0.0.10:9000", "10.0.0.1:9000", "10.0.0.2:9000"}));
  std::vector<std::string> idle;
  // The expected idle list is read from the state by index, because the report keeps that order
  // and does not sort it as it sorts the workers.
  for (std::size_t i = 0; i < state().view().free_thread_workers().size(); ++i)
    idle.emplace_back(state().view().free_thread_workers().at(i).view());
  EXPECT_EQ(r.idle, idle);
  EXPECT_EQ(r.idle.size(), 2u);
}

TEST_F(WorkerReportsTest, DetailRowsOrderedAndLimited) {
  add_worker("w");
  // An unknown address gives an empty optional, not a report with no rows.
  EXPECT_FALSE(compute_worker_detail_report(state(), "nobody", 50, 0).has_value());

  submit({on(spec("b"), "w"), on(spec("c"), "w"), on(spec("a"), "w")}, keys({"a", "b", "c"}));
  finish("w", "b", 10);
  finish("w", "c", 30);
  finish("w", "a", 30);
  submit({on(spec("q-2"), "w"), on(spec("q-1"), "w")}, keys({"q-1", "q-2"}));
  // A processing key whose record is gone.
  setup_w("w").processing.insert(core::TaskKey("ghost"));

  auto r = compute_worker_detail_report(state(), "w", 50, 9);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->timestamp_ms, 9u);
  // Held tasks go by size, largest first, and then by key: a and c tie at 30 and b follows with
  // 10, although b finished first.
  EXPECT_EQ(row_keys(r->in_memory), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(row_keys(r->processing), (std::vector<std::string>{"ghost", "q-1", "q-2"}));
  const WorkerTaskRow& ghost = r->processing[0];
  // With no record to read, the row takes its state from the set that holds the key, a size of 0
  // and a duration of -1, which marks the average as unknown.
  EXPECT_EQ(ghost.state, "Processing");
  EXPECT_EQ(ghost.nbytes, 0);
  EXPECT_EQ(ghost.duration_avg, -1.0);
  EXPECT_EQ(r->in_memory[0].state, "Memory");
  EXPECT_EQ(r->in_memory[0].nbytes, 30);
  EXPECT_GT(r->in_memory[0].duration_avg, 0.0);

  auto none = compute_worker_detail_report(state(), "w", 0, 0);
  EXPECT_TRUE(none->processing.empty() && none->in_memory.empty() && none->erred.empty());
  // Totals count the whole sets even when the limit is 0: ghost, q-1 and q-2 are processing, and
  // a, b and c are in memory.
  EXPECT_EQ((std::array{none->processing_total, none->in_memory_total}), (std::array<std::uint64_t, 2>{3, 3}));
  // The limit applies after sorting, so the two largest tasks remain.
  EXPECT_EQ(row_keys(compute_worker_detail_report(state(), "w", 2, 0)->in_memory),
            (std::vector<std::string>{"a", "c"}));

  const boost::json::object json = boost::json::parse(worker_detail_json(*r)).as_object();
  EXPECT_EQ(member_names(json),
            (std::vector<std::string>{"timestamp_ms", "worker", "processing_total", "in_memory_total", "erred_total",
                                      "processing", "in_memory", "erred"}));
  EXPECT_EQ(member_names(json.at("in_memory").as_array().at(0).as_object()),
            (std::vector<std::string>{"key", "state", "nbytes", "n_dependencies", "n_dependents", "duration_avg"}));
  // Brings the processing set back in step with the task records before the test ends.
  setup_w("w").processing.erase(core::TaskKey("ghost"));
}

TEST_F(WorkerReportsTest, ErredRowsFollowTheNewestEventStillLogged) {
  add_worker("w1");
  add_worker("w2");
  submit({on(spec("moved"), "w1"), on(spec("here"), "w1"), on(spec("fine"), "w1")},
         keys({"moved", "here", "fine"}));
  erred("moved", "w1");
  erred("here", "w1");
  finish("w1", "fine");
  // "moved" failed again elsewhere; "fine" failed once but is in memory now.
  TableSetup::log_event(state(), ev::TaskErred{core::TaskKey("moved"), core::WorkerAddress("w2")});
  // Logging an event does not change the task, so "fine" stays in memory and "moved" stays erred.
  // That lets the log and the task states disagree, which is the case under test.
  TableSetup::log_event(state(), ev::TaskErred{core::TaskKey("fine"), core::WorkerAddress("w1")});

  auto on_w1 = compute_worker_detail_report(state(), "w1", 50, 0);
  // A row needs a task that is erred now and whose newest failure event names this worker. "here"
  // meets both, "moved" now belongs to w2, and "fine" fails on its state.
  EXPECT_EQ(row_keys(on_w1->erred), std::vector<std::string>{"here"});
  EXPECT_EQ(on_w1->erred_total, 1u);
  EXPECT_EQ(on_w1->erred[0].state, "Erred");
  EXPECT_EQ(row_keys(compute_worker_detail_report(state(), "w2", 50, 0)->erred), std::vector<std::string>{"moved"});
  // As with the other lists, a limit of 0 empties the rows but leaves the total.
  EXPECT_EQ(compute_worker_detail_report(state(), "w1", 0, 0)->erred_total, 1u);
}

TEST_F(WorkerReportsTest, ErredEventsThatLeftTheLogCountNoMore) {
  settings_.event_log_capacity = 8;
  add_worker("w1");
  submit({on(spec("e"), "w1")}, keys({"e"}));
  erred("e", "w1");
  EXPECT_EQ(compute_worker_detail_report(state(), "w1", 50, 0)->erred_total, 1u);
  // Eight further events fill a log of capacity 8 and push out the failure. They are log entries
  // alone: no worker "x" joins, and the task is still erred.
  for (int i = 0; i < 8; ++i) TableSetup::log_event(state(), ev::WorkerAdded{core::WorkerAddress("x")});
  // With the event gone, nothing ties the erred task to w1, so the total drops to 0 along with the
  // rows.
  EXPECT_EQ(compute_worker_detail_report(state(), "w1", 50, 0)->erred_total, 0u);
}

}  // namespace
}  // namespace zelkor::scheduler::observability
