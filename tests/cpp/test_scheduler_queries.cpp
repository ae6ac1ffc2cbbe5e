// State queries: the dump text, the structured report and its flags, task
// states.

#include <gtest/gtest.h>

#include "core/scheduler/validator.hpp"
#include "scheduler/inbound/queries.hpp"
#include "scheduler_fixture.hpp"

using namespace zelkor;
using namespace zelkor::core::scheduler::testing;
using zelkor::scheduler::answer_state_query;
using zelkor::scheduler::dump_state;
using zelkor::scheduler::scheduler_state_info;
namespace ts = core::to_scheduler;
namespace qr = core::query_response;

namespace {

class QueriesTest : public SchedulerTest {
 protected:
  // Uses the fixture's clock mono_ns_ as the time of the query. Callers unwrap the reply with
  // std::get, which throws when the answer is of another kind, so a wrong reply type fails the
  // test as well.
  core::SchedulerQueryResponse ask(core::SchedulerMessage query) {
    return answer_state_query(state(), query, mono_ns_);
  }
};

// The whole text is compared, so a section heading printed for an empty section would fail here.
TEST_F(QueriesTest, DumpOfAnEmptySchedulerIsTheTitleAndTheCounts) {
  EXPECT_EQ(dump_state(state()), "=== Scheduler State ===\nWorkers: 0  Clients: 0  Tasks: 0\n");
}

TEST_F(QueriesTest, DumpListsWorkersByAddressAndTasksBySectionAndKey) {
  // w2 registers before w1, so the address order expected below cannot come from registration
  // order.
  add_worker("w2");
  add_worker("w1");
  // Only y is wanted. x runs because y needs it, y waits for x, and lonely has neither a client
  // nor a dependent, so nothing makes it run.
  submit({spec("x"), spec("y", {"x"}), spec("lonely")}, keys({"y"}));
  // Either worker may receive x, so the expected text is built from the actual placement. The
  // address is copied into a string because it is needed again to finish x, after which x is no
  // longer processing.
  const std::string worker = std::string(*t("x").processing_on);
  const std::string expected = "=== Scheduler State ===\n"
                               "Workers: 2  Clients: 1  Tasks: 3\n"
                               "\n--- Workers ---\n"
                               "w1: processing=" + std::string(worker == "w1" ? "1" : "0") + " has=0\n"
                               "w2: processing=" + std::string(worker == "w2" ? "1" : "0") + " has=0\n"
                               "\n--- Processing (1) ---\n"
                               "\n  x\n"
                               "    processing_on: " + worker + "\n"
                               "    waiters: y\n"
                               "\n--- Waiting (1) ---\n"
                               "\n  y\n"
                               "    waiting_on: x\n"
                               "    who_wants: c1\n";
  // "lonely" is Released: counted, not listed.
  EXPECT_EQ(dump_state(state()), expected);

  // Finishing x stores it in memory and frees y, whose only input it was, to start processing. No
  // task waits any more, so the Waiting heading has to vanish too. The search for y stops before
  // the address, since either worker may get it.
  finish(worker, "x");
  const std::string after = dump_state(state());
  EXPECT_NE(after.find("\n--- Processing (1) ---\n\n  y\n    processing_on: "), std::string::npos) << after;
  EXPECT_NE(after.find("\n--- Memory (1) ---\nx\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("Waiting"), std::string::npos) << after;
}

TEST_F(QueriesTest, DumpShowsAValidationFailureFirstAndChangesNothing) {
  add_worker("w1");
  // A worker record claiming a key no task has breaks the state's rules.
  setup_w("w1").has_what.insert(core::TaskKey("ghost"));
  const std::string dump = dump_state(state());
  ASSERT_TRUE(dump.starts_with("!!! VALIDATION ERROR !!!\n")) << dump;
  // Validating again after the dump has to find the same error. This gives the exact text expected
  // in the dump, and shows that the dump did not repair the record it complained about.
  const auto error = try_validate_state(state().view());
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(dump.starts_with("!!! VALIDATION ERROR !!!\n" + error->to_text() + "\n\n=== Scheduler State ===\n"))
      << dump;
}

TEST_F(QueriesTest, TaskStateQueries) {
  add_worker("w1");
  submit({spec("x")}, keys({"x"}));
  auto one = std::get<qr::TaskState>(ask(ts::QueryTaskState{core::TaskKey("x"), 7}));
  EXPECT_EQ(one.query_id, 7u);
  EXPECT_EQ(one.state, std::optional<std::string>("Processing"));
  // An unknown key still gets an answer: the key is echoed and the state is nullopt, which keeps
  // it distinct from a task in some state.
  auto missing = std::get<qr::TaskState>(ask(ts::QueryTaskState{core::TaskKey("nope"), 8}));
  EXPECT_EQ(missing.key, "nope");
  EXPECT_EQ(missing.state, std::nullopt);
  auto all = std::get<qr::AllTaskStates>(ask(ts::QueryAllTaskStates{9}));
  ASSERT_EQ(all.states.size(), 1u);
  EXPECT_EQ(all.states[0].first, "x");
  EXPECT_EQ(all.states[0].second, "Processing");
  auto dump = std::get<qr::DumpState>(ask(ts::QueryDumpState{10}));
  EXPECT_EQ(dump.dump, dump_state(state()));
}

TEST_F(QueriesTest, StructuredReportFlags) {
  add_worker("w2", 3);
  add_worker("w1", 2);
  submit({spec("a"), spec("b")}, keys({"a", "b"}));
  struct Case {
    bool tasks, workers;
    std::vector<core::TaskKey> keys;
    std::vector<std::string> expect_tasks;
    std::vector<std::string> expect_workers;
  };
  // The first case asks for no rows. In the second, the keys b, missing, a give rows b, a: request
  // order is kept and the unknown key is skipped without an error. In the third, the workers flag
  // alone brings rows.
  const Case cases[] = {
      {false, false, {}, {}, {}},
      {true, false, keys({"b", "missing", "a"}), {"b", "a"}, {}},
      {false, true, {}, {}, {"w2", "w1"}},  // registration order
  };
  for (const auto& c : cases) {
    auto info = std::get<qr::SchedulerState>(ask(ts::QuerySchedulerState{1, c.keys, c.tasks, c.workers})).state;
    std::vector<std::string> tasks, workers;
    for (auto& row : info.tasks) tasks.push_back(row.key.str());
    for (auto& row : info.workers) workers.push_back(row.address.str());
    EXPECT_EQ(tasks, c.expect_tasks);
    EXPECT_EQ(workers, c.expect_workers);
    // Filled whatever the flags say.
    EXPECT_EQ(info.n_workers, 2u);
    // Threads add up over both workers, 3 + 2 = 5, even in the case that returns no worker rows.
    EXPECT_EQ(info.total_threads, 5u);
    EXPECT_EQ(info.total_memory, 2 * (1ull << 33));
  }
  // With the tasks flag set, an empty key list selects every task rather than none.
  auto every = scheduler_state_info(state(), {}, true, false, mono_ns_);
  EXPECT_EQ(every.tasks.size(), 2u);
}

TEST_F(QueriesTest, WorkerRowsCarryRegistrationAndLastHeartbeat) {
  add_worker("w1", 4);
  core::WorkerMetrics m;
  m.cpu_percent = 12.5;
  m.memory_bytes = 1000;
  m.data_count = 3;
  m.spilled_count = 2;
  m.spilled_bytes = 200;
  m.executing_count = 1;
  send(ts::Heartbeat{core::WorkerAddress("w1"), m});
  // Moves the clock 2,500,000,000 ns past the heartbeat, which the row reports as 2.5 seconds
  // since the worker was last seen.
  mono_ns_ += 2'500'000'000;
  auto info = scheduler_state_info(state(), {}, false, true, mono_ns_);
  ASSERT_EQ(info.workers.size(), 1u);
  const auto& row = info.workers[0];
  EXPECT_EQ(row.nthreads, 4u);
  EXPECT_EQ(row.memory_total, 1ull << 33);
  EXPECT_EQ(row.memory_used, 1000u);
  EXPECT_EQ(row.cpu_percent, 12.5);
  EXPECT_EQ(row.data_count, 3u);
  EXPECT_EQ(row.spilled_count, 2u);
  EXPECT_EQ(row.spilled_bytes, 200u);
  EXPECT_EQ(row.executing_count, 1u);
  EXPECT_DOUBLE_EQ(row.last_seen_secs, 2.5);
  // A clock reading before the heartbeat gives 0.
  EXPECT_EQ(scheduler_state_info(state(), {}, false, true, 0).workers[0].last_seen_secs, 0.0);
}

}  // namespace
