// The report computations and their texts, from hand-built scheduler states,
// and the query strings of the report routes.

#include <gtest/gtest.h>

#include <string>

#include "scheduler/observability/cluster.hpp"
#include "scheduler/observability/json_text.hpp"
#include "scheduler/observability/prometheus.hpp"
#include "scheduler/observability/query.hpp"
#include "scheduler_fixture.hpp"
#include "core/scheduler/reports.hpp"
#include "core/scheduler/table_setup.hpp"

namespace zelkor::scheduler::observability {
namespace {

using core::scheduler::testing::tables_for_setup;
using core::scheduler::testing::transfers_for_setup;

using core::scheduler::PendingTransfer;
using core::scheduler::PrefixRecord;
using core::scheduler::TransferId;
using core::scheduler::testing::SchedulerTest;
using core::scheduler::testing::spec;
using core::scheduler::testing::keys;

// ---- query strings

struct LimitCase {
  const char* query;
  std::optional<std::uint64_t> limit;  // nullopt: refused
};

TEST(LimitQueryTest, ResolvesOrRefusesEachForm) {
  // A missing limit becomes 50 and anything above 1000 is cut to 1000. The largest 64-bit value,
  // 18446744073709551615, still parses and is then cut, but one more overflows and is refused, so
  // the cap never hides a number that doesn't fit.
  const LimitCase cases[] = {
      {"", 50},
      {"limit=0", 0},
      {"limit=7", 7},
      {"limit=%2B7", 7},  // a leading "+" sign, sent encoded
      {"limit=5000", 1000},
      {"limit=18446744073709551615", 1000},
      {"other=x&limit=3", 3},
      {"other=1&other=2", 50},  // unknown keys are ignored, repeated or not
      {"&&limit=4&", 4},
      {"limit=-1", std::nullopt},
      {"limit=abc", std::nullopt},
      {"limit=", std::nullopt},
      {"limit", std::nullopt},
      {"limit=+7", std::nullopt},  // form decoding makes the "+" a space
      {"limit=18446744073709551616", std::nullopt},
      {"limit=1&limit=2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto q = parse_limit_query(c.query);
    // Tests whether a limit is expected at all, not whether it is zero: the "limit=0" case holds a
    // 0 and goes on to the checks below.
    if (!c.limit) {
      ASSERT_FALSE(q.has_value()) << c.query;
      EXPECT_TRUE(q.error().message.starts_with("Failed to deserialize query string")) << q.error().message;
      continue;
    }
    ASSERT_TRUE(q.has_value()) << c.query << ": " << q.error().message;
    // Parsing keeps the number as sent; the default and the cap are applied only by
    // effective_limit.
    EXPECT_EQ(effective_limit(*q), *c.limit) << c.query;
  }
}

TEST(LimitQueryTest, ErrorsNameTheProblem) {
  // The field name must appear in the message, so a caller can tell which part of a longer query
  // was refused.
  EXPECT_NE(parse_limit_query("limit=1&limit=2").error().message.find("duplicate field `limit`"), std::string::npos);
  EXPECT_NE(parse_limit_query("limit=x").error().message.find("limit"), std::string::npos);
}

TEST(QueryStringTest, FormDecodesKeysAndValues) {
  // Pairs are split at "&" and "=" before decoding, so the encoded "%3D" ends up inside the key
  // "e=f" instead of ending it. The malformed escape "%zz" is kept as text.
  auto pairs = split_query("a+b=c%20d&e%3Df=%zz&g");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a b", "c d"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"e=f", "%zz"}));
  // A key without "=" is kept with an empty value. That is why a bare "limit" is refused as a
  // number and not treated as absent.
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"g", ""}));
}

// ---- JSON texts

