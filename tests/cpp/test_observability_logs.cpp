// The logs report: its query, which records and workers a request selects,
// the merge of the workers' answers and the JSON, from hand-built states.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "scheduler/observability/logs_task.hpp"
#include "scheduler_fixture.hpp"
#include "core/scheduler/table_setup.hpp"

namespace zelkor::scheduler::observability {
namespace {

using core::LogEntry;
using core::LogLevel;
using core::LogSourceScheduler;
using core::LogSourceWorker;
using core::scheduler::testing::SchedulerTest;

// Checks a logs request step by step and then end to end. A query string is parsed into a
// LogsQuery, plan_logs turns it into a filter for the scheduler's own buffer plus a list of
// workers to ask, and select_logs cuts the merged records down to those reported. The last fixture
// runs collect_logs_report as a coroutine, with a local send function playing the workers. That
// function and the collector meet in one shared LogQueryWaiters, where answers are matched by
// query id.
LogEntry entry(std::uint64_t t, std::string message, core::LogSource source = LogSourceScheduler{},
               LogLevel level = LogLevel::Info, std::string target = "zelkor::x") {
  return LogEntry{t, level, std::move(target), std::move(message), std::move(source)};
}

LogSourceWorker worker_source(std::string_view address) { return LogSourceWorker{core::WorkerAddress(address)}; }

// Keeps the order of the records, so one comparison checks both which records were selected and
// how they were sorted.
std::vector<std::string> messages(const std::vector<LogEntry>& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs) out.push_back(e.message);
  return out;
}

TEST(LogsQueryTest, ParsesEveryFieldAndRefusesBadOnes) {
  // Values are form-decoded: "%3A%2F%2F" becomes "://" and the "+" in "b+c" a space. The unknown
  // key x is ignored rather than refused.
  auto q = parse_logs_query("level=warn&worker=tcp%3A%2F%2Fh%3A1&target=a&message_contains=b+c&limit=5&since_ns=9&x=1");
  ASSERT_TRUE(q.has_value()) << q.error().message;
  EXPECT_EQ(q->level, "warn");
  EXPECT_EQ(q->worker, "tcp://h:1");
  EXPECT_EQ(q->target, "a");
  EXPECT_EQ(q->message_contains, "b c");
  EXPECT_EQ(q->limit, 5u);
  EXPECT_EQ(q->since_ns, 9u);
  for (const char* bad : {"since_ns=-1", "limit=1e3", "target=a&target=b"}) {
    auto r = parse_logs_query(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message.starts_with("Failed to deserialize query string")) << r.error().message;
  }
}

class LogsPlanTest : public SchedulerTest {};

TEST_F(LogsPlanTest, SourceLevelAndLimitSelection) {
  add_worker("tcp://w1:1");
  add_worker("tcp://w2:1");
  struct Case {
    LogsQuery query;
    std::vector<std::string> workers;
    std::optional<LogLevel> min_level;
    std::uint64_t limit;
  };
  // An unregistered address selects no worker instead of failing, and an unknown level such as
  // "verbose" means no level filter. Without a limit 50 applies, 0 stays 0, and 10,000,000 is cut
  // to 5,000,000.
  const Case cases[] = {
      {{}, {"tcp://w1:1", "tcp://w2:1"}, std::nullopt, 50},
      {{.worker = "scheduler"}, {}, std::nullopt, 50},
      {{.worker = "tcp://w2:1"}, {"tcp://w2:1"}, std::nullopt, 50},
      {{.worker = "tcp://nobody:1"}, {}, std::nullopt, 50},
      {{.level = "WARNING"}, {"tcp://w1:1", "tcp://w2:1"}, LogLevel::Warn, 50},
      {{.level = "verbose"}, {"tcp://w1:1", "tcp://w2:1"}, std::nullopt, 50},
      {{.limit = 0}, {"tcp://w1:1", "tcp://w2:1"}, std::nullopt, 0},
      {{.limit = 10'000'000}, {"tcp://w1:1", "tcp://w2:1"}, std::nullopt, 5'000'000},
  };
  for (const auto& c : cases) {
    LogsPlan plan = plan_logs(c.query, state());
    std::vector<std::string> workers;
    for (const auto& w : plan.workers) workers.emplace_back(w.view());
    EXPECT_EQ(workers, c.workers) << c.query.worker.value_or("-");
    EXPECT_EQ(plan.local.min_level, c.min_level) << c.query.level.value_or("-");
    EXPECT_EQ(plan.limit, c.limit);
    // Each worker is asked for the full limit, not a share of it, because the newest records may
    // all be on one worker.
    EXPECT_EQ(worker_query(plan, 7).limit, c.limit);
  }
}

TEST_F(LogsPlanTest, LocalBufferHonoursSourceAndSince) {
  record_log(state(), entry(10, "old"));
  record_log(state(), entry(20, "new"));
  auto local = [&](LogsQuery q) { return messages(state().view().logs().query(plan_logs(q, state()).local)); };
  EXPECT_EQ(local({}), (std::vector<std::string>{"old", "new"}));
  EXPECT_EQ(local({.worker = "scheduler"}), (std::vector<std::string>{"old", "new"}));
  // Naming a worker shuts out the scheduler's own records, even though they are in the buffer.
  EXPECT_EQ(local({.worker = "tcp://w1:1"}), std::vector<std::string>{});
  // The bound is exclusive: the record at exactly 10 is dropped and the one at 20 stays.
  EXPECT_EQ(local({.since_ns = 10}), std::vector<std::string>{"new"});
}

TEST(SelectLogsTest, NewestKeptOldestFirst) {
  LogsPlan plan;
  plan.limit = 3;
  // With limit 3 the newest are local-9, w-9 and w-7, which are then listed oldest first. The
  // input is deliberately out of time order.
  std::vector<LogEntry> merged{entry(5, "local-5"), entry(9, "local-9"), entry(7, "w-7", worker_source("w")),
                               entry(9, "w-9", worker_source("w")), entry(1, "w-1", worker_source("w"))};
  // Equal times: the record merged earlier is listed later.
  EXPECT_EQ(messages(select_logs(merged, plan)), (std::vector<std::string>{"w-7", "w-9", "local-9"}));
  // The text filter has to run before the limit. Cutting to three first would keep local-9 and
  // lose w-1, leaving only two matches.
  plan.message_contains = "w-";
  EXPECT_EQ(messages(select_logs(merged, plan)), (std::vector<std::string>{"w-1", "w-7", "w-9"}));
  // Zero means no records, not "unlimited".
  plan.limit = 0;
  EXPECT_TRUE(select_logs(merged, plan).empty());
}

TEST(LogsJsonTest, KeysAndSourcesInOrder) {
  LogsReport r{12, {entry(5, "a \"q\"", LogSourceScheduler{}, LogLevel::Warn),
                    entry(6, "b", worker_source("tcp://w:1"), LogLevel::Error, "t")},
               40, 2, 1};
  // Comparing the whole text pins the key order, the escaped quotes, the lowercase levels and that
  // only a worker source carries an address.
  EXPECT_EQ(logs_json(r),
            R"({"timestamp_ms":12,"logs":[)"
            R"({"timestamp_ns":5,"level":"warn","target":"zelkor::x","message":"a \"q\"","source":{"type":"Scheduler"}},)"
            R"({"timestamp_ns":6,"level":"error","target":"t","message":"b","source":{"type":"Worker","address":"tcp://w:1"}}],)"
            R"("total_in_buffer":40,"workers_queried":2,"workers_responded":1})");
  EXPECT_EQ(logs_json(LogsReport{}),
            R"({"timestamp_ms":0,"logs":[],"total_in_buffer":0,"workers_queried":0,"workers_responded":0})");
}

