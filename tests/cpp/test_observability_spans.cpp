// The spans report: its query, which sources a request selects, the merge
// of the local and the workers' spans and the JSON, from hand-built states.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "core/observe/tracing.hpp"
#include "scheduler/observability/spans_task.hpp"
#include "scheduler_fixture.hpp"

namespace zelkor::scheduler::observability {
namespace {

using core::SpanEventWire;
using core::scheduler::testing::SchedulerTest;

// An end of 0 stands for "not given" and becomes start + 10, so wire(99, 1) ends at 11 and a span
// that really ends at 0 can't be built here. Other ends are taken as they are, even one before the
// start, which the JSON test relies on.
SpanEventWire wire(std::uint64_t id, std::uint64_t start, std::uint64_t end = 0, std::string name = "s") {
  SpanEventWire s;
  s.span_id = id;
  s.start_ns = start;
  s.end_ns = end == 0 ? start + 10 : end;
  s.name = std::move(name);
  return s;
}

// Leaves the end and the name at their defaults, so two calls with the same id and start differ in
// nothing but the worker. The merge test builds its duplicates that way.
SourcedSpan sourced(std::uint64_t id, std::uint64_t start, std::string worker) {
  return SourcedSpan{wire(id, start), std::move(worker)};
}

// "id@worker" for each span, in order.
std::vector<std::string> ids(const std::vector<SourcedSpan>& spans) {
  std::vector<std::string> out;
  for (const auto& s : spans) out.push_back(std::to_string(s.span.span_id) + "@" + s.worker);
  return out;
}

TEST(SpansQueryTest, ParsesEveryFieldAndRefusesBadOnes) {
  // The address arrives percent-encoded and must come out decoded, while the unknown y=1 is passed
  // over without an error.
  auto q = parse_spans_query(
      "name=worker.&min_duration_ms=2&task=x-1&start_ns=3&end_ns=4&limit=5&min_span_id=6&worker=tcp%3A%2F%2Fh%3A1&y=1");
  ASSERT_TRUE(q.has_value()) << q.error().message;
  EXPECT_EQ(q->name, "worker.");
  EXPECT_EQ(q->min_duration_ms, 2u);
  EXPECT_EQ(q->task, "x-1");
  EXPECT_EQ(q->start_ns, 3u);
  EXPECT_EQ(q->end_ns, 4u);
  EXPECT_EQ(q->limit, 5u);
  EXPECT_EQ(q->min_span_id, 6u);
  EXPECT_EQ(q->worker, "tcp://h:1");
  // A negative number, an empty value, a word, a fraction and a repeated key are all refused, and
  // with the same opening words.
  for (const char* bad : {"min_duration_ms=-1", "start_ns=", "end_ns=x", "min_span_id=1.5", "name=a&name=b"}) {
    auto r = parse_spans_query(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message.starts_with("Failed to deserialize query string")) << r.error().message;
  }
}

class SpansPlanTest : public SchedulerTest {};

TEST_F(SpansPlanTest, SourcesAndFilterFromTheQuery) {
  add_worker("tcp://w1:1");
  add_worker("tcp://w2:1");
  struct Case {
    SpansQuery query;
    bool include_local;
    std::vector<std::string> workers;
    std::uint64_t limit;
  };
  // With no worker named, both the local ring and the known workers are read. "scheduler" picks
  // the local ring alone, and an address nobody registered picks no source instead of falling back
  // to all of them. A limit of 0 stays 0, whereas a missing one becomes 1000. 100'000 passes
  // unchanged and UINT64_MAX is cut to kMaxSpansLimit.
  const Case cases[] = {
      {{}, true, {"tcp://w1:1", "tcp://w2:1"}, 1000},
      {{.worker = "scheduler"}, true, {}, 1000},
      {{.worker = "tcp://w2:1"}, false, {"tcp://w2:1"}, 1000},
      {{.worker = "tcp://nobody:1"}, false, {}, 1000},
      {{.limit = 0}, true, {"tcp://w1:1", "tcp://w2:1"}, 0},
      {{.limit = 100'000}, true, {"tcp://w1:1", "tcp://w2:1"}, 100'000},
      {{.limit = UINT64_MAX}, true, {"tcp://w1:1", "tcp://w2:1"}, kMaxSpansLimit},
  };
  for (const auto& c : cases) {
    SpansPlan plan = plan_spans(c.query, state());
    std::vector<std::string> workers;
    for (const auto& w : plan.workers) workers.emplace_back(w.view());
    EXPECT_EQ(plan.include_local, c.include_local) << c.query.worker.value_or("-");
    EXPECT_EQ(workers, c.workers) << c.query.worker.value_or("-");
    EXPECT_EQ(plan.filter.limit, c.limit);
  }

  // The query counts in milliseconds and the filter in nanoseconds, so 1 becomes 1'000'000. A
  // bound the query leaves out stays unset in the filter and does not turn into 0.
  SpansPlan plan = plan_spans({.name = "a.", .min_duration_ms = 1, .task = "k", .min_span_id = 9}, state());
  EXPECT_EQ(plan.filter.name_prefix, "a.");
  EXPECT_EQ(plan.filter.min_duration_ns, 1'000'000u);
  EXPECT_EQ(plan.filter.task_key, core::TaskKey("k"));
  EXPECT_EQ(plan.filter.min_span_id, 9u);
  EXPECT_FALSE(plan.filter.start_ns.has_value());
  // A minimum beyond what nanoseconds can count keeps nothing rather than wrapping round.
  EXPECT_EQ(plan_spans({.min_duration_ms = UINT64_MAX / 1000}, state()).filter.min_duration_ns, UINT64_MAX);
}

TEST(MergeSpansTest, DeduplicatesSortsAndKeepsTheLatest) {
  std::vector<SourcedSpan> local{sourced(1, 30, "scheduler"), sourced(2, 10, "scheduler")};
  // Span 1 at 30 again (an in-process worker shares the ring), span 1 at
  // another start (another process), and a tie on start with span 2.
  std::vector<SourcedSpan> workers{sourced(1, 30, "w"), sourced(1, 31, "w"), sourced(3, 10, "w"),
                                   sourced(4, 5, "w")};
  // Six spans go in and five come out, by start: 5, 10, 10, 30, 31. Of the two copies of span 1 at
  // 30 the local one stays. Span 1 at 31 is kept as well, because an id by itself doesn't make a
  // duplicate: each process numbers its own spans.
  EXPECT_EQ(ids(merge_spans(local, workers, 1000)),
            (std::vector<std::string>{"4@w", "2@scheduler", "3@w", "1@scheduler", "1@w"}));
  // The limit cuts from the early end: starts 30 and 31 survive, still in ascending order.
  EXPECT_EQ(ids(merge_spans(local, workers, 2)), (std::vector<std::string>{"1@scheduler", "1@w"}));
  EXPECT_TRUE(merge_spans(local, workers, 0).empty());
}

TEST(SpansJsonTest, KeysInOrderWithNullCountAndEscapedTexts) {
  SpanEventWire full = wire(7, 100, 250, "worker.exec.call");
  full.trace_id = 3;
  full.parent_span_id = 5;
  full.count = 2;
  full.keys = {core::TaskKey("('x', 0)"), core::TaskKey("y")};
  full.metadata = {{"a", "b\"c"}};
  SpanEventWire backwards = wire(8, 300, 200);  // ends before it starts
  // Filled by position: after the spans come total_in_buffer 40, workers_queried 2 and
  // workers_responded 1.
  SpansReport r{12, {SourcedSpan{full, "tcp://w:1"}, SourcedSpan{backwards, "scheduler"}}, 40, 2, 1};
  // The first duration is 250 - 100 = 150. For the span from 300 to 200 it is 0, where an unsigned
  // subtraction would have wrapped round. The two pieces with the delimiter j need it because the
  // key ('x', 0) followed by a quote would end a plain raw string.
  EXPECT_EQ(spans_json(r),
            R"({"timestamp_ms":12,"spans":[)"
            R"({"trace_id":3,"span_id":7,"parent_span_id":5,"name":"worker.exec.call","start_ns":100,"end_ns":250,)"
            R"j("duration_ns":150,"count":2,"keys":["('x', 0)","y"],"metadata":[["a","b\"c"]],"worker":"tcp://w:1"},)j"
            R"({"trace_id":0,"span_id":8,"parent_span_id":0,"name":"s","start_ns":300,"end_ns":200,)"
            R"("duration_ns":0,"count":null,"keys":[],"metadata":[],"worker":"scheduler"}],)"
            R"("total_in_buffer":40,"workers_queried":2,"workers_responded":1})");
}