TEST(JsonTextTest, EscapesStringsAndWritesFloatsAsFloats) {
  std::string out;
  append_json_string(out, "q\"b\\n\n\x01");
  EXPECT_EQ(out, R"("q\"b\\n\n\u0001")");
  // Texts from outside (request paths) may be no UTF-8: each malformed
  // sequence becomes U+FFFD, so the answer stays valid JSON.
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"a\xff\xfe" "b", "\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\""},
      {"\xc3", "\"\xEF\xBF\xBD\""},
      {"x\xe2\x82", "\"x\xEF\xBF\xBD\""},
      {"\xed\xa0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\\\"\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
  };
  // A sequence that is cut short counts as one error: "\xe2\x82" gives one replacement. The
  // encoded surrogate "\xed\xa0\x80" gives three, since none of its bytes can belong to a valid
  // character. Valid two- and four-byte characters pass through unchanged.
  for (const auto& [text, json] : texts) {
    std::string s;
    core::append_json_string_lossy(s, text);
    EXPECT_EQ(s, json);
  }
  // JSON has no NaN or infinity, so both become null. Whole numbers get ".0" to stay recognisable
  // as floats, while 1e300 is already marked by its exponent.
  const std::pair<double, const char*> numbers[] = {
      {0.0, "0.0"}, {3.0, "3.0"}, {0.25, "0.25"}, {1e300, "1e+300"}, {std::nan(""), "null"}, {1.0 / 0.0, "null"}};
  for (const auto& [value, text] : numbers) {
    std::string s;
    append_json_double(s, value);
    EXPECT_EQ(s, text);
  }
}

TEST(VersionsJsonTest, NamesAscendingUnderOneKey) {
  // The order is by byte value, so the uppercase "Zeta" comes before the lowercase names, whatever
  // the order of the input.
  EXPECT_EQ(versions_json({{"python", "3.11.9"}, {"numpy", "1.26.0"}, {"Zeta", "1"}}),
            R"({"versions":{"Zeta":"1","numpy":"1.26.0","python":"3.11.9"}})");
  EXPECT_EQ(versions_json({}), R"({"versions":{}})");
}

// ---- cluster report

class ClusterReportTest : public SchedulerTest {};

TEST_F(ClusterReportTest, EmptySchedulerIsAllZeroInKeyOrder) {
  // The timestamp and the process counters are passed in, not read from a clock or from globals,
  // so the whole text can be compared.
  ClusterReport r = compute_cluster_report(state(), 1234, ProcessCounters{});
  EXPECT_EQ(cluster_json(r),
            R"({"timestamp_ms":1234,"zelkor_version":null,"tasks_total":0,"tasks_released":0,"tasks_waiting":0,)"
            R"("tasks_processing":0,"tasks_memory":0,"tasks_erred":0,"tasks_queued":0,"workers_total":0,)"
            R"("workers_idle":0,"clients_total":0,"total_threads":0,"total_occupancy":0.0,"pending_transfers":0,)"
            R"("pending_transfer_bytes":0,"transfer_failures":0,"event_log_total":0,"tasks_submitted":0,)"
            R"("tasks_completed":0,"tasks_failed":0})");
  // The computation leaves the version unset, which is written as null; whoever holds the report
  // fills it in afterwards.
  r.zelkor_version = "1.2.3";
  EXPECT_NE(cluster_json(r).find(R"("zelkor_version":"1.2.3")"), std::string::npos);
}

