// An expression submission's traces in the state: the expander's phase texts
// become the client's active phase, and the guard that answers the client
// and clears that phase however the submission's task ends.

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/this_coro.hpp>

#include "async_test_support.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/task_set.hpp"
#include "scheduler/inbound/submission_phases.hpp"
#include "scheduler_fixture.hpp"
#include "core/scheduler/table_setup.hpp"

using namespace std::chrono_literals;
using namespace zelkor;
using namespace zelkor::core::scheduler;
using namespace zelkor::core::scheduler::testing;
using runtime::Async;
using zelkor::scheduler::SubmissionGuard;

namespace {

const core::ClientId kClient("c1");

class SubmissionPhasesTest : public SchedulerTest {
 public:
  // The empty deleter makes this pointer non-owning: the fixture keeps the state, so whatever
  // holds the pointer must be gone before the fixture is.
  std::shared_ptr<SchedulerState> shared_state() {
    return std::shared_ptr<SchedulerState>(&state(), [](SchedulerState*) {});
  }
  // Null means the client has no active phase. The tests ask again after each change instead of
  // keeping the pointer.
  const ActiveClientPhase* phase() {
    auto it = state().view().active_client_phases().find(kClient);
    return it == state().view().active_client_phases().end() ? nullptr : &it->second;
  }
  // The client's own phase, as its telemetry would set it.
  void client_phase(std::string text) {
    // Written straight into the table, bypassing set_scheduler_phase, so the phase does not count
    // as one the scheduler set.
    TableSetup::set_active_client_phase(state(), kClient, ActiveClientPhase{std::move(text), {}, 0, 1, std::nullopt});
  }
  // Each call appends one MessageMaps, so the size of queued_ counts the answers given.
  SubmissionGuard::Queue collect() {
    return [this](MessageMaps m) { queued_.push_back(std::move(m)); };
  }
  std::vector<MessageMaps> queued_;
};

TEST_F(SubmissionPhasesTest, ReportedTextsBecomeTheClientsPhaseUntilTheReporterIsGone) {
  auto [report, phases] = zelkor::scheduler::phase_channel();
  test::run_bounded([](auto report, auto phases, auto state) -> Async<void> {
    runtime::TaskSet tasks(co_await boost::asio::this_coro::executor);
    // The state goes to the forwarder on this executor; the thread below holds nothing but the
    // reporter.
    auto forwarder = tasks.spawn(zelkor::scheduler::forward_phases(std::move(phases), state, kClient));
    // The expander reports from a pool thread, then lets the reporter go.
    std::thread expander([report = std::move(report)]() mutable {
      report("lowering");
      report("optimizing");
      // Letting the reporter go is what ends forward_phases; while it lived, the wait for the
      // forwarder would not finish.
      report = nullptr;
    });
    // Joining first means both texts are in and the reporter is released before the wait starts.
    expander.join();
    while (!forwarder.finished()) co_await runtime::sleep_for(1ms);
  }(std::move(report), std::move(phases), shared_state()));
  ASSERT_NE(phase(), nullptr);
  EXPECT_EQ(phase()->phase, "optimizing");
  EXPECT_NE(phase()->start_ns, 0u);
  EXPECT_EQ(phase()->metadata, (std::vector<std::pair<std::string, std::string>>{{"source", "scheduler"}}));
}

TEST_F(SubmissionPhasesTest, ClearingLeavesAPhaseTheClientSetItself) {
  client_phase("compute");
  zelkor::scheduler::clear_scheduler_phase(state(), kClient);
  ASSERT_NE(phase(), nullptr);
  // This replaces the client's own phase, so the next clear removes it and does not bring
  // "compute" back.
  zelkor::scheduler::set_scheduler_phase(state(), kClient, "lowering", Time{5, 5});
  zelkor::scheduler::clear_scheduler_phase(state(), kClient);
  EXPECT_EQ(phase(), nullptr);
  zelkor::scheduler::clear_scheduler_phase(state(), kClient);  // nothing left: nothing happens
}

TEST_F(SubmissionPhasesTest, AnsweredGuardOnlyClearsThePhase) {
  test::run_bounded([](SubmissionPhasesTest& t) -> Async<void> {
    SubmissionGuard guard(t.shared_state(), kClient, 7, t.collect());
    zelkor::scheduler::set_scheduler_phase(t.state(), kClient, "lowering", Time{5, 5});
    // Disarming marks the submission as answered: the end of scope still clears the phase but
    // queues no failure.
    guard.disarm();
    co_return;
  }(*this));
  EXPECT_EQ(phase(), nullptr);
  EXPECT_TRUE(queued_.empty());
}

TEST_F(SubmissionPhasesTest, AGuardEndingUnansweredTellsTheClient) {
  test::run_bounded([](SubmissionPhasesTest& t) -> Async<void> {
    // The guard leaves scope while still armed, which must produce one SubmissionFailed for
    // submission 7.
    SubmissionGuard guard(t.shared_state(), kClient, 7, t.collect());
    co_return;
  }(*this));
  ASSERT_EQ(queued_.size(), 1u);
  const auto failed = client_msgs<core::to_client::SubmissionFailed>(queued_[0], "c1");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->submission_id, 7u);
  EXPECT_EQ(std::string(failed[0]->exception.begin(), failed[0]->exception.end()),
            "internal scheduler error while ingesting the submitted expression");
  EXPECT_FALSE(failed[0]->fallback);
  EXPECT_EQ(queued_[0].client_messages.size(), 1u);
  EXPECT_TRUE(queued_[0].worker_messages.empty());
}

TEST_F(SubmissionPhasesTest, AFrameDestroyedWithItsLoopStartsNoWork) {
  {
    runtime::EventLoop loop;
    // tx stays open while the loop runs, so recv neither gets a value nor sees the channel close,
    // and the task remains suspended.
    auto [tx, rx] = runtime::unbounded_queue<int>();
    bool waiting = false;
    // Everything is passed as a parameter because parameters live in the coroutine frame. Captures
    // would live in the lambda object, which dies at the end of this statement while the task is
    // still pending.
    runtime::spawn(loop.executor(), [](SubmissionPhasesTest& t, runtime::Receiver<int> rx, bool& waiting) -> Async<void> {
      SubmissionGuard guard(t.shared_state(), kClient, 9, t.collect());
      zelkor::scheduler::set_scheduler_phase(t.state(), kClient, "lowering", Time{5, 5});
      waiting = true;
      co_await rx.recv();  // never answered
    }(*this, std::move(rx), waiting));
    // Runs the loop until the task has its guard and phase in place; otherwise the frame could be
    // destroyed before there was anything to clean up.
    loop.block_on([](bool& waiting) -> Async<void> {
      while (!waiting) co_await runtime::sleep_for(1ms);
    }(waiting));
    ASSERT_TRUE(waiting);
  }  // the loop goes with the task still suspended
  // Destroying the frame runs the guard's destructor, which clears the phase but queues nothing,
  // although the guard was never disarmed.
  EXPECT_EQ(phase(), nullptr);
  EXPECT_TRUE(queued_.empty());
}

}  // namespace
