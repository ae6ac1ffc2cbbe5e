// Workers and clients joining and leaving: registration with a prior death
// report and an instance type, re-registration, and the end of a worker's or
// a client's connection.

#include "core/scheduler/dispatch.hpp"
#include "log_capture.hpp"
#include "scheduler_fixture.hpp"

using namespace zelkor::core;
using namespace zelkor::core::scheduler;
using namespace zelkor::core::scheduler::testing;

namespace {

namespace ts = zelkor::core::to_scheduler;
namespace tw = zelkor::core::to_worker;
namespace tc = zelkor::core::to_client;

// Feeds registrations, disconnects and requests into a scheduler state through send, and checks
// the tables left behind together with the messages returned for workers and clients. reg builds a
// worker's registration and gone reports a lost connection; the same PeerDisconnected message
// serves workers, clients and unknown peers, told apart by name. Tests for a departing client end
// with a search of the remaining tasks for its name or with a check that the task it held is gone.
class MembershipTest : public SchedulerTest {
 protected:
  static ts::RegisterWorker reg(std::string addr, std::uint64_t nthreads = 1) {
    ts::RegisterWorker r;
    r.address = WorkerAddress(addr);
    r.nthreads = nthreads;
    // 2^33 bytes, or 8 GiB. The ull suffix matters: shifting a 32-bit int by 33 is undefined.
    r.memory_bytes = 1ull << 33;
    return r;
  }
  MessageMaps gone(std::string peer) { return send(ts::PeerDisconnected{SharedText(peer), "connection reset"}); }
  // No task is left that names the client anywhere.
  void expect_client_forgotten(std::string_view client) {
    const ClientId c(client);
    EXPECT_FALSE(state().view().clients().contains(c));
    // Dropping the client's record is not enough, because a task can name a client in three places
    // of its own, and each must be clear.
    for (const auto& [k, task] : state().view().tasks()) {
      EXPECT_FALSE(task->who_wants.contains(c)) << k.view();
      EXPECT_FALSE(task->desires_result.contains(c)) << k.view();
      EXPECT_EQ(task->pending_data_requests.get(c), nullptr) << k.view();
    }
  }
};

TEST_F(MembershipTest, ReregistrationReplacesTheOldIncarnation) {
  send(reg("a"));
  send(reg("b"));
  submit({spec("x")}, keys({"x"}));
  // x has to be on a, or the new registration of a would find no task to send out again.
  ASSERT_EQ(t("x").processing_on, WorkerAddress("a"));
  LogCapture log;
  auto m = send(reg("a", 3));
  EXPECT_TRUE(log.has(LogLevel::Warn, "zelkor_core::scheduler::transitions",
                      "Worker a re-registered; discarding its previous state"));
  // The task running on the old incarnation was sent out again.
  EXPECT_EQ(st("x"), S::Processing);
  // Either worker may get x, but only one of them; two messages would have it computed twice.
  EXPECT_EQ(computed(m, "a").size() + computed(m, "b").size(), 1u);
  EXPECT_EQ(state().view().workers().size(), 2u);
  EXPECT_EQ(state().view().shared()->worker_count.load(), 2u);
  {
    // The signal value is read under its mutex, while the count is an atomic. Both stay at 2, as a
    // replaced worker does not change the number of workers.
    std::lock_guard lock(state().view().shared()->worker_count_mutex);
    EXPECT_EQ(state().view().shared()->worker_count_signal, 2u);
  }
  // The new a brings 3 threads and b has 1. Had the old a's thread stayed in the sum, it would be
  // 5.
  EXPECT_EQ(state().view().total_nthreads(), 4u);
}

// The second registration names no type, and the first one's "m5.large" must not carry over.
TEST_F(MembershipTest, InstanceTypeIsKeptAndReplacedByTheNextRegistration) {
  auto r = reg("a");
  r.instance_type = "m5.large";
  send(std::move(r));
  EXPECT_EQ(w("a").instance_type, "m5.large");
  send(reg("a"));
  EXPECT_EQ(w("a").instance_type, std::nullopt);
}

// The report comes from the worker's last termination dump: it reaches the
// log and, as one line, standard error, with nothing in it able to steer a
// terminal or run over several lines.
TEST_F(MembershipTest, PriorDeathIsReportedOnOneSafeLine) {
  struct Case {
    std::string address;
    std::string dump;
    std::string printed;
  };
  // Of these 10,000 bytes kMaxPrintedPeerText are printed and 5904 are reported as left out, so
  // the limit is 4096. In the last case 4095 bytes precede a two-byte character; a cut at 4096
  // would split it, so it is left out whole and counted as 2 bytes.
  const std::string big(10'000, 'x');
  const std::vector<Case> cases = {
      {"tcp://w:1", "killed by SIGTERM", "killed by SIGTERM"},
      {"tcp://w:1", "line one\nline two\r\x1b[2J\\n", "line one\\nline two\\r\\u{1b}[2J\\\\n"},
      {"tcp://w:1", "csi \xc2\x9b" "31m, e-acute \xc3\xa9", "csi \\u{9b}31m, e-acute \xc3\xa9"},
      {"tcp://w\n:1", "x", "x"},
      {"tcp://w:1", big, std::string(kMaxPrintedPeerText, 'x') + "... (5904 more bytes)"},
      // A cut never splits a character.
      {"tcp://w:1", std::string(kMaxPrintedPeerText - 1, 'x') + "\xc3\xa9",
       std::string(kMaxPrintedPeerText - 1, 'x') + "... (2 more bytes)"},
  };
  for (const Case& c : cases) {
    // Several cases use the same address. A new state makes each a first registration and not a
    // re-registration, which logs a warning of its own.
    s_.reset();
    LogCapture log;
    auto r = reg(c.address);
    r.prior_death = c.dump;
    send(std::move(r));
    const std::string who = c.address == "tcp://w:1" ? "tcp://w:1" : "tcp://w\\n:1";
    const std::string tail = " restarted after a prior-incarnation death dump: " + c.printed;
    // Taking the facts also removes them; the second call below must find no line, or it would be
    // printed again.
    ServerFacts facts = take_server_facts(state());
    ASSERT_EQ(facts.stderr_lines.size(), 1u) << c.dump.substr(0, 40);
    EXPECT_EQ(facts.stderr_lines[0], "ZELKOR_WORKER_PRIOR_DEATH Worker " + who + tail + "\n");
    EXPECT_TRUE(log.has(LogLevel::Warn, "lifecycle", "Worker " + who + tail));
    EXPECT_TRUE(take_server_facts(state()).stderr_lines.empty());
  }
  // Without a report nothing is printed.
  send(reg("tcp://v:2"));
  EXPECT_TRUE(take_server_facts(state()).stderr_lines.empty());
}

TEST_F(MembershipTest, WorkerLeavingCompletesTheRestartWaitingOnlyForIt) {
  send(reg("a"));
  send(reg("b"));
  send(ts::RegisterClient{ClientId("c1")});
  send(ts::Restart{ClientId("c1"), 5});
  // a has answered, so the restart now waits for b alone and nothing may be sent yet. b never
  // answers; its departure has to count instead.
  EXPECT_TRUE(send(ts::StateCleared{WorkerAddress("a"), 0, 0}).empty());
  LogCapture log;
  auto m = gone("b");
  EXPECT_TRUE(log.has(LogLevel::Warn, "lifecycle",
                      "Worker b disconnected unexpectedly: connection reset (processing 0 tasks)"));
  auto done = client_msgs<tc::RestartComplete>(m, "c1");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]->request_id, 5u);
  EXPECT_FALSE(state().view().is_worker(WorkerAddress("b")));
  EXPECT_TRUE(state().view().pending_restarts().empty());
}