TEST_F(ClusterReportTest, CountsTasksWorkersAndTransfers) {
  add_worker("w1");
  add_worker("w2");
  add_worker("w3");
  // a and c run on two of the workers; b waits for a.
  submit({spec("a"), spec("b", {"a"}), spec("c")}, keys({"a", "b", "c"}));
  // Finishing a moves it to memory and frees b to run. That leaves one task in memory, b and c
  // processing, and none waiting.
  finish(std::string(t("a").processing_on->view()), "a");

  // Taken as a baseline because running b may already have registered a transfer of a. The checks
  // below compare differences only.
  const ClusterReport before = compute_cluster_report(state(), 0, ProcessCounters{});
  // Only the record's byte size counts once when its reference count is 0.
  transfers_for_setup(state()).pending_transfers.emplace(TransferId{core::TaskKey("x"), core::WorkerAddress("w9")},
                                    PendingTransfer{core::TaskKey("y"), core::WorkerAddress("w8"), 100, 0});
  // Counts three times: 10 bytes * 3 references = 30, on top of the 100 from the record above.
  transfers_for_setup(state()).pending_transfers.emplace(TransferId{core::TaskKey("x"), core::WorkerAddress("w7")},
                                    PendingTransfer{core::TaskKey("y"), core::WorkerAddress("w8"), 10, 3});

  // Four different counters, so two fields swapped between input and report would show.
  ClusterReport r = compute_cluster_report(state(), 0, ProcessCounters{1, 2, 3, 4});
  EXPECT_EQ(r.tasks_total, 3u);
  EXPECT_EQ(r.tasks_memory, 1u);
  EXPECT_EQ(r.tasks_processing, 2u);
  EXPECT_EQ(r.tasks_waiting + r.tasks_released + r.tasks_erred + r.tasks_queued, 0u);
  EXPECT_EQ(r.workers_total, 3u);
  EXPECT_EQ(r.workers_idle, 1u);
  // add_worker gives a worker one thread when none is named, hence 3 for three workers.
  EXPECT_EQ(r.total_threads, 3u);
  // No client was added by hand; submitting the graph brought in the one counted here.
  EXPECT_EQ(r.clients_total, 1u);
  EXPECT_EQ(r.pending_transfers, before.pending_transfers + 2);
  EXPECT_EQ(r.pending_transfer_bytes, before.pending_transfer_bytes + 100 + 30);
  // The number of events depends on how the scheduler runs the graph, so it is compared with the
  // log's own total. The check after it makes sure that this isn't merely 0 against 0.
  EXPECT_EQ(r.event_log_total, state().view().events().total());
  EXPECT_GT(r.event_log_total, 0u);
  EXPECT_EQ((std::array{r.transfer_failures, r.tasks_submitted, r.tasks_completed, r.tasks_failed}),
            (std::array<std::uint64_t, 4>{1, 2, 3, 4}));
}

// ---- Prometheus page

PrefixRecord report_prefix(std::string name, std::array<std::uint32_t, 8> counts, std::int64_t memory_bytes,
                    double cumulative_duration) {
  PrefixRecord p;
  p.name = core::SharedText(name);
  // The counts use the order of the state enum, which differs from the order in which the page
  // lists the states.
  for (std::size_t i = 0; i < counts.size(); ++i) p.state_counts[i] = counts[i];
  p.memory_bytes = memory_bytes;
  p.cumulative_duration = cumulative_duration;
  return p;
}

// Returns the sample lines of one metric, each with its newline. HELP and TYPE lines drop out
// because they start with "#". The page must end in a newline, as the search for line ends relies
// on it.
std::string sample_lines(const std::string& page, std::string_view metric) {
  std::string out;
  std::size_t at = 0;
  while (at < page.size()) {
    const std::size_t end = page.find('\n', at);
    const std::string_view line(page.data() + at, end - at);
    // The character after the name must be "{" or a space; otherwise "dask_scheduler_tasks" would
    // also match "dask_scheduler_tasks_forgotten_total". The size is compared first so that the
    // index stays inside the line.
    if (line.starts_with(metric) && (line.size() == metric.size() || line[metric.size()] == '{' ||
                                     line[metric.size()] == ' '))
      out += std::string(line) + "\n";
    at = end + 1;
  }
  return out;
}

class PrometheusTest : public SchedulerTest {};

