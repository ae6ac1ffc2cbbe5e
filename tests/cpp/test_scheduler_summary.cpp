// The scheduler's reports from given readings and clocks: the run summary
// (its text forms, its block, its settings), the stall detector's dump and
// the metrics span.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/observe/tracing.hpp"
#include "scheduler/summary/metrics_span.hpp"
#include "scheduler/summary/run_summary.hpp"
#include "scheduler/stall/stall_detector.hpp"
#include "scheduler/summary/summary_settings.hpp"
#include "scheduler/summary/summary_text.hpp"

using namespace std::chrono_literals;
using namespace zelkor::scheduler;
using namespace zelkor::scheduler::summary;

namespace {

TEST(SummaryText, BytesAndRatesStepInThousands) {
  // The unit is chosen before rounding, so 999'999 stays in KB and shows as 1000KB. KB and MB are
  // whole numbers, so 2'600'000 becomes 3MB, while GB keeps one decimal.
  const std::pair<std::uint64_t, const char*> bytes[] = {
      {0, "0B"},           {999, "999B"},        {1000, "1KB"},       {999'999, "1000KB"},
      {1'000'000, "1MB"},  {2'600'000, "3MB"},   {999'000'000, "999MB"}, {1'500'000'000, "1.5GB"},
      {18'446'744'073'709'551'615ull, "18446744073.7GB"},
  };
  for (const auto& [n, text] : bytes) EXPECT_EQ(format_bytes(n), text) << n;
  // Rates use the same steps on a double: 999.4 rounds to 999B/s, and 2.26e9 gives 2.3GB/s.
  const std::pair<double, const char*> rates[] = {
      {0.0, "0B/s"}, {999.4, "999B/s"}, {1000.0, "1KB/s"}, {2'600'000.0, "3MB/s"}, {1e9, "1.0GB/s"}, {2.26e9, "2.3GB/s"},
  };
  for (const auto& [r, text] : rates) EXPECT_EQ(format_rate(r), text) << r;
}

TEST(SummaryText, PairsShowOnlyTheSidesPresent) {
  EXPECT_EQ(format_pair("1MB", "2MB", " chunks"), "1MB↓ 2MB↑ chunks");
  // An absent side takes its arrow with it, and when both are absent the suffix goes too, leaving
  // an empty string.
  EXPECT_EQ(format_pair("1MB", std::nullopt, ""), "1MB↓");
  EXPECT_EQ(format_pair(std::nullopt, "2MB", " chunks"), "2MB↑ chunks");
  EXPECT_EQ(format_pair(std::nullopt, std::nullopt, " chunks"), "");
  EXPECT_EQ(format_memory(2'000'000, 8'000'000), "memory=2MB/8MB (25%)");
  // A zero limit drops both the limit and the percentage, which would otherwise divide by zero.
  EXPECT_EQ(format_memory(2'000'000, 0), "memory=2MB");
}

TEST(SummaryText, NetworkLine) {
  // The first nine fields stand in the order of format_network_line's parameters, since the rows
  // are filled by position.
  struct Case {
    std::uint64_t bytes, send_ns, send_count, duration_ns, workers, pending, pending_bytes, failed_delta, failed_total;
    std::optional<std::string> line;
  };
  // In the second row the share is 500'000'000 ns out of 1 s times 2 workers, 25%. The rate
  // divides by the duration alone, 2MB/s, and the message size is 2'000'000 / 4 = 500KB. The share
  // is left out when send_ns is 0, and the message size when send_count is 0. An increment of 0
  // prints just the total.
  const Case cases[] = {
      {0, 0, 0, 1'000'000'000, 1, 0, 0, 0, 0, std::nullopt},
      {2'000'000, 500'000'000, 4, 1'000'000'000, 2, 3, 1400, 3, 10,
       "2MB  25%  2MB/s  500KB msgs  in-flight=3 (1KB)  failed=+3 (total 10)"},
      // The increment form only when it differs from the total.
      {0, 0, 0, 1'000'000'000, 1, 0, 0, 10, 10, "0B  0B/s  failed=10"},
      {0, 0, 0, 1'000'000'000, 1, 0, 0, 0, 10, "0B  0B/s  failed=10"},
      // No time: no share of it and no rate; no workers count as one.
      {5000, 7, 0, 0, 0, 0, 0, 0, 0, "5KB  0%  0B/s"},
      {1000, 1'000'000'000, 0, 1'000'000'000, 0, 0, 0, 0, 0, "1KB  100%  1KB/s"},
      // A product past 64 bits saturates instead of wrapping to a tiny one.
      {1000, 1'000'000'000, 0, 1ull << 40, 1ull << 40, 0, 0, 0, 0, "1KB  0%  1B/s"},
  };
  // In the last row 2^40 ns times 2^40 workers is 2^80, whose low 64 bits are all zero, so a
  // wrapped product would even be a zero divisor. The rate does not use that product: 1000 bytes
  // over about 1100 s is 0.91, shown as 1B/s.
  for (const Case& c : cases) {
    EXPECT_EQ(format_network_line(c.bytes, c.send_ns, c.send_count, c.duration_ns, c.workers, c.pending,
                                  c.pending_bytes, c.failed_delta, c.failed_total),
              c.line)
        << c.bytes << " " << c.failed_delta << "/" << c.failed_total;
  }
}

TEST(SummaryText, DiskLine) {
  // The arguments are bytes, time and count for the down side, the same three for the up side,
  // then duration and workers. Without bytes on either side there is no line, even though times
  // and counts are set.
  EXPECT_EQ(format_disk_line(0, 5, 1, 0, 5, 1, 1'000'000'000, 1), std::nullopt);
  // Unspills only: every part carries only the up side.
  EXPECT_EQ(format_disk_line(0, 0, 0, 3'000'000, 250'000'000, 3, 1'000'000'000, 1),
            "3MB↑  25%↑  3MB/s↑  1MB↑ chunks");
  // The down side spent 400'000'000 ns out of 2 s times 2 workers, which is 10%, while the rates
  // divide by the 2 s only. A side with bytes but a count of 0 shows 0B chunks instead of dividing
  // by zero.
  EXPECT_EQ(format_disk_line(2'000'000'000, 400'000'000, 0, 1000, 0, 1, 2'000'000'000, 2),
            "2.0GB↓ 1KB↑  10%↓ 0%↑  1.0GB/s↓ 500B/s↑  0B↓ 1KB↑ chunks");
  // A duration of 0 yields 0% and 0B/s rather than a division by zero.
  EXPECT_EQ(format_disk_line(1000, 10, 1, 0, 0, 0, 0, 1), "1KB↓  0%↓  0B/s↓  1KB↓ chunks");
}

// Readings with every figure of a busy cluster, relative to zero.
SummaryReadings busy_cluster() {
  SummaryReadings r;
  r.tasks_completed = 50;
  r.busy.busy = 1'000'000'000;
  r.busy.sender_busy = 500'000'000;
  // The parts from here to dashboard_update run from 3 ms to 15 ms without repeating, so two of
  // them swapped in an output would fail the comparison.
  r.busy.finished = 3'000'000;
  r.busy.graph = 4'000'000;
  r.busy.transitions = 5'000'000;
  r.busy.place = 6'000'000;
  r.busy.metrics = 7'000'000;
  r.busy.heartbeat = 8'000'000;
  r.busy.client_telemetry = 9'000'000;
  r.busy.release = 10'000'000;
  r.busy.query = 11'000'000;
  r.busy.observability = 12'000'000;
  r.busy.other = 13'000'000;
  r.busy.queue_outbound = 14'000'000;
  r.busy.dashboard_update = 15'000'000;
  AggregateFigures& c = r.cluster;
  c.workers = 2;
  c.paused_workers = 1;
  c.nthreads = 4;
  c.memory_bytes = 1'000'000'000;
  c.memory_limit = 4'000'000'000;
  c.exec_call_ns = 2'000'000'000;
  // The block adds write and fsync time for its disk-write share, 400 ms out of 2 s times 2
  // workers, or 10%. The metrics span's disk_write_ns shows 200000000, just one of the two.
  c.spill_write_ns = 200'000'000;
  c.spill_fsync_ns = 200'000'000;
  c.cumulative_spill_bytes = 1'000'000;
  c.spill_count = 2;
  c.bytes_sent = 4'000'000;
  // In order: waiting, processing, memory and failed.
  r.tasks = TaskTotals{3, 4, 10, 2};
  return r;
}

TEST(RunSummary, BlockReportsEveryFigureOverTheTimeSinceTheLastBlock) {
  // The baseline is all zeros at 1'000 ns and the block is asked for at 2'000'001'000 ns, so
  // exactly 2 s have passed and each growth equals the reading itself.
  RunSummary summary(SummaryReadings{}, 1'000);
  // The exec share is spread over threads, not workers: 2 s of calls out of 2 s times 4 threads is
  // 25%. Scheduler shares use the elapsed time alone, so 1 s busy out of 2 s is 50.0%. Fifty
  // completions in 2 s make 25/s, and 1'000'000 spilled bytes over 2 spills make 500KB chunks.
  const std::vector<std::string> expected = {
      "=== Zelkor Summary [tcp://10.0.0.1:8786] @ 2s ===\n",
      "  cluster: workers=2 memory=1.0GB/4.0GB (25%)\n",
      "  time:    exec=25% disk-read=0% disk-write=10%\n",
      "  sched:   busy=50.0% sender=25.0% (finished=3ms graph=4ms transitions=5ms place=6ms metrics=7ms "
      "heartbeat=8ms telemetry=9ms release=10ms query=11ms observe=12ms other=13ms queue=14ms dash=15ms)\n",
      "  tasks:   25/s waiting=3 processing=4 memory=10 finished=50\n",
      "  network: 4MB  2MB/s\n",
      "  disk:    1MB↓  10%↓  500KB/s↓  500KB↓ chunks\n",
      "  paused:  1/2 workers (25% memory)\n",
      "  errors:  2 tasks failed\n",
  };
  EXPECT_EQ(summary.block(busy_cluster(), 2'000'001'000, "tcp://10.0.0.1:8786"), expected);
}

TEST(RunSummary, SilentWithoutCompletionsOrFailuresThenCoversTheWholeGap) {
  SummaryReadings r;
  r.tasks_completed = 10;
  // The ten completions belong to the baseline, so they count in finished= but not in a rate.
  RunSummary summary(r, 0);
  // Other figures moving is not enough.
  r.cluster.workers = 1;
  r.busy.busy = 1'000'000;
  r.cluster.bytes_sent = 1'000'000;
  // A silent call must leave the baseline alone. If it moved, the growth in busy time and bytes
  // seen here would be lost from the block that follows.
  EXPECT_TRUE(summary.block(r, 1'000'000'000, "a").empty());
  EXPECT_TRUE(summary.block(r, 1'500'000'000, "a").empty());
  // Five completions in the two seconds since the start: 2.5/s rounds away
  // from zero, and the busy and byte growth spans the same two seconds.
  r.tasks_completed = 15;
  // One millisecond busy out of 2 s is 0.05%, printed as 0.1%. The time, disk, paused and errors
  // lines are absent because their figures are all zero.
  const std::vector<std::string> expected = {
      "=== Zelkor Summary [a] @ 2s ===\n",
      "  cluster: workers=1 memory=0B\n",
      "  sched:   busy=0.1% sender=0.0% (finished=0ms graph=0ms transitions=0ms place=0ms metrics=0ms heartbeat=0ms "
      "telemetry=0ms release=0ms query=0ms observe=0ms other=0ms queue=0ms dash=0ms)\n",
      "  tasks:   3/s waiting=0 processing=0 memory=0 finished=15\n",
      "  network: 1MB  500KB/s\n",
  };
  EXPECT_EQ(summary.block(r, 2'000'000'000, "a"), expected);
  // A failed transfer alone makes a block; the next covers only the time
  // since the one before.
  r.failed_transfer_keys = 4;
  // Busy time and bytes have not grown since the block at 2 s, so the sched line disappears and
  // the network line is there for the failures alone. The increment, 4, equals the total and is
  // printed in the plain form.
  const std::vector<std::string> failed = {
      "=== Zelkor Summary [a] @ 3s ===\n",
      "  cluster: workers=1 memory=0B\n",
      "  tasks:   0/s waiting=0 processing=0 memory=0 finished=15\n",
      "  network: 0B  0B/s  failed=4\n",
  };
  EXPECT_EQ(summary.block(r, 3'000'000'000, "a"), failed);
}

TEST(RunSummary, CountersThatGoBackCountAsNoChange) {
  // The busy cluster is the baseline, so the fresh readings put its counters back at zero. A plain
  // subtraction would go below zero; counted as no change, those figures drop their lines.
  // Completions alone grew, by 60 - 50 = 10 in 1 s.
  RunSummary summary(busy_cluster(), 0);
  SummaryReadings r;  // every counter lower than before
  r.tasks_completed = 60;
  EXPECT_EQ(summary.block(r, 1'000'000'000, "a"),
            (std::vector<std::string>{"=== Zelkor Summary [a] @ 1s ===\n",
                                      "  tasks:   10/s waiting=0 processing=0 memory=0 finished=60\n"}));
}

TEST(SummarySettings, SummaryIntervalFromItsRawText) {
  struct Case {
    std::optional<std::string_view> raw;
    std::optional<std::chrono::nanoseconds> interval;
    bool warns;
  };
  // A bare 0 switches the summary off, whereas 0s is a duration and gets the 100 ms floor. An
  // empty interval means off; text that cannot be read keeps the 5 s default and adds a warning,
  // so a typo does not silence the summary.
  const Case cases[] = {
      {std::nullopt, 5s, false},
      {"0", std::nullopt, false},
      {"false", std::nullopt, false},
      {"off", std::nullopt, false},
      // Off words are compared as written.
      {" off", 5s, true},
      {"OFF", 5s, true},
      {"abc", 5s, true},
      {"250ms", 250ms, false},
      {" 2 s ", 2s, false},
      // A zero or tiny interval would spin: it is raised to the floor.
      {"0s", 100ms, false},
      {"0ms", 100ms, false},
      {"20ms", 100ms, false},
  };
  for (const Case& c : cases) {
    const SummarySettings s = summary_settings_from(c.raw, std::nullopt);
    const std::string label(c.raw.value_or("<unset>"));
    EXPECT_EQ(s.interval, c.interval) << label;
    EXPECT_EQ(s.summary_warning.has_value(), c.warns) << label;
    // The stall text is unset in each case, so nothing about the summary text may leak into the
    // stall fields.
    EXPECT_FALSE(s.stall_timeout.has_value());
    EXPECT_FALSE(s.stall_warning.has_value());
  }
  EXPECT_EQ(summary_settings_from("abc", std::nullopt).summary_warning,
            "Warning: Invalid ZELKOR_SUMMARY value 'abc', using default 5s\n");
}

TEST(SummarySettings, StallTimeoutFromItsRawText) {
  EXPECT_EQ(summary_settings_from(std::nullopt, "30s").stall_timeout, 30s);
  // Here 0 is kept as a timeout of zero seconds, unlike the summary's 0, which empties the
  // interval. Bad text leaves the timeout unset, as there is no default to fall back on.
  EXPECT_EQ(summary_settings_from(std::nullopt, "0").stall_timeout, 0s);
  const SummarySettings bad = summary_settings_from(std::nullopt, "soon");
  EXPECT_FALSE(bad.stall_timeout.has_value());
  EXPECT_EQ(bad.stall_warning, "Warning: Invalid ZELKOR_STALL_TIMEOUT value 'soon', expected e.g. '30s'\n");
}

constexpr std::uint64_t kSecondNs = 1'000'000'000;
constexpr std::uint64_t kT0 = 1'700'000'000 * kSecondNs;  // a wall-clock time

TEST(StallDetector, DumpsOncePerTimeoutWhileNothingProgresses) {
  StallDetector detector(30 * kSecondNs);
  // due takes the time of the last progress and the current time. A progress time of 0 means none
  // so far; taken as a real time it would look like a stall as long as kT0 itself.
  EXPECT_EQ(detector.due(0, kT0), std::nullopt);  // nothing has progressed yet
  // A gap of exactly the timeout is not enough, it has to be longer: 30 s is quiet and 31 s is
  // due.
  EXPECT_EQ(detector.due(kT0, kT0 + 30 * kSecondNs), std::nullopt);
  ASSERT_EQ(detector.due(kT0, kT0 + 31 * kSecondNs), 31 * kSecondNs);

  // With no workers in these readings the dump leaves out its workers line; it appears in the
  // second dump, once they are set.
  SummaryReadings r;
  r.tasks_completed = 7;
  r.tasks = TaskTotals{1, 2, 3, 0};
  const std::vector<std::string> without_snapshot = {
      "\n=== STALL DETECTED [tcp://h:1]: No progress for 31s ===\n",
      "  tasks: waiting=1 processing=2 memory=3 completed=7\n",
      "state: no scheduler snapshot has been published yet\n",
      "=== END STALL DUMP ===\n\n",
  };
  EXPECT_EQ(detector.dump(31 * kSecondNs, kT0 + 31 * kSecondNs, std::nullopt, r, "tcp://h:1"), without_snapshot);

  // The stall goes on: the next dump comes once a timeout has passed since
  // this one.
  EXPECT_EQ(detector.due(kT0, kT0 + 36 * kSecondNs), std::nullopt);
  // The last dump was at 31 s, so 61 s is exactly one timeout later and still quiet. At 66 s, 35 s
  // have passed and a dump is due, but the value returned is the whole stall since the last
  // progress, not the time since that dump.
  EXPECT_EQ(detector.due(kT0, kT0 + 61 * kSecondNs), std::nullopt);
  ASSERT_EQ(detector.due(kT0, kT0 + 66 * kSecondNs), 66 * kSecondNs);

  r.cluster.workers = 2;
  r.cluster.paused_workers = 1;
  r.cluster.memory_bytes = 3'000'000;
  // The snapshot dates from 64.5 s after kT0 and the dump from 66 s, hence snapshot_age=1.500s.
  // Its text is split at the newlines into separate output lines, and the final flag says that
  // there is work.
  const StallSnapshot snapshot{"state: tasks=6\nworkers: a\nscheduler_liveness: x\n", kT0 + 64'500'000'000, true};
  const std::vector<std::string> with_snapshot = {
      "\n=== STALL DETECTED [tcp://h:1]: No progress for 66s ===\n",
      "  workers: 2 (1 paused) memory=3MB\n",
      "  tasks: waiting=1 processing=2 memory=3 completed=7\n",
      "snapshot_age=1.500s\n",
      "state: tasks=6\n",
      "workers: a\n",
      "scheduler_liveness: x\n",
      "=== END STALL DUMP ===\n\n",
  };
  EXPECT_EQ(detector.dump(66 * kSecondNs, kT0 + 66 * kSecondNs, snapshot, r, "tcp://h:1"), with_snapshot);
}

TEST(StallDetector, ProgressRearmsAndAnIdleSchedulerIsNotStalled) {
  StallDetector detector(10 * kSecondNs);
  ASSERT_TRUE(detector.due(kT0, kT0 + 11 * kSecondNs));
  // This dump is printed, so the detector now holds a last dump at 11 s, which the later progress
  // has to override.
  EXPECT_FALSE(detector.dump(11 * kSecondNs, kT0 + 11 * kSecondNs, std::nullopt, {}, "a").empty());
  // Progress resumes, then stops again: the first check past the timeout
  // dumps, however recent the last dump.
  EXPECT_EQ(detector.due(kT0 + 15 * kSecondNs, kT0 + 16 * kSecondNs), std::nullopt);
  ASSERT_EQ(detector.due(kT0 + 15 * kSecondNs, kT0 + 26 * kSecondNs), 11 * kSecondNs);
  // A snapshot without work means idle: nothing is printed and the detector
  // stays due.
  const StallSnapshot idle{"state: tasks=0\n", kT0 + 25 * kSecondNs, false};
  EXPECT_TRUE(detector.dump(11 * kSecondNs, kT0 + 26 * kSecondNs, idle, {}, "a").empty());
  // This is just 5 s after the idle call at 26 s. Had that call counted as a dump, due would
  // answer nullopt here; instead it reports 31 - 15 = 16 s.
  EXPECT_EQ(detector.due(kT0 + 15 * kSecondNs, kT0 + 31 * kSecondNs), 16 * kSecondNs);
}

TEST(MetricsSpan, KeysCarryEveryCounterInTheirOrder) {
  SummaryReadings r = busy_cluster();
  // busy_cluster leaves these three at zero. Distinct values show which key each one reaches: 77
  // in bytes_recv, 88 in unspill_bytes and 99 in disk_read_ns.
  r.cluster.bytes_received = 77;
  r.cluster.unspill_bytes = 88;
  r.cluster.unspill_read_ns = 99;
  // The vectors are compared element by element, so order matters too: graph comes before finished
  // here, while the summary block prints finished first.
  const std::vector<std::string> expected = {
      "waiting=3", "processing=4", "memory=10", "completed=50", "workers=2", "paused=1",
      "mem_used=1000000000", "mem_limit=4000000000", "spill_bytes=1000000", "unspill_bytes=88",
      "bytes_sent=4000000", "bytes_recv=77", "disk_write_ns=200000000", "disk_read_ns=99",
      "scheduler_busy_ns=1000000000", "scheduler_sender_busy_ns=500000000", "scheduler_graph_ns=4000000",
      "scheduler_finished_ns=3000000", "scheduler_transitions_ns=5000000", "scheduler_place_ns=6000000",
      "scheduler_metrics_ns=7000000", "scheduler_heartbeat_ns=8000000", "scheduler_client_telemetry_ns=9000000",
      "scheduler_release_ns=10000000", "scheduler_query_ns=11000000", "scheduler_observability_ns=12000000",
      "scheduler_other_ns=13000000", "scheduler_queue_outbound_ns=14000000",
      "scheduler_dashboard_update_ns=15000000",
  };
  EXPECT_EQ(metrics_span_keys(r), expected);
}

TEST(MetricsSpan, ASpanCoversTheTimeSinceTheLastRecordedOne) {
  MetricsSpanEmitter emitter(kT0);
  const SummaryReadings r = busy_cluster();
  // With the first argument false no span comes out and the start time stays where it was, at kT0.
  EXPECT_FALSE(emitter.next(false, kT0 + kSecondNs, r).has_value());
  EXPECT_FALSE(emitter.next(false, kT0 + 10 * kSecondNs, r).has_value());
  // Switched on after ten seconds: the first span reaches back to the start.
  auto first = emitter.next(true, kT0 + 11 * kSecondNs, r);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name.view(), "scheduler.metrics");
  // Trace and parent ids are zero because the span stands on its own, yet it still needs a nonzero
  // id of its own.
  EXPECT_EQ(first->trace_id, 0u);
  EXPECT_EQ(first->parent_span_id, 0u);
  EXPECT_NE(first->span_id, 0u);
  EXPECT_EQ(first->start_ns, kT0);
  EXPECT_EQ(first->end_ns, kT0 + 11 * kSecondNs);
  // The count carries the readings' tasks_completed.
  EXPECT_EQ(first->count, 50u);
  EXPECT_EQ(first->keys.size(), metrics_span_keys(r).size());
  EXPECT_TRUE(first->metadata.empty());
  auto second = emitter.next(true, kT0 + 12 * kSecondNs, r);
  ASSERT_TRUE(second.has_value());
  // The second span starts where the first ended, so recorded spans neither overlap nor leave a
  // gap, and each of the two has its own id.
  EXPECT_EQ(second->start_ns, kT0 + 11 * kSecondNs);
  EXPECT_NE(second->span_id, first->span_id);
}

}  // namespace