TEST_F(MembershipTest, DepartingClientReleasesWhatItWantedAndAskedFor) {
  send(reg("a"));
  send(ts::RegisterClient{ClientId("c1")});
  send(ts::RegisterClient{ClientId("c2")});
  submit({spec("mine")}, keys({"mine"}), "c1");
  submit({spec("running")}, keys({"running"}), "c1");
  submit({spec("shared")}, keys({"shared"}), "c2");
  send(ts::TaskFinished{TaskKey("mine"), WorkerAddress("a"), 10, {}, 0, {}, {}});
  send(ts::TaskFinished{TaskKey("shared"), WorkerAddress("a"), 10, {}, 0, {}, {}});
  // c1 asks for results: of its own tasks, and of one only c2 submitted.
  send(ts::ClientDesires{keys({"mine", "running", "shared"}), ClientId("c1")});
  ASSERT_TRUE(t("shared").desires_result.contains(ClientId("c1")));
  ASSERT_NE(t("running").pending_data_requests.get(ClientId("c1")), nullptr);

  LogCapture log;
  auto m = gone("c1");
  // The two keys are "mine" and "running", which c1 submitted. "shared" is not counted, since c1
  // only asked for its result.
  EXPECT_TRUE(log.has(LogLevel::Warn, "lifecycle", "Client c1 disconnected (connection reset); releasing 2 keys"));
  EXPECT_FALSE(exists("mine"));
  EXPECT_FALSE(exists("running"));
  // Only "running" needs a cancel, because "mine" had already finished on the worker.
  auto cancel = worker_msgs<tw::CancelCompute>(m, "a");
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_EQ(cancel[0]->key, TaskKey("running"));
  // c2 still wants its task.
  EXPECT_EQ(st("shared"), S::Memory);
  expect_client_forgotten("c1");
}

