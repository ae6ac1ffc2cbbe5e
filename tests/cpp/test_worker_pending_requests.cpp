// Scheduler requests about a task the worker has not finished yet: a
// client's request for its value waits for the task instead of being passed
// on to find nothing, and freeing it takes it out of its queue.

#include "worker_fixture.hpp"

using namespace zelkor::core;
using namespace zelkor::core::worker;
using namespace zelkor::core::worker::test_support;

namespace {

class WorkerPendingRequests : public WorkerTest {};

TEST_F(WorkerPendingRequests, RequestForAComputingTaskIsServedWhenItFinishes) {
  hold("held");
  compute("running");       // Ready, then Executing on a free thread
  compute("later", {TaskKey("missing")});  // Waiting for an input
  auto out = step(events::GetData{.keys = keys({"running", "held", "later", "unknown"}), .for_client = "c1"});
  ASSERT_EQ(kinds(out), std::vector<std::string>{"SendDataForClients"});
  EXPECT_EQ(as<SendDataForClients>(out[0]).keys, keys({"held", "unknown"}));

  step(events::GetData{.keys = keys({"running"}), .for_client = "c2"});
  out = finish("running");
  ASSERT_EQ(kinds(out), (std::vector<std::string>{"TaskFinished", "SendDataForClients", "SendDataForClients"}));
  EXPECT_EQ(as<SendDataForClients>(out[1]).keys, keys({"running"}));
  EXPECT_EQ(as<SendDataForClients>(out[1]).client, "c1");
  EXPECT_EQ(as<SendDataForClients>(out[2]).client, "c2");
  EXPECT_FALSE(s.view().pending_client_sends().contains(TaskKey("running")));
}

TEST_F(WorkerPendingRequests, RequestForATaskAskedAgainBehindItsReleasedRunWaitsForTheNewRun) {
  // Released while it runs, then asked for again (the same key, new work):
  // the new run waits for the old one's thread, and so must the client's
  // request, or the value is looked up before it exists and is lost.
  compute("k");
  step(events::CancelCompute{.key = TaskKey("k")});
  compute("k");
  EXPECT_TRUE(step(events::GetData{.keys = keys({"k"}), .for_client = "c1"}).empty());

  auto out = finish("k");  // the released run: its outcome is dropped, the new run starts
  EXPECT_EQ(executed(out), std::vector<std::string>{"k"});
  EXPECT_TRUE(s.view().pending_client_sends().contains(TaskKey("k")));
  out = finish("k");
  ASSERT_EQ(kinds(out), (std::vector<std::string>{"TaskFinished", "SendDataForClients"}));
  EXPECT_EQ(as<SendDataForClients>(out[1]).client, "c1");
}

TEST_F(WorkerPendingRequests, ParkedRequestsGoWithTheTask) {
  compute("a");
  compute("b", {TaskKey("missing")});
  compute("c", {TaskKey("missing")});
  compute("e");
  step(events::GetData{.keys = keys({"a", "b", "c", "e"}), .for_client = "c1"});
  ASSERT_EQ(s.view().pending_client_sends().size(), 4u);

  // An error is reported by the scheduler; a cancel, a free and a clear drop
  // the request with the task.
  EXPECT_EQ(kinds(erred("a")), (std::vector<std::string>{"TaskErred"}));
  step(events::CancelCompute{.key = TaskKey("b")});
  step(events::FreeKeys{.keys = keys({"c"})});
  EXPECT_EQ(s.view().pending_client_sends().size(), 1u);
  step(events::ClearState{});
  EXPECT_TRUE(s.view().pending_client_sends().empty());
}

TEST_F(WorkerPendingRequests, FreedTasksLeaveTheirQueues) {
  tables_for_setup(s).nthreads = 0;  // nothing starts: "ready" stays Ready
  compute("waiting", {TaskKey("missing")}, {1, 0});
  compute("ready", {}, {2, 0});
  ASSERT_EQ(state_of("waiting"), WorkerTaskState::Waiting);
  ASSERT_EQ(state_of("ready"), WorkerTaskState::Ready);

  step(events::FreeKeys{.keys = keys({"waiting", "ready"})});
  EXPECT_TRUE(s.view().tasks().empty());
  EXPECT_TRUE(s.view().waiting().empty());
  EXPECT_TRUE(s.view().ready().empty());

  // The same keys can be asked for again and run normally.
  tables_for_setup(s).nthreads = 1;
  auto out = compute("ready", {}, {2, 0});
  EXPECT_EQ(executed(out), std::vector<std::string>{"ready"});
}

}  // namespace
