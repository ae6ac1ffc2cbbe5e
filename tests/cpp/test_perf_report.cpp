/*
 * Checks the text and numbers that the performance counters and trace spans are turned into. The
 * counter tests add known amounts to process-wide counters, then read them back as named values,
 * directly, or as one printed summary. Because that state outlives a test, those that read
 * reported values reset it first and again afterwards. The trace test shares nothing and passes
 * its spans straight to the report.
 */
#include "core/observe/perf_report.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/observe/perf_counters.hpp"
#include "core/observe/trace_report.hpp"
#include "core/scheduler/perf.hpp"

namespace zelkor::core {
namespace {

// Flattens one section into a map; an unknown name gives an empty one. Indexing a missing key
// yields 0.0, so absence is tested with contains().
std::map<std::string, double> section_values(const std::string& name) {
  std::map<std::string, double> out;
  for (const PerfSection& section : perf_values()) {
    if (section.name == name) {
      for (const PerfValue& v : section.values) out[v.key] = v.value;
    }
  }
  return out;
}

TEST(PerfReport, TimingsReadAsCountMillisecondsAndAverage) {
  reset_perf_counters();
  // Amounts are nanoseconds. The two calls make 4000000 ns, reported as count 2, 4 ms in total and
  // 2000 μs on average.
  worker_perf().task_execute.add(3'000'000);
  worker_perf().task_execute.add(1'000'000);
  worker_perf().exec_deser_func.add(500);  // printed only, never reported
  auto worker = section_values("worker");
  EXPECT_EQ(worker["task_execute_count"], 2.0);
  EXPECT_EQ(worker["task_execute_ms"], 4.0);
  EXPECT_EQ(worker["task_execute_us"], 2000.0);
  EXPECT_EQ(worker["exec_call_us"], 0.0);  // no calls: no division by zero
  EXPECT_FALSE(worker.contains("exec_deser_func_count"));
  auto scheduler = section_values("scheduler");
  EXPECT_TRUE(scheduler.contains("transition_released_waiting_us"));
  EXPECT_FALSE(scheduler.contains("transition_released_waiting_ms"));
  reset_perf_counters();
  EXPECT_EQ(section_values("worker")["task_execute_count"], 0.0);
}

// Counters the report does not show are zeroed all the same.
TEST(PerfReport, ResetZeroesUnreportedCounters) {
  // The reference is taken before the reset and read after it, so the counters have to be zeroed
  // in place.
  auto& s = scheduler::scheduler_perf();
  // A timing holds a call count and a sum, here 1 and 10, and both must return to zero.
  s.decisions.add(10);
  s.speculative_placements.fetch_add(3);
  s.failed_transfer_keys.fetch_add(4);
  worker_perf().exec_import_pickle.add(7);
  python_perf().func_cache_hits.fetch_add(1);
  reset_perf_counters();
  EXPECT_EQ(s.decisions.count.load(), 0U);
  EXPECT_EQ(s.decisions.total_ns.load(), 0U);
  EXPECT_EQ(s.speculative_placements.load(), 0U);
  EXPECT_EQ(s.failed_transfer_keys.load(), 0U);
  EXPECT_EQ(worker_perf().exec_import_pickle.total_ns.load(), 0U);
  EXPECT_EQ(python_perf().func_cache_hits.load(), 0U);
}

TEST(PerfReport, SummaryShowsTimingsWithCallsOnly) {
  reset_perf_counters();
  // 2500 ns over one call is 2.5 μs, while the total of 0.0025 ms rounds to 0.0.
  scheduler::scheduler_perf().transition_released_waiting.add(2'500);
  scheduler::scheduler_perf().tasks_submitted.fetch_add(123456789);
  // The second argument is the number of calls: 12345678900 ns over 3 is 4115226.3 μs each, and
  // 12345.7 ms in total.
  worker_perf().exec_deser_args.add(12'345'678'900, 3);
  python_perf().func_cache_misses.fetch_add(2);
  std::string summary = perf_summary();
  // Reset before the comparison, so the counters are zero for later tests whatever its result.
  reset_perf_counters();
  // Timings without calls have no line, whereas plain counters are printed even at 0.
  EXPECT_EQ(summary,
            "\n=== Performance Metrics ===\n\n"
            "Scheduler:\n"
            "    released→waiting:           1 calls,      2.5μs avg,      0.0ms total\n"
            "  tasks_submitted:       123456789\n"
            "  tasks_completed:              0\n"
            "  msgs_received:                0\n"
            "  batches_received:             0\n"
            "  msgs_to_workers:              0\n"
            "  msgs_to_clients:              0\n"
            "\n"
            "Worker:\n"
            "      deser_args:                 3 calls, 4115226.3μs avg,  12345.7ms total\n"
            "  tasks_executed:               0\n"
            "  tasks_failed:                 0\n"
            "  msgs_sent:                    0\n"
            "  msgs_received:                0\n"
            "\n"
            "Python Bindings:\n"
            "  submits:                      0\n"
            "  func_cache_hits:              0\n"
            "  func_cache_misses:            2\n"
            "\n");
}

SpanEvent span(const char* name, std::uint64_t start, std::uint64_t end) {
  SpanEvent s;
  s.name = SpanName::copy(name);
  s.start_ns = start;
  s.end_ns = end;
  return s;
}

TEST(TraceReport, StatisticsPerNameInByteOrder) {
  EXPECT_EQ(trace_report({}), "No spans collected. Call enable_tracing() before running tasks.");
  // The b spans last 1, 3 and 2 μs, giving average 2, median 2 and maximum 3. B ends before it
  // starts and must count as 0 instead of wrapping around. Capitals sort before small letters, and
  // a name too long for its column is kept whole.
  std::string report = trace_report({span("b", 0, 1000), span("b", 0, 3000), span("b", 0, 2000),
                                     span("a.name.longer.than.thirty.chars.x", 5, 1505), span("B", 10, 5)});
  EXPECT_EQ(report,
            "=== Trace Analysis (5 spans) ===\n\n"
            "Span Timings (μs):\n"
            "                                      avg        p50        p99        max\n"
            "B                                     0.0        0.0        0.0        0.0\n"
            "a.name.longer.than.thirty.chars.x        1.5        1.5        1.5        1.5\n"
            "b                                     2.0        2.0        3.0        3.0\n");
}

}  // namespace
}  // namespace zelkor::core
