// A state that fails its validation stops the scheduler: the failure is
// logged with its text, the scheduler's owner is woken to shut it down, and
// nothing more is applied to the state meanwhile. A failure found in one of
// the scheduler's own tasks stops it the same way; other failures of its
// tasks are only logged.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "core/scheduler/perf.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler/table_setup.hpp"
#include "scheduler_server_support.hpp"

using namespace zelkor;
using namespace zelkor::test::server_names;

namespace {

constexpr std::string_view kFailed = "Scheduler state validation failed: ";

struct ValidationOn {
  ValidationOn() { core::scheduler::set_validation_enabled(true); }
  ~ValidationOn() { core::scheduler::set_validation_enabled(false); }
};

TEST(SchedulerFatalStop, AStateFailingValidationStopsTheScheduler) {
  test::AllLogs logs;
  run_bounded([&]() -> Async<void> {
    auto start = test::start_with_peers({"w1"}, {"c1"});
    auto up = co_await std::move(start);
    auto& s = up.server;
    FakePeer w1 = up.workers[0], c1 = up.clients[0];
    c1.send(graph_message("c1", {"x"}));
    co_await wait_until([&] { return !w1.received().empty(); });
    w1.send(test::task_finished("x", "w1"));
    co_await wait_until([&] {
      const auto* x = s.view().task(core::TaskKey("x"));
      return x != nullptr && x->state == core::SchedulerTaskState::Memory;
    });

    // x is in memory with no holder: the records no longer agree.
    core::scheduler::testing::task_for_setup(s.state(), core::TaskKey("x"))->who_has.clear();
    ValidationOn on;
    c1.send(graph_message("c1", {"y"}));
    auto stopped = s.scheduler->wait_fatal_failure();
    co_await std::move(stopped);
    const auto& failure = s.scheduler->fatal_failure();
    CO_ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(failure->starts_with(std::string(kFailed) + "Memory task has empty who_has")) << *failure;
    EXPECT_EQ(logs.find(LogLevel::Error, "zelkor::scheduler", kFailed), *failure);

    // Nothing more reaches the state, which is not to be trusted.
    c1.send(graph_message("c1", {"z"}));
    co_await test::yield_a_while();
    EXPECT_EQ(s.view().task(core::TaskKey("z")), nullptr);
    EXPECT_EQ(logs.count(LogLevel::Error, "zelkor::scheduler", kFailed), 1u);
  }());
}

TEST(SchedulerFatalStop, TasksOfTheSchedulerStopItOnlyOnAFailedValidation) {
  test::AllLogs logs;
  run_bounded([&]() -> Async<void> {
    auto start = ServerUnderTest::start();
    auto s = co_await std::move(start);
    auto& tasks = *s.scheduler->parts().tasks;

    tasks.spawn([]() -> Async<void> {
      throw std::runtime_error("a task's own failure");
      co_return;
    }());
    co_await test::yield_a_while();
    EXPECT_FALSE(s.scheduler->fatal_failure().has_value());
    EXPECT_EQ(logs.count(LogLevel::Error, "zelkor_runtime", "spawned task failed: a task's own failure"), 1u);

    tasks.spawn([]() -> Async<void> {
      throw core::scheduler::StateValidationFailed(std::string(kFailed) + "found by a task");
      co_return;
    }());
    auto stopped = s.scheduler->wait_fatal_failure();
    co_await std::move(stopped);
    EXPECT_EQ(s.scheduler->fatal_failure(), std::string(kFailed) + "found by a task");
  }());
}

}  // namespace
