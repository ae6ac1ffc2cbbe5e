// The whole-graph report with its cursor, the state changes after a cursor,
// and the task groups with their dependency graph.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "scheduler/observability/graph.hpp"
#include "scheduler/observability/groups.hpp"
#include "scheduler_fixture.hpp"
#include "core/scheduler/table_setup.hpp"

using zelkor::core::scheduler::testing::TableSetup;

namespace zelkor::scheduler::observability {
namespace {

using core::scheduler::testing::tables_for_setup;

using core::SchedulerTaskState;
using core::scheduler::GroupRecord;
using core::scheduler::testing::SchedulerTest;
using core::scheduler::testing::keys;
using core::scheduler::testing::spec;
namespace ev = core::scheduler::ev;

class GraphReportTest : public SchedulerTest {};

TEST_F(GraphReportTest, EmptyScheduler) {
  // dep_indptr has one entry more than there are tasks, so an empty graph still holds a single 0.
  EXPECT_EQ(graph_json(compute_graph(state(), 4)),
            R"({"generation":0,"cursor":0,"keys":[],"prefix_names":[],"prefix":[],"state":[],"dep_indptr":[0],)"
            R"("dep_indices":[],"timestamp_ms":4})");
}

TEST_F(GraphReportTest, OrdersByPriorityThenKeyAndLeavesOutMissingInputs) {
  // Submitted as x-2, y-1, x-1, so the expected order cannot come from submission order. Priority
  // {0, 5} sorts before {9, 5}, and x-2, whose priority is cleared below, goes last.
  auto x1 = spec("x-1", {}, {0, 5});
  auto y1 = spec("y-1", {"x-1", "absent"}, {9, 5});
  submit({spec("x-2"), y1, x1}, {});
  setup_t("x-2").priority.reset();
  const GraphReport r = compute_graph(state(), 0);
  EXPECT_EQ(r.keys, (std::vector<core::TaskKey>{"x-1", "y-1", "x-2"}));
  EXPECT_EQ(r.prefix_names, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.prefix, (std::vector<std::uint32_t>{0, 1, 0}));
  // The inputs of task i are dep_indices from dep_indptr[i] up to, but not including, dep_indptr[i
  // + 1]. Only y-1 at position 1 has a range, 0 to 1, and it holds 0, the position of x-1. Its
  // other input, absent, is no known task and gets no edge.
  EXPECT_EQ(r.dep_indptr, (std::vector<std::uint32_t>{0, 0, 1, 1}));
  EXPECT_EQ(r.dep_indices, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(r.generation, 1u);
  EXPECT_EQ(r.cursor, state().view().events().total());
}

TEST_F(GraphReportTest, TransitionsContinueFromTheReportsCursor) {
  add_worker("w1");
  submit({spec("a-0")}, {});
  const GraphReport before = compute_graph(state(), 0);
  // Nobody asked for a-0, so it stays Released, which is code 0. The second submission below names
  // it as wanted, and that sets it moving.
  ASSERT_EQ(before.state, (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(graph_transitions_json(compute_graph_transitions(state(), before.cursor)),
            R"({"cursor":)" + std::to_string(before.cursor) + R"(,"dropped":false,"keys":[],"states":[]})");

  submit({spec("a-0")}, keys({"a-0"}));
  task_erred("a-0", "w1", "x", "ValueError: x");
  const GraphTransitionsReport after = compute_graph_transitions(state(), before.cursor);
  EXPECT_FALSE(after.dropped);
  // Released to waiting to processing; the failure twice, as its own event
  // and as the change into Erred.
  EXPECT_EQ(after.keys, (std::vector<std::string>{"a-0", "a-0", "a-0", "a-0"}));
  // The codes are positions in the task state enum: 1 is waiting, 4 processing and 6 erred. The
  // placement logged on the way is no state change and adds no entry.
  EXPECT_EQ(after.states, (std::vector<std::uint8_t>{1, 4, 6, 6}));
  EXPECT_EQ(after.cursor, state().view().events().total());
  // The returned cursor is the log's total, so passing it back yields only later events and
  // repeats nothing.
  EXPECT_TRUE(compute_graph_transitions(state(), after.cursor).keys.empty());
}

TEST_F(GraphReportTest, CursorsAcrossAWrappedAndAClearedLog) {
  // After 25 events, numbered from 0, the log retains numbers 15 to 24.
  settings_.event_log_capacity = 10;
  for (int i = 0; i < 25; ++i)
    TableSetup::log_event(state(), ev::Transition{core::TaskKey("t-" + std::to_string(i)), SchedulerTaskState::Released,
                                     SchedulerTaskState::Waiting});
  // A reader at cursor 14 still needs event 14, which has been overwritten. The report says
  // dropped and gives no partial list, so the reader knows to fetch the whole graph again.
  const auto at14 = compute_graph_transitions(state(), 14);
  EXPECT_TRUE(at14.dropped);
  EXPECT_TRUE(at14.keys.empty());
  // 15 is the oldest retained event, so nothing was missed and all ten are returned.
  const auto at15 = compute_graph_transitions(state(), 15);
  EXPECT_FALSE(at15.dropped);
  ASSERT_EQ(at15.keys.size(), 10u);
  EXPECT_EQ(at15.keys.front(), "t-15");
  EXPECT_EQ(at15.keys.back(), "t-24");
  EXPECT_EQ(at15.cursor, 25u);
  EXPECT_TRUE(compute_graph_transitions(state(), std::nullopt).dropped);  // since 0

  // Clearing also restarts the event count, which leaves the reader's cursor of 25 beyond the new
  // total of 1. The report is then empty, not dropped, and returns 1 as the cursor to go on from.
  tables_for_setup(state()).events.clear();
  TableSetup::log_event(state(), ev::TaskErred{core::TaskKey("e"), core::WorkerAddress("w")});
  const auto stale = compute_graph_transitions(state(), 25);
  EXPECT_FALSE(stale.dropped);
  EXPECT_TRUE(stale.keys.empty());
  EXPECT_EQ(stale.cursor, 1u);
}

TEST(GraphTransitionsQueryTest, ParsesAndRefuses) {
  // An absent since is valid and stays unset; compute_graph_transitions then reads from 0.
  EXPECT_EQ(parse_graph_transitions_query("")->since, std::nullopt);
  EXPECT_EQ(parse_graph_transitions_query("since=12&x=y")->since, 12u);
  for (const char* bad : {"since=-1", "since=", "since=1&since=2"})
    EXPECT_FALSE(parse_graph_transitions_query(bad)) << bad;
}

// ---- groups

class GroupsTest : public SchedulerTest {
 protected:
  // A group record with its counts (released .. forgotten) and dependency
  // names; prefix 0 unless given.
  void group(std::string name, std::array<std::uint32_t, 8> counts, std::vector<std::string> deps = {},
             std::int64_t memory_bytes = 0, std::optional<std::string> metadata = std::nullopt,
             std::uint32_t prefix = 0) {
    // Writes the record straight into the scheduler's tables, without any tasks behind it, so a
    // test can choose counts and names that a real run would hardly produce.
    GroupRecord g;
    g.name = core::SharedText(name);
    g.creator_key = core::TaskKey(name + "-0");
    for (std::size_t i = 0; i < counts.size(); ++i) g.state_counts[i] = counts[i];
    g.dependency_names = std::move(deps);
    g.memory_bytes = memory_bytes;
    g.group_metadata = std::move(metadata);
    g.prefix = prefix;
    // The index entry must be the position the record is about to take, so it is added before
    // push_back. It also reads g.name, which has to happen before g is moved.
    tables_for_setup(state()).group_index.emplace(g.name, static_cast<std::uint32_t>(tables_for_setup(state()).groups.size()));
    tables_for_setup(state()).groups.push_back(std::move(g));
  }
  std::vector<std::string> row_names() {
    std::vector<std::string> out;
    for (const auto& r : compute_groups(state(), 0).groups) out.push_back(r.name);
    return out;
  }
};

TEST_F(GroupsTest, EmptyReports) {
  EXPECT_EQ(groups_json(compute_groups(state(), 3)), R"({"timestamp_ms":3,"groups":[]})");
  EXPECT_EQ(group_graph_json(compute_group_graph(state(), 3)),
            R"({"timestamp_ms":3,"names":[],"prefixes":[],"state":[],"total":[],"metadata":[],"dep_indptr":[0],)"
            R"("dep_indices":[]})");
}

// big leads with a total of 2. The others have 1 each, where mem wins by its 500 bytes and a, ab
// and b tie down to the name. Forgotten tasks do not count, so gone has a total of 0 and comes
// last despite its 9.
TEST_F(GroupsTest, RowsSortByTotalBytesThenName) {
  group("b", {1, 0, 0, 0, 0, 0, 0, 0});
  group("ab", {1, 0, 0, 0, 0, 0, 0, 0});
  group("a", {1, 0, 0, 0, 0, 0, 0, 0});
  group("big", {0, 2, 0, 0, 0, 0, 0, 0});
  group("mem", {0, 0, 0, 0, 0, 1, 0, 0}, {}, 500);
  group("gone", {0, 0, 0, 0, 0, 0, 0, 9});
  EXPECT_EQ(row_names(), (std::vector<std::string>{"big", "mem", "a", "ab", "b", "gone"}));
}

TEST_F(GroupsTest, RowJson) {
  // Takes index 0 of the prefix table, which group() uses by default. The group stale points to
  // index 42, outside the table, and gets an empty prefix in its row.
  tables_for_setup(state()).prefixes.emplace_back().name = core::SharedText("inc");
  group("g", {1, 2, 3, 4, 5, 6, 7, 8}, {}, -5, "m\"1");
  group("stale", {0, 0, 0, 0, 0, 0, 0, 1}, {}, 0, std::nullopt, 42);
  tables_for_setup(state()).groups[0].cumulative_duration = 1.5;
  tables_for_setup(state()).groups[0].cumulative_bytes = 99;
  // JSON has no NaN, so the duration is written as null.
  tables_for_setup(state()).groups[1].cumulative_duration = std::nan("");
  // The total of g is 28, the sum of 1 to 7, without the 8 forgotten. Byte counts are signed, so
  // -5 is printed as it is. A group without metadata has no metadata key at all.
  EXPECT_EQ(groups_json(compute_groups(state(), 1)),
            R"({"timestamp_ms":1,"groups":[)"
            R"({"name":"g","prefix":"inc","example_key":"g-0","released":1,"waiting":2,"queued":3,"no_worker":4,)"
            R"("processing":5,"memory":6,"erred":7,"forgotten":8,"total":28,"memory_bytes":-5,)"
            R"("cumulative_duration":1.5,"cumulative_bytes":99,"metadata":"m\"1"},)"
            R"({"name":"stale","prefix":"","example_key":"stale-0","released":0,"waiting":0,"queued":0,)"
            R"("no_worker":0,"processing":0,"memory":0,"erred":0,"forgotten":1,"total":0,"memory_bytes":0,)"
            R"("cumulative_duration":null,"cumulative_bytes":0}]})");
}

// A lists B twice, itself and an unknown name, and only one edge to B remains. A and B depend on
// each other, so neither ever becomes ready.
TEST_F(GroupsTest, GraphOrderEdgesAndCycles) {
  //                     Rel Wai Que NoW Pro Mem Err Fgt
  group("A", {1, 0, 0, 0, 0, 0, 0, 0}, {"B", "A", "B", "nobody"});
  group("B", {0, 1, 0, 0, 0, 1, 0, 0}, {"A"}, 0, "meta");
  group("x", {0, 0, 0, 0, 0, 1, 0, 0}, {"gone"});
  // Only forgotten tasks are left here, so the group is not in the graph, and the edge that x has
  // to it disappears too.
  group("gone", {0, 0, 0, 0, 0, 0, 0, 3});
  group("C", {0, 0, 0, 0, 9, 0, 1, 0});
  group("b", {0, 0, 0, 0, 1, 0, 0, 0}, {"C"});
  const GroupGraphReport r = compute_group_graph(state(), 0);
  // C, then b (ready once C is placed, before x by name), x; the cycle last.
  EXPECT_EQ(r.names, (std::vector<std::string>{"C", "b", "x", "A", "B"}));
  // One code stands for each group. C is erred (6) from a single failure beside nine processing
  // tasks, and B is waiting (1) although another of its tasks is in memory.
  EXPECT_EQ(r.state, (std::vector<std::uint8_t>{6, 4, 5, 0, 1}));
  EXPECT_EQ(r.total, (std::vector<std::uint64_t>{10, 1, 1, 1, 2}));
  EXPECT_EQ(r.dep_indptr, (std::vector<std::uint32_t>{0, 0, 1, 1, 2, 3}));
  // b points to C at 0, A to B at 4 and B to A at 3. The last two edges keep the cycle visible,
  // even though it could not be ordered.
  EXPECT_EQ(r.dep_indices, (std::vector<std::uint32_t>{0, 4, 3}));
  // Runs parallel to names, so a group without metadata keeps an empty slot, written as null in
  // the JSON. The rows of groups_json leave the key out instead.
  EXPECT_EQ(r.metadata, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, std::nullopt,
                                                                  std::nullopt, "meta"}));
  EXPECT_NE(group_graph_json(r).find(R"("metadata":[null,null,null,null,"meta"])"), std::string::npos);
}

TEST_F(GroupsTest, GroupsMadeByIngestion) {
  add_worker("w1");
  // The group is named by the argument, while its prefix p comes from the task keys.
  submit_group({spec("p-0"), spec("p-1")}, keys({"p-0", "p-1"}), "grp");
  finish("w1", "p-0", 10);
  const GroupsReport r = compute_groups(state(), 0);
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].name, "grp");
  EXPECT_EQ(r.groups[0].prefix, "p");
  EXPECT_EQ(r.groups[0].example_key, "p-0");
  EXPECT_EQ(r.groups[0].total, 2u);
  // Only p-0 has finished, so one of the two tasks is in memory and the group holds its 10 bytes.
  EXPECT_EQ(r.groups[0].memory, 1u);
  EXPECT_EQ(r.groups[0].memory_bytes, 10);
}

}  // namespace
}  // namespace zelkor::scheduler::observability
