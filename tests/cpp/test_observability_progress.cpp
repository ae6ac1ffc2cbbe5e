// Progress per key prefix and the progress report, from hand-built prefix
// records and from scheduler states driven through real graphs.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <array>
#include <cmath>
#include <string>

#include "scheduler/observability/progress.hpp"
#include "scheduler_fixture.hpp"
#include "core/scheduler/table_setup.hpp"

namespace zelkor::scheduler::observability {
namespace {

using core::scheduler::testing::tables_for_setup;

namespace json = boost::json;
using core::scheduler::PrefixRecord;
using core::scheduler::testing::SchedulerTest;
using core::scheduler::testing::keys;
using core::scheduler::testing::spec;

// Counts in state order: Released, Waiting, Queued, NoWorker, Processing,
// Memory, Erred, Forgotten.
PrefixRecord prefix(std::string name, std::array<std::uint32_t, 8> counts, double duration_average = -1.0) {
  PrefixRecord p;
  p.name = core::SharedText(name);
  // The array index is the state's position in the order above, so a reordering of the states
  // would silently shift the counts in these tests.
  for (std::size_t i = 0; i < counts.size(); ++i) p.state_counts[i] = counts[i];
  p.duration_average = duration_average;
  return p;
}

TEST(TaskPrefixProgressTest, ListsPrefixesInPlayWithTheirTimeLeft) {
  // One record for each case: only forgotten tasks, no known average, only erred tasks, a mix of
  // states, and an average that is not a number.
  const std::vector<PrefixRecord> records{
      prefix("forgotten", {0, 0, 0, 0, 0, 0, 0, 9}),
      prefix("released", {2, 0, 0, 0, 0, 0, 0, 0}),
      prefix("erred", {0, 0, 0, 0, 0, 0, 1, 0}),
      prefix("mixed", {0, 3, 1, 1, 2, 4, 0, 0}, 2.0),
      prefix("unknown", {0, 3, 0, 0, 0, 0, 0, 0}, std::nan("")),
  };
  const auto rows = compute_task_prefix_progress(records);
  // Four of five: a prefix with nothing but forgotten tasks gets no row. The assertion stops the
  // test before the rows are indexed.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].name, "released");
  // The default average of -1.0 means none is known, and the time left is then -1.0 as well, not a
  // product with it.
  EXPECT_EQ(rows[0].time_remaining, -1.0);
  EXPECT_EQ(rows[1].name, "erred");
  // Memory tasks are done: waiting, queued, no-worker and processing remain.
  EXPECT_EQ(rows[2].name, "mixed");
  // 3 waiting + 1 queued + 1 no-worker + 2 processing = 7 tasks, times an average of 2.0.
  EXPECT_DOUBLE_EQ(rows[2].time_remaining, 14.0);
  EXPECT_EQ(rows[3].name, "unknown");
  // A NaN average counts as unknown too. Multiplied by the 3 waiting tasks it would stay NaN and
  // could not be written as a JSON number.
  EXPECT_EQ(rows[3].time_remaining, -1.0);
}

TEST(TaskPrefixProgressTest, JsonKeysInOrderWithFloatsAsFloats) {
  // Eight different counts reveal a swapped position. The time left is (2 + 3 + 4 + 5) * 0.5 =
  // 7.0.
  PrefixRecord p = prefix("a\"b", {1, 2, 3, 4, 5, 6, 7, 8}, 0.5);
  // The byte count is signed and is written as it stands, without being raised to zero.
  p.memory_bytes = -3;
  p.cumulative_duration = 2.0;
  p.cumulative_bytes = 10;
  std::string out;
  append_json_value(out, compute_task_prefix_progress({p}).at(0));
  EXPECT_EQ(out,
            R"({"name":"a\"b","state_counts":[1,2,3,4,5,6,7,8],"duration_average":0.5,"memory_bytes":-3,)"
            R"("cumulative_duration":2.0,"cumulative_bytes":10,"time_remaining":7.0})");
}

class ProgressReportTest : public SchedulerTest {
 protected:
  // Goes through the JSON text and parses it again, so the tests see what a client would. 77 is
  // the timestamp, 5 the completed and 9 the submitted tasks. A text that is no JSON object throws
  // and fails the test.
  json::object report_json() {
    return json::parse(progress_json(compute_progress_report(state(), 77, TaskCounters{5, 9}))).as_object();
  }
};

TEST_F(ProgressReportTest, EmptySchedulerGivesEmptyRowsAndZeroTotals) {
  const json::object r = report_json();
  EXPECT_EQ(r.at("timestamp_ms"), 77);
  EXPECT_EQ(r.at("tasks_completed"), 5);
  EXPECT_EQ(r.at("tasks_submitted"), 9);
  EXPECT_EQ(r.at("total_threads"), 0);
  EXPECT_TRUE(r.at("workers").as_array().empty());
  const json::object& totals = r.at("totals").as_object();
  EXPECT_EQ(totals.at("address"), "");
  // The totals row has the shape of a worker row, but its address is empty and its limit is null
  // rather than 0.
  EXPECT_TRUE(totals.at("memory_limit").is_null());
  EXPECT_EQ(totals.at("processing"), 0);
  EXPECT_EQ(totals.at("prefixes_truncated"), false);
  EXPECT_TRUE(r.at("queued").as_object().empty());
  EXPECT_TRUE(r.at("prefixes").as_array().empty());
  EXPECT_TRUE(r.at("prefix_stats").as_object().empty());
  // Key order of the report.
  std::vector<std::string> order;
  // Boost.JSON iterates a parsed object in the order of the text, so this is the order the report
  // was written in.
  for (const auto& kv : r) order.emplace_back(kv.key());
  EXPECT_EQ(order, (std::vector<std::string>{"timestamp_ms", "tasks_completed", "tasks_submitted", "total_threads",
                                             "workers", "totals", "queued", "prefixes", "prefix_stats"}));
}

TEST_F(ProgressReportTest, PrefixStatsEstimateAndDependentsOnlyEntries) {
  // The records go straight into the prefix table without any tasks behind them, so the numbers
  // below come from these counts alone.
  tables_for_setup(state()).prefixes.push_back(prefix("mixed", {0, 3, 1, 1, 2, 0, 0, 0}, 2.0));
  tables_for_setup(state()).prefixes.push_back(prefix("fresh", {0, 1, 0, 0, 0, 0, 0, 0}));
  PrefixRecord upstream = prefix("gone", {0, 0, 0, 0, 0, 0, 0, 4}, 3.0);
  // "gone" has only forgotten tasks, but "mixed" still depends on it. This link is what keeps an
  // entry for it in prefix_stats.
  upstream.dependents[core::SharedText("mixed")] = 2;
  tables_for_setup(state()).prefixes.push_back(upstream);
  tables_for_setup(state()).prefixes.push_back(prefix("queued", {0, 0, 7, 0, 0, 0, 0, 0}));

  const json::object r = report_json();
  const json::object& stats = r.at("prefix_stats").as_object();
  // No-worker tasks are left out of this estimate, unlike time_remaining.
  EXPECT_EQ(stats.at("mixed").at("time_estimate"), 12.0);
  // Boost.JSON holds an integer and a double unequal, so comparing with 2.0 also checks that the
  // value was written as a float.
  EXPECT_EQ(stats.at("mixed").at("duration_avg"), 2.0);
  EXPECT_EQ(stats.at("fresh").at("duration_avg"), -1.0);
  // With no known average the estimate is 0.0, whereas time_remaining would be -1.0.
  EXPECT_EQ(stats.at("fresh").at("time_estimate"), 0.0);
  // All forgotten: no row, but an entry for what depends on it.
  const json::object& gone = stats.at("gone").as_object();
  EXPECT_EQ(gone.at("waiting"), 0);
  // The record's own average of 3.0 is not carried over: such an entry is all defaults except for
  // its dependents.
  EXPECT_EQ(gone.at("duration_avg"), 0.0);
  EXPECT_EQ(gone.at("dependents"), (json::object{{"mixed", 2}}));
  // Only prefixes with queued tasks are listed; "fresh" has none and gets no key, not a zero.
  EXPECT_EQ(r.at("queued"), (json::object{{"mixed", 1}, {"queued", 7}}));
  std::vector<std::string> names;
  for (const auto& row : r.at("prefixes").as_array()) names.emplace_back(row.at("name").as_string());
  // Rows keep the order of the prefix table, and "gone" is skipped.
  EXPECT_EQ(names, (std::vector<std::string>{"mixed", "fresh", "queued"}));
}

TEST_F(ProgressReportTest, DependentsComeFromTheTaskTableOnlyWhenNoneAreRecorded) {
  add_worker("w1");
  // b-1 depends on a-1, a-1 on a-2.
  submit({spec("a-2"), spec("a-1", {"a-2"}), spec("b-1", {"a-1"})}, keys({"b-1"}));
  const auto dependents_of_a = [&] {
    return report_json().at("prefix_stats").at("a").at("dependents").as_object();
  };
  // The recorded dependents leave out the prefix itself: a-1 depending on a-2 adds no "a" here.
  EXPECT_EQ(dependents_of_a(), (json::object{{"b", 1}}));

  // With the records emptied, the report falls back to the links between tasks, where a-2 has the
  // dependent a-1 and a-1 has b-1. That path does count a prefix as its own dependent.
  for (auto& p : tables_for_setup(state()).prefixes) p.dependents.clear();
  EXPECT_EQ(dependents_of_a(), (json::object{{"a", 1}, {"b", 1}}));
}

TEST_F(ProgressReportTest, WorkerRowsSumIntoTotalsWhosePrefixesComeFromTheScheduler) {
  add_worker("w1", 2, 1000);
  add_worker("w2", 3);
  submit({spec("x-1"), spec("x-2"), spec("y-1")}, keys({"x-1", "x-2", "y-1"}));
  // The scheduler chooses the worker, so the test asks for it. It must be read before finish,
  // while x-1 is still processing.
  const std::string where = std::string(t("x-1").processing_on->view());
  finish(where, "x-1", 64);
  // Metrics are set by hand to values whose sums, 3.5 and 15, match neither worker alone.
  setup_w("w1").metrics.cpu_percent = 1.5;
  setup_w("w2").metrics.cpu_percent = 2.0;
  setup_w("w1").metrics.bytes_sent = 10;
  setup_w("w2").metrics.bytes_sent = 5;
  // A row past the breakdown limit still counts its keys.
  for (std::size_t i = 0; i <= kMaxPrefixBreakdownKeys; ++i) setup_w("w2").processing.insert(core::SharedText("z-" + std::to_string(i)));

  const json::object r = report_json();
  EXPECT_EQ(r.at("total_threads"), 5);
  const json::array& rows = r.at("workers").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("address"), "w1");
  EXPECT_EQ(rows[0].at("memory_limit"), 1000);
  EXPECT_TRUE(rows[1].at("memory_limit").is_null());
  // Above kMaxPrefixBreakdownKeys keys the breakdown is dropped whole and flagged, rather than
  // given in part.
  EXPECT_EQ(rows[1].at("prefixes_truncated"), true);
  EXPECT_TRUE(rows[1].at("prefixes").as_object().empty());
  const json::object& totals = r.at("totals").as_object();
  EXPECT_EQ(totals.at("processing").as_int64(),
            rows[0].at("processing").as_int64() + rows[1].at("processing").as_int64());
  // Shows that the w2 count was not cut at the breakdown limit; otherwise the sum check alone
  // could pass with two wrong numbers.
  EXPECT_GT(totals.at("processing").as_int64(), static_cast<std::int64_t>(kMaxPrefixBreakdownKeys));
  EXPECT_EQ(totals.at("cpu_percent"), 3.5);
  EXPECT_EQ(totals.at("bytes_sent"), 15);
  EXPECT_EQ(totals.at("in_memory"), 1);
  // Limits are not summed: the total stays null although w1 has 1000.
  EXPECT_TRUE(totals.at("memory_limit").is_null());
  // Per prefix from the scheduler's counts, not from the rows.
  EXPECT_EQ(totals.at("prefixes"),
            (json::object{{"x", json::object{{"processing", 1}, {"memory", 1}}},
                          {"y", json::object{{"processing", 1}, {"memory", 0}}}}));
  // Rows follow the order in which the workers were added, so the name gives the index.
  const json::object& held_by = rows[where == "w1" ? 0 : 1].as_object();
  EXPECT_EQ(held_by.at("in_memory"), 1);
  EXPECT_EQ(held_by.at("tasks_with_data"), 1);
}

}  // namespace
}  // namespace zelkor::scheduler::observability