class CollectLogsTest : public SchedulerTest {
 protected:
  // The pointer owns nothing: its deleter is empty because s_ keeps ownership. It must not be used
  // after the fixture is gone.
  std::shared_ptr<core::scheduler::SchedulerState> shared_state() {
    state();
    return std::shared_ptr<core::scheduler::SchedulerState>(s_.get(), [](auto*) {});
  }
  std::shared_ptr<LogQueryWaiters> waiters_ = std::make_shared<LogQueryWaiters>();
};

TEST_F(CollectLogsTest, MergesAnswersAndStopsAtTheDeadline) {
  add_worker("tcp://w1:1");
  add_worker("tcp://w2:1");
  record_log(state(), entry(10, "local"));
  std::vector<std::string> asked;
  // w1 answers at once (plus a stray answer of another query); w2 never does.
  SendQueryLogs send = [&](core::WorkerAddress address, core::to_worker::QueryLogs m) -> runtime::Async<void> {
    asked.emplace_back(address.view());
    if (address.view() == "tcp://w1:1") {
      // No query waits under this id, so neither the "stray" record nor its count of 99 may reach
      // the report.
      deliver_answer(*waiters_, core::to_scheduler::LogsResponse{m.query_id + 1000, address, {entry(1, "stray")}, 99});
      deliver_answer(*waiters_,
                     core::to_scheduler::LogsResponse{m.query_id, address, {entry(20, "w1", worker_source("w1"))}, 5});
    }
    co_return;
  };
  LogsReport report;
  // The closure is a temporary that lives until run_bounded returns, which keeps the coroutine's
  // captured references valid while it runs.
  test::run_bounded([&]() -> runtime::Async<void> {
    auto collect = collect_logs_report({}, shared_state(), send, waiters_);
    report = co_await std::move(collect);
  }());
  EXPECT_EQ(asked, (std::vector<std::string>{"tcp://w1:1", "tcp://w2:1"}));
  EXPECT_EQ(messages(report.logs), (std::vector<std::string>{"local", "w1"}));
  // One record in the scheduler's buffer plus the 5 that w1 states as its total, although w1 sent
  // only one record.
  EXPECT_EQ(report.total_in_buffer, 1u + 5u);
  EXPECT_EQ(report.workers_queried, 2u);
  // w1 answers while its send is still running, so it is counted only if the query was entered in
  // waiters_ before anything was sent.
  EXPECT_EQ(report.workers_responded, 1u);
  // The query is removed at the end even though w2 never answered, so unanswered queries don't
  // pile up.
  EXPECT_TRUE(waiters_->empty());
}

TEST_F(CollectLogsTest, SchedulerOnlyAsksNobody) {
  add_worker("tcp://w1:1");
  record_log(state(), entry(10, "local"));
  bool sent = false;
  SendQueryLogs send = [&](core::WorkerAddress, core::to_worker::QueryLogs) -> runtime::Async<void> {
    sent = true;
    co_return;
  };
  LogsReport report;
  test::run_bounded([&]() -> runtime::Async<void> {
    auto collect = collect_logs_report({.worker = "scheduler"}, shared_state(), send, waiters_);
    report = co_await std::move(collect);
  }());
  EXPECT_FALSE(sent);
  EXPECT_EQ(messages(report.logs), std::vector<std::string>{"local"});
  // A registered worker that was not asked doesn't count as queried.
  EXPECT_EQ(report.workers_queried, 0u);
}

}  // namespace
}  // namespace zelkor::scheduler::observability