class CollectSpansTest : public SchedulerTest {
 protected:
  // The deleter does nothing because s_ keeps ownership, so the returned pointer must not be used
  // after the fixture is gone.
  std::shared_ptr<core::scheduler::SchedulerState> shared_state() {
    state();
    return std::shared_ptr<core::scheduler::SchedulerState>(s_.get(), [](auto*) {});
  }
  SpansReport collect(SpansQuery query, SendQuerySpans send) {
    SpansReport report;
    // The closure is a temporary that lives until run_bounded returns, which keeps the captured
    // references valid while the coroutine runs. The report is filled inside it and read
    // afterwards.
    test::run_bounded([&]() -> runtime::Async<void> {
      auto collecting = collect_spans_report(std::move(query), shared_state(), send, local_, waiters_);
      report = co_await std::move(collecting);
    }());
    return report;
  }
  // The scheduler process's ring: spans 1 and 2, five held in all.
  LocalSpans local_ = [this](const core::SpanFilter& filter) {
    // Each filter is recorded so that a test can count how often the local ring was read.
    local_filters_.push_back(filter);
    core::SpanQueryResult r;
    for (std::uint64_t id : {1, 2}) {
      core::SpanEvent e;
      e.span_id = id;
      e.start_ns = id * 10;
      e.end_ns = id * 10 + 1;
      e.name = "scheduler.transition";
      r.spans.push_back(e);
    }
    // Larger than the two spans returned, so a report that counted rows instead of the buffer
    // total would show.
    r.total = 5;
    return r;
  };
  std::vector<core::SpanFilter> local_filters_;
  // Shared by the collector and the send callbacks: an answer is handed in here and matched to its
  // request by query_id.
  std::shared_ptr<SpanQueryWaiters> waiters_ = std::make_shared<SpanQueryWaiters>();
};

