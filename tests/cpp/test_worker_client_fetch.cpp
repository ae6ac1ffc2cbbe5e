// A client's request for the value of a task the worker is still computing
// waits for the task instead of being passed on to find nothing.

#include "worker_fixture.hpp"

using namespace zelkor::core;
using namespace zelkor::core::worker;
using namespace zelkor::core::worker::test_support;

namespace {

class WorkerClientFetch : public WorkerTest {};

TEST_F(WorkerClientFetch, RequestForAComputingTaskIsServedWhenItFinishes) {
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
  EXPECT_FALSE(s.pending_client_sends.contains(TaskKey("running")));
}

TEST_F(WorkerClientFetch, ParkedRequestsGoWithTheTask) {
  compute("a");
  compute("b", {TaskKey("missing")});
  compute("c", {TaskKey("missing")});
  compute("e");
  step(events::GetData{.keys = keys({"a", "b", "c", "e"}), .for_client = "c1"});
  ASSERT_EQ(s.pending_client_sends.size(), 4u);

  // An error is reported by the scheduler; a cancel, a free and a clear drop
  // the request with the task.
  EXPECT_EQ(kinds(erred("a")), (std::vector<std::string>{"TaskErred"}));
  step(events::CancelCompute{.key = TaskKey("b")});
  step(events::FreeKeys{.keys = keys({"c"})});
  EXPECT_EQ(s.pending_client_sends.size(), 1u);
  step(events::ClearState{});
  EXPECT_TRUE(s.pending_client_sends.empty());
}

}  // namespace
