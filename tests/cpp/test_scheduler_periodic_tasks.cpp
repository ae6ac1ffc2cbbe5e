// The scheduler's housekeeping tasks on a real loop: the log drain fills the
// buffer in arrival order (the server's, its state's), the tick counts itself,
// ends once the scheduler is gone and stops with its task set; the server
// refreshes the aggregate figures on each heartbeat.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "async_test_support.hpp"
#include "core/observe/log_buffer.hpp"
#include "core/observe/log_capture.hpp"
#include "runtime/task_set.hpp"
#include "scheduler/summary/aggregate_metrics.hpp"
#include "scheduler/periodic/periodic_tasks.hpp"
#include "scheduler_server_support.hpp"

using namespace std::chrono_literals;
using namespace zelkor;
using runtime::Async;
using zelkor::scheduler::TickLiveness;

namespace {

std::uint64_t get(const std::atomic<std::uint64_t>& a) { return a.load(); }

// Waits on the loop until `done` holds (bounded by the test deadline).
template <class F>
Async<void> until(F done) {
  while (!done()) co_await runtime::sleep_for(1ms);
}

// Lets the tick find its scheduler gone and end by itself, then checks that the exit is counted
// once and warned about once.
TEST(SchedulerTick, EndsOnceWhenTheSchedulerIsGone) {
  TickLiveness counters;
  int calls = 0;
  std::vector<std::string> warnings;
  core::LogHook hook;
  hook.on_event = [&](core::LogLevel level, std::string_view target, std::string_view message) {
    if (level == core::LogLevel::Warn && target == "lifecycle") warnings.emplace_back(message);
  };
  core::set_thread_log_hook(std::move(hook));
  // The coroutine takes its variables as parameters instead of captures. Captures live in the
  // lambda object, which can be gone while the coroutine is suspended, whereas parameters are kept
  // in the coroutine's own frame.
  test::run_bounded([](TickLiveness& c, int& calls) -> Async<void> {
    runtime::TaskSet tasks(co_await boost::asio::this_coro::executor);
    // The scheduler is there for three ticks, then gone.
    zelkor::scheduler::start_scheduler_tick(tasks, [&calls] { return ++calls < 4; }, 1ms, c);
    // Nothing aborts the tick here, so the set becomes empty only once the tick has returned by
    // itself.
    co_await until([&] { return tasks.running() == 0; });
  }(counters, calls));
  // The hook holds a reference to the local warnings, so it is taken off the thread before that
  // vector goes out of scope.
  core::set_thread_log_hook({});
  // The callback answers true for calls 1 to 3 and false on the fourth. That fourth round is still
  // counted as a tick, so ticks is 4 and not 3.
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(get(counters.tick_tasks_started), 1u);
  EXPECT_EQ(get(counters.ticks), 4u);
  EXPECT_NE(get(counters.last_tick_ns), 0u);
  EXPECT_EQ(get(counters.tick_weak_exits), 1u);
  EXPECT_EQ(get(counters.tick_tasks_ended), 1u);
  EXPECT_EQ(warnings, std::vector<std::string>{"scheduler tick exiting: scheduler state was dropped"});
}

TEST(SchedulerTick, StopsSilentlyWithItsTaskSet) {
  TickLiveness counters;
  test::run_bounded([](TickLiveness& c) -> Async<void> {
    runtime::TaskSet tasks(co_await boost::asio::this_coro::executor);
    // The callback never reports the scheduler gone, which leaves the abort as the only way for
    // this tick to end.
    zelkor::scheduler::start_scheduler_tick(tasks, [] { return true; }, 1ms, c);
    co_await until([&] { return get(c.ticks) >= 2; });
    tasks.abort_all();
    // The aborted tick still needs the loop to wind down, so the test waits for the set to empty
    // before it goes out of scope.
    co_await until([&] { return tasks.running() == 0; });
  }(counters));
  EXPECT_EQ(get(counters.tick_weak_exits), 0u);
  // An aborted tick is not counted as ended: tick_tasks_ended covers a tick that left by itself,
  // so started minus ended can stay above zero after a stop.
  EXPECT_EQ(get(counters.tick_tasks_ended), 0u);
}

TEST(SchedulerLogDrain, MovesCapturedEntriesInArrivalOrder) {
  auto [layer, captured] = core::LogCaptureLayer::make(core::LogSourceScheduler{});
  core::LogBuffer buffer(100);
  // All five entries are emitted before the drain exists, so they have to wait in the receiver and
  // come out in order. Entry 3 is the single Error that error_log_count() must find.
  for (int i = 0; i < 5; ++i)
    layer.on_event(i == 3 ? core::LogLevel::Error : core::LogLevel::Info, "lifecycle", "m" + std::to_string(i));
  test::run_bounded([](core::LogEntryReceiver captured, core::LogBuffer& buffer) -> Async<void> {
    runtime::TaskSet tasks(co_await boost::asio::this_coro::executor);
    // The drain owns the receiver from here on and hands entries over as vectors, so the callback
    // must cope with several at once. The buffer is only borrowed and outlives the loop.
    zelkor::scheduler::start_log_drain(tasks, std::move(captured),
                               [&buffer](std::vector<core::LogEntry>& entries) { buffer.push_all(entries); });
    co_await until([&] { return buffer.total_added() == 5; });
  }(std::move(captured), buffer));
  // The limit lies above the five entries, so the query cannot hide a missing or extra one.
  core::LogFilter all;
  all.limit = 100;
  std::vector<std::string> messages;
  for (const auto& e : buffer.query(all)) messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  EXPECT_EQ(buffer.error_log_count(), 1u);
}

TEST(SchedulerLogDrain, TheServersRecordsLandInItsState) {
  auto [layer, captured] = core::LogCaptureLayer::make(core::LogSourceScheduler{});
  test::run_bounded([](core::LogCaptureLayer layer, core::LogEntryReceiver captured) -> Async<void> {
    auto start = test::ServerUnderTest::start();
    auto s = co_await std::move(start);
    s.scheduler->start_log_drain(std::move(captured));
    // Emitted after the drain has started, unlike the backlog in the test above, so this covers a
    // drain that is already running when an entry arrives.
    layer.on_event(core::LogLevel::Warn, "lifecycle", "from the scheduler thread");
    co_await until([&] { return s.view().logs().total_added() == 1; });
    core::LogFilter all;
    all.limit = 10;
    EXPECT_EQ(s.view().logs().query(all).at(0).message, "from the scheduler thread");
    s.scheduler->shutdown();
  }(layer, std::move(captured)));
}

TEST(AggregateFigures, TheServerRefreshesThemOnEachHeartbeat) {
  test::run_bounded([]() -> Async<void> {
    auto start = test::ServerUnderTest::start();
    auto s = co_await std::move(start);
    // The stored figures belong to no single server, so leftovers from earlier code are cleared
    // first. Otherwise the zero expected after registration could fail.
    zelkor::scheduler::store_aggregate_figures({});
    auto c1 = s.connect_worker("w1");
    test::FakePeer w1 = co_await std::move(c1);
    auto c2 = s.connect_worker("w2");
    test::FakePeer w2 = co_await std::move(c2);
    EXPECT_EQ(zelkor::scheduler::load_aggregate_figures().workers, 0u);  // registration alone does not
    // Only w2 sends a heartbeat, yet the count must reach 2: one heartbeat refreshes the figures
    // over all workers, not just its sender.
    w2.send(test::heartbeat("w2"));
    co_await until([] { return zelkor::scheduler::load_aggregate_figures().workers == 2; });
  }());
}

}  // namespace