TEST_F(CollectSpansTest, MergesAnswersAndStopsAtTheDeadline) {
  add_worker("tcp://w1:1");
  add_worker("tcp://w2:1");
  std::vector<std::string> asked;
  std::vector<std::uint64_t> limits;
  // w1 answers at once (plus a stray answer of another query, and span 2
  // again, as an in-process worker would); w2 never does.
  SendQuerySpans send = [&](core::WorkerAddress address, core::to_worker::QuerySpans m) -> runtime::Async<void> {
    asked.emplace_back(address.view());
    // A missing limit would be recorded as 0 and fail the comparison with 10 below.
    limits.push_back(m.filter.limit.value_or(0));
    if (address.view() == "tcp://w1:1") {
      // No request waits under query_id + 1000, so neither span 99 nor the total of 50 may reach
      // the report.
      deliver_answer(*waiters_, core::to_scheduler::SpansResponse{m.query_id + 1000, address, {wire(99, 1)}, 50});
      // Delivered while send is still running, so the collector has to register its wait before it
      // sends. If it registered afterwards, this answer would find nobody waiting.
      deliver_answer(*waiters_,
                     core::to_scheduler::SpansResponse{m.query_id, address, {wire(2, 20, 21), wire(3, 15)}, 7});
    }
    co_return;
  };
  SpansReport report = collect({.limit = 10}, send);
  EXPECT_EQ(asked, (std::vector<std::string>{"tcp://w1:1", "tcp://w2:1"}));
  EXPECT_EQ(limits, (std::vector<std::uint64_t>{10, 10}));
  // Ordered by start: 10, 15, 20. Span 2 came from both sides with the same start and is listed
  // once, as the scheduler's.
  EXPECT_EQ(ids(report.spans), (std::vector<std::string>{"1@scheduler", "3@tcp://w1:1", "2@scheduler"}));
  // The totals are plain sums, so the span held on both sides counts twice here.
  EXPECT_EQ(report.total_in_buffer, 5u + 7u);
  EXPECT_EQ(report.workers_queried, 2u);
  EXPECT_EQ(report.workers_responded, 1u);
  // The wait for w2 must be gone too, although it never answered; otherwise each silent worker
  // would leave an entry behind.
  EXPECT_TRUE(waiters_->empty());
}

TEST_F(CollectSpansTest, SourceSelectionDecidesWhoIsAsked) {
  add_worker("tcp://w1:1");
  std::vector<std::string> asked;
  SendQuerySpans send = [&](core::WorkerAddress address, core::to_worker::QuerySpans m) -> runtime::Async<void> {
    asked.emplace_back(address.view());
    deliver_answer(*waiters_, core::to_scheduler::SpansResponse{m.query_id, address, {wire(3, 15)}, 1});
    co_return;
  };

  SpansReport scheduler_only = collect({.worker = "scheduler"}, send);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(ids(scheduler_only.spans), (std::vector<std::string>{"1@scheduler", "2@scheduler"}));
  EXPECT_EQ(scheduler_only.total_in_buffer, 5u);
  EXPECT_EQ(scheduler_only.workers_queried, 0u);

  SpansReport one_worker = collect({.worker = "tcp://w1:1"}, send);
  // The list is not cleared between the two requests, so a single entry also confirms that the
  // first one asked nobody.
  EXPECT_EQ(asked, std::vector<std::string>{"tcp://w1:1"});
  EXPECT_EQ(ids(one_worker.spans), std::vector<std::string>{"3@tcp://w1:1"});
  EXPECT_EQ(one_worker.total_in_buffer, 1u);
  // The outer parentheses keep the commas inside the braces from being read as separators between
  // macro arguments.
  EXPECT_EQ((std::array{one_worker.workers_queried, one_worker.workers_responded}),
            (std::array<std::uint64_t, 2>{1, 1}));
  // The scheduler's ring was read for the first request only.
  EXPECT_EQ(local_filters_.size(), 1u);
}

TEST_F(CollectSpansTest, AFailedMergeAnswersAnEmptyReport) {
  // Replaces the fixture's ring with one that throws. The exception must not come out of collect,
  // where it would end the test.
  local_ = [](const core::SpanFilter&) -> core::SpanQueryResult { throw std::runtime_error("ring broke"); };
  SendQuerySpans send = [](core::WorkerAddress, core::to_worker::QuerySpans) -> runtime::Async<void> { co_return; };
  SpansReport report = collect({}, send);
  EXPECT_TRUE(report.spans.empty());
  EXPECT_EQ(report.total_in_buffer, 0u);
  // The timestamp is set even in the empty report, which tells it apart from a default SpansReport
  // that was never assigned.
  EXPECT_GT(report.timestamp_ms, 0u);
}

}  // namespace
}  // namespace zelkor::scheduler::observability