TEST_F(PrometheusTest, EmptySchedulerPage) {
  const std::string page = prometheus_page(state());
  // Asks the same function the page reports from, so the test doesn't fix the scaling rule itself.
  // The two families labelled by prefix keep their HELP and TYPE lines even with no samples.
  const std::string desired = std::to_string(adaptive_target(state().view()));
  EXPECT_EQ(page,
            "# HELP dask_scheduler_clients Number of clients connected\n"
            "# TYPE dask_scheduler_clients gauge\n"
            "dask_scheduler_clients 0\n"
            "# HELP dask_scheduler_workers Number of workers known by scheduler\n"
            "# TYPE dask_scheduler_workers gauge\n"
            "dask_scheduler_workers{state=\"idle\"} 0\n"
            "dask_scheduler_workers{state=\"partially_saturated\"} 0\n"
            "dask_scheduler_workers{state=\"saturated\"} 0\n"
            "dask_scheduler_workers{state=\"paused\"} 0\n"
            "dask_scheduler_workers{state=\"retiring\"} 0\n"
            "# HELP dask_scheduler_desired_workers Number of workers scheduler needs for task graph\n"
            "# TYPE dask_scheduler_desired_workers gauge\n"
            "dask_scheduler_desired_workers " + desired + "\n"
            "# HELP dask_scheduler_tasks Number of tasks known by scheduler\n"
            "# TYPE dask_scheduler_tasks gauge\n"
            "dask_scheduler_tasks{state=\"memory\"} 0\n"
            "dask_scheduler_tasks{state=\"released\"} 0\n"
            "dask_scheduler_tasks{state=\"queued\"} 0\n"
            "dask_scheduler_tasks{state=\"processing\"} 0\n"
            "dask_scheduler_tasks{state=\"waiting\"} 0\n"
            "dask_scheduler_tasks{state=\"no-worker\"} 0\n"
            "dask_scheduler_tasks{state=\"erred\"} 0\n"
            "# HELP dask_scheduler_tasks_forgotten_total Total number of processed tasks no longer in memory and "
            "already removed from the scheduler job queue\n"
            "# TYPE dask_scheduler_tasks_forgotten_total counter\n"
            "dask_scheduler_tasks_forgotten_total 0\n"
            "# HELP dask_scheduler_task_groups Number of task groups known by scheduler\n"
            "# TYPE dask_scheduler_task_groups gauge\n"
            "dask_scheduler_task_groups 0\n"
            "# HELP dask_scheduler_tasks_compute_seconds_total Total amount of compute time spent in each prefix\n"
            "# TYPE dask_scheduler_tasks_compute_seconds_total counter\n"
            "# HELP dask_scheduler_tasks_output_bytes Current number of bytes in memory (without duplicates) for "
            "each prefix\n"
            "# TYPE dask_scheduler_tasks_output_bytes gauge\n");
}

TEST_F(PrometheusTest, WorkerStatesNeverGoNegative) {
  add_worker("w1");
  add_worker("w2");
  add_worker("w3");
  submit({spec("a"), spec("b")}, keys({"a", "b"}));  // two busy, one idle
  // Pauses a busy worker, so it counts as paused and no longer as partially saturated: 3 workers -
  // 1 idle - 1 paused = 1.
  setup_w(std::string(t("a").processing_on->view())).metrics.paused = true;
  EXPECT_EQ(sample_lines(prometheus_page(state()), "dask_scheduler_workers"),
            "dask_scheduler_workers{state=\"idle\"} 1\n"
            "dask_scheduler_workers{state=\"partially_saturated\"} 1\n"
            "dask_scheduler_workers{state=\"saturated\"} 0\n"
            "dask_scheduler_workers{state=\"paused\"} 1\n"
            "dask_scheduler_workers{state=\"retiring\"} 0\n");
  EXPECT_EQ(sample_lines(prometheus_page(state()), "dask_scheduler_clients"), "dask_scheduler_clients 1\n");

  // Idle workers that are paused as well: more idle + paused than workers.
  for (std::size_t i = 0; i < tables_for_setup(state()).workers.size(); ++i) tables_for_setup(state()).workers.at(i).metrics.paused = true;
  // Now the one idle worker is paused too and is counted in both states. A plain subtraction would
  // give 3 - 1 - 3 = -1, but the page must show 0.
  EXPECT_NE(prometheus_page(state()).find("dask_scheduler_workers{state=\"partially_saturated\"} 0\n"),
            std::string::npos);
}

