/*
 * Exercises span tracing at two levels: the process-wide functions that open, record, query and
 * take spans, and separate SpanRecorder objects with their own rings. Process-wide tests share one
 * recorder, one clock base, the id counters and the chosen capacity, so their order matters: the
 * first needs counters nobody has drawn from, and several others call disable_tracing first so
 * that the next enable starts an empty ring. Filters, byte metadata and capacity parsing are
 * checked as plain values. The last test runs writers against a reader to check that contention
 * may lose spans but doesn't duplicate them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/observe/tracing.hpp"

using namespace zelkor::core;

namespace {

// Builds a finished span by hand, so a test picks the id and times itself instead of drawing on
// the id counter and clock. Trace id, parent, count and metadata keep their defaults.
SpanEvent make_span(std::uint64_t id, std::uint64_t start = 0, std::uint64_t end = 0,
                    SpanName name = "s", std::vector<TaskKey> keys = {}) {
  SpanEvent s;
  s.span_id = id;
  s.start_ns = start;
  s.end_ns = end;
  s.name = std::move(name);
  s.keys = std::move(keys);
  return s;
}

std::vector<std::uint64_t> ids(const std::vector<SpanEvent>& spans) {
  std::vector<std::uint64_t> out;
  for (const auto& s : spans) out.push_back(s.span_id);
  return out;
}

// Copies each name into an owned string, so the result stays usable after a temporary such as
// recorder.take() is gone.
std::vector<std::string> names(const std::vector<SpanEvent>& spans) {
  std::vector<std::string> out;
  for (const auto& s : spans) out.emplace_back(s.name.view());
  return out;
}

}  // namespace

// Runs first: it checks the state the process starts in.
TEST(ProcessStart, CountersStartAtOneAndClockFollowsWallBeforeCapture) {
  EXPECT_FALSE(tracing_enabled());
  EXPECT_FALSE(time_base_captured());
  EXPECT_FALSE(open_span("off").has_value());  // takes no id
  // Trace ids and span ids come from separate counters, so drawing span ids 1 and 2 doesn't move
  // the trace counter past 2. Had open_span taken an id while recording was off, the first span id
  // here would be 2.
  EXPECT_EQ(new_trace_id(), 1u);
  EXPECT_EQ(new_span_id(), 1u);
  EXPECT_EQ(new_span_id(), 2u);
  EXPECT_EQ(new_trace_id(), 2u);
  EXPECT_TRUE(take_spans().empty());
  EXPECT_EQ(query_spans({}).total, 0u);

  std::uint64_t wall_before = wall_clock_now_ns();
  // Without a captured base the clock reads the wall clock directly, so this value has to fall
  // between the two readings around it.
  std::uint64_t t = now_ns();
  std::uint64_t wall_after = wall_clock_now_ns();
  EXPECT_GE(t, wall_before);
  EXPECT_LE(t, wall_after);
}

TEST(Tracing, TimeBaseMakesTheClockMonotonic) {
  // Enabling captures the time base that ProcessStart expects to be absent, so that test has to
  // come before any enable.
  enable_tracing(100);
  EXPECT_TRUE(time_base_captured());
  std::uint64_t previous = now_ns();
  // Anchored near the wall clock at capture.
  EXPECT_LT(previous > wall_clock_now_ns() ? previous - wall_clock_now_ns() : wall_clock_now_ns() - previous,
            60'000'000'000ull);
  for (int i = 0; i < 10000; ++i) {
    std::uint64_t t = now_ns();
    // Equal readings are allowed: two calls may fall within one clock tick.
    ASSERT_GE(t, previous);
    previous = t;
  }
  disable_tracing();
  take_spans();
}

TEST(Tracing, GuardRecordsOnlyWhenOnAtBothEnds) {
  disable_tracing();
  auto opened_off = open_span("opened.off");
  enable_tracing(100);  // recording was off: a new empty ring
  EXPECT_FALSE(opened_off.has_value());

  {
    // The guard records when it is destroyed at the closing brace, so count and metadata must be
    // set inside this block. The 7 and 3 come back below as trace id and parent span id.
    auto on = span_with_key("worker.exec.call", 7, 3, TaskKey("k-1"));
    ASSERT_TRUE(on.has_value());
    on->set_count(5);
    on->add_metadata(byte_metadata(10, 5));
  }
  auto closed_off = open_span("closed.after.disable");
  ASSERT_TRUE(closed_off.has_value());
  disable_tracing();
  // Closing happens after recording stopped, so this span is dropped although it was opened while
  // recording was on. Only worker.exec.call is left for the take below.
  closed_off.reset();

  auto spans = take_spans();
  ASSERT_EQ(spans.size(), 1u);
  const SpanEvent& s = spans[0];
  EXPECT_EQ(s.name.view(), "worker.exec.call");
  EXPECT_EQ(s.trace_id, 7u);
  EXPECT_EQ(s.parent_span_id, 3u);
  EXPECT_EQ(s.count, 5u);
  EXPECT_EQ(s.keys, std::vector<TaskKey>{TaskKey("k-1")});
  // byte_metadata contributes four pairs: two sizes and two quotients.
  EXPECT_EQ(s.metadata.size(), 4u);
  EXPECT_LE(s.start_ns, s.end_ns);

  SpanEventWire wire = to_wire(s);
  EXPECT_EQ(wire.name, "worker.exec.call");
  EXPECT_EQ(wire.span_id, s.span_id);
  EXPECT_EQ(wire.keys, s.keys);
  EXPECT_EQ(wire.metadata, s.metadata);
  EXPECT_EQ(wire.count, s.count);
}

TEST(Tracing, EnableKeepsALiveRingAndReplacesAStoppedOne) {
  disable_tracing();
  // The large capacity sets this ring apart from the later one of 10. Enabling again while on must
  // keep both recorded spans, whereas enabling after a stop discards them.
  enable_tracing(1'000'000);
  record_span(make_span(1));
  record_span(make_span(2));
  enable_tracing(10);  // recording is on: nothing changes
  EXPECT_EQ(query_spans({}).total, 2u);

  disable_tracing();
  record_span(make_span(3));  // dropped: recording off
  EXPECT_EQ(query_spans({}).total, 2u);  // still readable while off
  enable_tracing(10);
  EXPECT_EQ(query_spans({}).total, 0u);
  // With capacity 10, recording 12 spans evicts the two oldest, 1 and 2, and the take returns 3 to
  // 12, oldest first.
  for (std::uint64_t i = 1; i <= 12; ++i) record_span(make_span(i));
  EXPECT_EQ(ids(take_spans()), (std::vector<std::uint64_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  disable_tracing();
}

TEST(SpanRecorder, CapacityEvictionAndTake) {
  SpanRecorder recorder;
  record_span(make_span(99));  // the process recorder is off here; unaffected
  recorder.record(make_span(1));  // off: dropped
  EXPECT_TRUE(recorder.take().empty());
  recorder.enable(3);
  // The fourth record evicts A from the ring of three. All four spans have id 0, so they are told
  // apart by name, and equal ids are not merged.
  for (SpanName n : {SpanName("A"), SpanName("B"), SpanName("C"), SpanName("D")}) {
    recorder.record(make_span(0, 0, 0, n));
  }
  EXPECT_EQ(names(recorder.take()), (std::vector<std::string>{"B", "C", "D"}));
  EXPECT_TRUE(recorder.take().empty());

  SpanRecorder zero;
  // Capacity 0 acts as a ring of one: the second span replaces the first instead of both being
  // dropped.
  zero.enable(0);
  zero.record(make_span(1));
  zero.record(make_span(2));
  EXPECT_EQ(ids(zero.take()), std::vector<std::uint64_t>{2});

  SpanRecorder huge;
  huge.enable(UINT64_MAX);  // must not try to reserve it
  for (std::uint64_t i = 1; i <= 50; ++i) huge.record(make_span(i));
  EXPECT_EQ(huge.query({}).total, 50u);
}

TEST(SpanRecorder, QueryLimitAndIdCursor) {
  SpanRecorder recorder;
  EXPECT_EQ(recorder.query({}).total, 0u);  // no ring yet
  recorder.enable(100);
  // Recorded (closed) in the order S1..S5 but with ids out of order.
  for (std::uint64_t id : {10, 20, 15, 30, 40}) recorder.record(make_span(id));

  // The limit keeps the spans recorded last, not those with the largest ids, and returns them
  // oldest first. From 10, 20, 15, 30, 40 it leaves 30 and 40, while total still counts all five.
  SpanFilter two;
  two.limit = 2;
  auto r = recorder.query(two);
  EXPECT_EQ(ids(r.spans), (std::vector<std::uint64_t>{30, 40}));
  EXPECT_EQ(r.total, 5u);

  SpanFilter zero;
  // A limit of 0 means no spans, not unlimited; the total is still filled in, so such a query can
  // serve as a count.
  zero.limit = 0;
  r = recorder.query(zero);
  EXPECT_TRUE(r.spans.empty());
  EXPECT_EQ(r.total, 5u);

  // The cursor stops at the first span at or below it, even though an older
  // span (20) has a larger id.
  SpanFilter cursor;
  cursor.min_span_id = 15;
  EXPECT_EQ(ids(recorder.query(cursor).spans), (std::vector<std::uint64_t>{30, 40}));
  EXPECT_EQ(recorder.query({}).spans.size(), 5u);  // unchanged by queries
}

TEST(SpanFilter, Tests) {
  SpanEvent span = make_span(5, 100, 200, "scheduler.decide_worker", {TaskKey("a-1"), TaskKey("b-2")});
  // Ends before it starts. Subtracting the unsigned times as 100 - 200 would wrap to a huge
  // duration; the filter has to treat it as 0, so a minimum of 1 rejects it.
  SpanEvent backwards = make_span(6, 200, 100);
  struct Case {
    std::string name;
    SpanFilter filter;
    // Points at one of the two local spans above, which outlive the table.
    const SpanEvent* span;
    bool matches;
  };
  // Builds a default filter and lets the case set one field, so each row tests that field alone.
  auto f = [](auto set) {
    SpanFilter filter;
    set(filter);
    return filter;
  };
  // The main span runs from 100 to 200, so its duration is 100 and a minimum of 100 still matches.
  // The time window excludes its edges: a span ending at 200 fails start_ns = 200 but passes 199,
  // and one starting at 100 fails end_ns = 100 but passes 101. The id bound is exclusive too.
  // Prefixes apply to names only; a task key must match whole.
  const std::vector<Case> cases = {
      {"empty", {}, &span, true},
      {"prefix", f([](SpanFilter& x) { x.name_prefix = "scheduler."; }), &span, true},
      {"prefix miss", f([](SpanFilter& x) { x.name_prefix = "worker."; }), &span, false},
      {"duration equal", f([](SpanFilter& x) { x.min_duration_ns = 100; }), &span, true},
      {"duration short", f([](SpanFilter& x) { x.min_duration_ns = 101; }), &span, false},
      {"backwards is 0", f([](SpanFilter& x) { x.min_duration_ns = 1; }), &backwards, false},
      {"backwards 0 ok", f([](SpanFilter& x) { x.min_duration_ns = 0; }), &backwards, true},
      {"key", f([](SpanFilter& x) { x.task_key = TaskKey("b-2"); }), &span, true},
      {"key exact", f([](SpanFilter& x) { x.task_key = TaskKey("b"); }), &span, false},
      {"ends at start", f([](SpanFilter& x) { x.start_ns = 200; }), &span, false},
      {"ends after start", f([](SpanFilter& x) { x.start_ns = 199; }), &span, true},
      {"starts at end", f([](SpanFilter& x) { x.end_ns = 100; }), &span, false},
      {"starts before end", f([](SpanFilter& x) { x.end_ns = 101; }), &span, true},
      {"id equal", f([](SpanFilter& x) { x.min_span_id = 5; }), &span, false},
      {"id above", f([](SpanFilter& x) { x.min_span_id = 4; }), &span, true},
      {"limit is no test", f([](SpanFilter& x) { x.limit = 0; }), &span, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.filter.matches(*c.span), c.matches) << c.name;
}

TEST(SpanRecorder, BusyRingDropsInsteadOfWaiting) {
  SpanRecorder recorder;
  recorder.enable(10);
  recorder.record(make_span(1));
  // Declared outside the callback because the destructor of a std::async future waits for its
  // task; inside, it would wait while the lock is still held.
  std::future<void> recorded;
  bool finished_while_held = false;
  recorder.visit([&](const SpanEvent&) {
    // The lock is held here: another thread's record must return at once.
    recorded = std::async(std::launch::async, [&] { recorder.record(make_span(2)); });
    // If record blocked, the 30 second limit would let the callback return and free the lock, so
    // the test fails instead of hanging.
    finished_while_held = recorded.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    return false;
  });
  // Wait before taking, otherwise a record that had been blocked could land after the take and go
  // unnoticed.
  recorded.wait();
  EXPECT_TRUE(finished_while_held);
  EXPECT_EQ(ids(recorder.take()), std::vector<std::uint64_t>{1});
}

TEST(SpanName, OwnedCopyOutlivesItsSource) {
  SpanRecorder recorder;
  recorder.enable(4);
  {
    std::string runtime = "client.custom";
    recorder.record(make_span(1, 0, 0, SpanName::copy(runtime)));
    // The new text has 13 characters like the old one, so it fits the same buffer and a borrowed
    // name would read the overwritten bytes.
    runtime.assign("overwritten!!");
  }
  auto spans = recorder.take();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name.view(), "client.custom");
}

TEST(ByteMetadata, Values) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Two zero sizes would give 0 / 0; the quotients are expected as 0.000000 rather than nan.
  EXPECT_EQ(byte_metadata(0, 0), (Pairs{{"uncompressed_bytes", "0"},
                                        {"compressed_bytes", "0"},
                                        {"compression_ratio", "0.000000"},
                                        {"compression_factor", "0.000000"}}));
  // The ratio is compressed over uncompressed, 250 / 1000 = 0.25, and the factor is the inverse,
  // 1000 / 250 = 4.
  EXPECT_EQ(byte_metadata(1000, 250), (Pairs{{"uncompressed_bytes", "1000"},
                                             {"compressed_bytes", "250"},
                                             {"compression_ratio", "0.250000"},
                                             {"compression_factor", "4.000000"}}));
  EXPECT_EQ(byte_metadata(0, 7)[3].second, "0.000000");
  EXPECT_EQ(byte_metadata(7, 0)[2].second, "0.000000");
}

TEST(TracingCapacity, FromText) {
  // Absent or unusable text gives the default, but "0" is a real value and is kept. "1e3" isn't
  // read as 1, and 18446744073709551616, one more than 64 bits can hold, doesn't wrap to 0.
  EXPECT_EQ(tracing_capacity_from_text(std::nullopt), 1'000'000u);
  EXPECT_EQ(tracing_capacity_from_text("0"), 0u);
  EXPECT_EQ(tracing_capacity_from_text("+10"), 10u);
  EXPECT_EQ(tracing_capacity_from_text(""), 1'000'000u);
  EXPECT_EQ(tracing_capacity_from_text("+"), 1'000'000u);
  EXPECT_EQ(tracing_capacity_from_text("1e3"), 1'000'000u);
  EXPECT_EQ(tracing_capacity_from_text("18446744073709551616"), 1'000'000u);
}

TEST(TracingCapacity, ChosenCapacityWinsOverTheEnvironment) {
  // Nothing chosen yet in this process: the variable (unset here) decides.
  ::unsetenv("ZELKOR_TRACING_CAPACITY");
  EXPECT_EQ(tracing_capacity_for_start(), kDefaultTracingCapacity);
  // Zero counts as a choice and doesn't fall back to the default. A choice stays in force for
  // later calls, so the environment had to be checked first.
  set_chosen_tracing_capacity(0);
  EXPECT_EQ(tracing_capacity_for_start(), 0u);
  set_chosen_tracing_capacity(42);
  EXPECT_EQ(tracing_capacity_for_start(), 42u);
}

TEST(Tracing, ConcurrentRecordersAndReaders) {
  disable_tracing();
  // Room for far more than the 8001 spans made here, so eviction plays no part in what is missing.
  enable_tracing(100'000);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    SpanFilter filter;
    filter.name_prefix = "conc.";
    filter.limit = 50;
    while (!done.load()) {
      auto r = query_spans(filter);
      ASSERT_LE(r.spans.size(), 50u);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        // Recording stays on until the writers are joined, so the optional holds a span and is
        // used without a check.
        auto span = span_with_key("conc.work", 1, 0, TaskKey("k"));
        span->set_count(static_cast<std::uint64_t>(i));
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers have finished, so the reader competes for the ring during the whole
  // run.
  done = true;
  reader.join();
  // Any number may have been dropped on a busy lock (a reader spinning on the
  // ring can starve every writer); none is duplicated.
  { auto after = span_with_key("conc.after", 1, 0, TaskKey("k")); }
  auto spans = take_spans();
  disable_tracing();
  // Four writers with 2000 spans each plus the final one make at most 8001.
  EXPECT_LE(spans.size(), 8001u);
  ASSERT_FALSE(spans.empty());
  EXPECT_EQ(spans.back().name.view(), "conc.after");  // the ring still records once the contention ends
  std::vector<std::uint64_t> seen = ids(spans);
  // Spans from different threads interleave, and adjacent_find only compares neighbours, so the
  // ids are sorted first.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}