// A task kept only by a departing client's wish for its result would
// otherwise stay in memory with nobody wanting it.
TEST_F(MembershipTest, DepartingClientsWishAloneKeepsNothing) {
  send(reg("a"));
  send(ts::RegisterClient{ClientId("c1")});
  send(ts::RegisterClient{ClientId("c2")});
  submit({spec("v")}, keys({"v"}), "c2");
  send(ts::TaskFinished{TaskKey("v"), WorkerAddress("a"), 10, {}, 0, {}, {}});
  send(ts::ClientDesires{keys({"v"}), ClientId("c1")});
  send(ts::ClientReleasesKeys{keys({"v"}), ClientId("c2")});
  // c2 has let go of v, so c1's wish is all that holds it. This check shows that the wish does
  // hold it until c1 leaves.
  ASSERT_EQ(st("v"), S::Memory);
  auto m = gone("c1");
  EXPECT_FALSE(exists("v"));
  auto freed = worker_msgs<tw::FreeKeys>(m, "a");
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0]->keys, keys({"v"}));
}

TEST_F(MembershipTest, DepartingClientLosesItsTelemetry) {
  send(ts::RegisterClient{ClientId("c1")});
  ts::ClientTelemetry tel;
  tel.client = ClientId("c1");
  tel.events.push_back(ClientEventWire{"client_phase_start", std::nullopt, {{"phase", "load"}}});
  tel.metrics.push_back(ClientMetricsPoint{1, 2.0, 3});
  handle_scheduler_message(state(), std::move(tel), Time{now_ns_, mono_ns_}, SharedText("c1"));
  // Without these two checks, the ones after the disconnect would also pass on a state that never
  // took the telemetry in.
  ASSERT_TRUE(state().view().active_client_phases().contains(ClientId("c1")));
  ASSERT_TRUE(state().view().client_metrics().contains(ClientId("c1")));
  gone("c1");
  EXPECT_FALSE(state().view().active_client_phases().contains(ClientId("c1")));
  EXPECT_FALSE(state().view().client_metrics().contains(ClientId("c1")));
  expect_client_forgotten("c1");
}

TEST_F(MembershipTest, UnknownPeerOnlyLogs) {
  send(reg("a"));
  submit({spec("x")}, keys({"x"}));
  LogCapture log;
  EXPECT_TRUE(gone("conn-17").empty());
  // A name without any record is logged as a client's, at Debug level and without a count of
  // released keys.
  EXPECT_TRUE(log.has(LogLevel::Debug, "lifecycle", "Client conn-17 disconnected (connection reset)"));
  EXPECT_EQ(st("x"), S::Processing);
  EXPECT_TRUE(state().view().is_worker(WorkerAddress("a")));
}

}  // namespace