TEST_F(PrometheusTest, PrefixFamiliesSumCountsAndEscapeNames) {
  //                          Rel Wai Que NoW Pro Mem Err Fgt
  tables_for_setup(state()).prefixes.push_back(report_prefix("inc", {1, 2, 3, 4, 5, 6, 7, 8}, 2048, 12.5));
  // The name holds each character that a label value has to escape: a quote, a backslash and a
  // line break. Its negative bytes and NaN duration both have to appear as 0.
  tables_for_setup(state()).prefixes.push_back(report_prefix("q\"b\\n\nx", {0, 0, 0, 0, 0, 0, 0, 9}, -5, std::nan("")));
  // A negative duration is raised to 0 as well, because a counter must not fall below its start.
  tables_for_setup(state()).prefixes.push_back(report_prefix("neg", {0, 0, 0, 0, 0, 1, 0, 0}, 0, -3.0));
  const std::string page = prometheus_page(state());
  // Each state is summed over the three prefixes, for example memory 6 + 0 + 1 = 7.
  EXPECT_EQ(sample_lines(page, "dask_scheduler_tasks"),
            "dask_scheduler_tasks{state=\"memory\"} 7\n"
            "dask_scheduler_tasks{state=\"released\"} 1\n"
            "dask_scheduler_tasks{state=\"queued\"} 3\n"
            "dask_scheduler_tasks{state=\"processing\"} 5\n"
            "dask_scheduler_tasks{state=\"waiting\"} 2\n"
            "dask_scheduler_tasks{state=\"no-worker\"} 4\n"
            "dask_scheduler_tasks{state=\"erred\"} 7\n");
  // Forgotten tasks are a family of their own, 8 + 9 = 17, and not a state of the tasks family.
  EXPECT_EQ(sample_lines(page, "dask_scheduler_tasks_forgotten_total"), "dask_scheduler_tasks_forgotten_total 17\n");
  // The prefix whose tasks are all forgotten is no group.
  EXPECT_EQ(sample_lines(page, "dask_scheduler_task_groups"), "dask_scheduler_task_groups 2\n");
  EXPECT_EQ(sample_lines(page, "dask_scheduler_tasks_compute_seconds_total"),
            "dask_scheduler_tasks_compute_seconds_total{task_prefix_name=\"inc\"} 12.5\n"
            "dask_scheduler_tasks_compute_seconds_total{task_prefix_name=\"q\\\"b\\\\n\\nx\"} 0\n"
            "dask_scheduler_tasks_compute_seconds_total{task_prefix_name=\"neg\"} 0\n");
  EXPECT_EQ(sample_lines(page, "dask_scheduler_tasks_output_bytes"),
            "dask_scheduler_tasks_output_bytes{task_prefix_name=\"inc\"} 2048\n"
            "dask_scheduler_tasks_output_bytes{task_prefix_name=\"q\\\"b\\\\n\\nx\"} 0\n"
            "dask_scheduler_tasks_output_bytes{task_prefix_name=\"neg\"} 0\n");
  // The text format requires the last line to end with a line feed as well.
  EXPECT_EQ(page.back(), '\n');
}

TEST(PrometheusDecimalTest, PlainDecimalWithoutExponent) {
  // The digits are the shortest that identify the value, spelled out in full: 1e21 becomes a 1
  // with 21 zeros and 1.5e-10 gets its leading zeros. Whole numbers carry no ".0", unlike in the
  // JSON texts.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},      {3.0, "3"},           {0.25, "0.25"},  {1e-7, "0.0000001"},
      {12.5, "12.5"},  {1e21, "1000000000000000000000"}, {123456.789, "123456.789"}, {1.5e-10, "0.00000000015"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(prometheus_plain_decimal(value), text) << value;
}

}  // namespace
}  // namespace zelkor::scheduler::observability
