// The scheduler server end to end over fake peers: binding and its failure,
// the shared counters, the published address, routing of inbound chunks
// (graph, completions, results, queries, answers for observability
// queries, expression refusals), the busy counters, the completion report
// and its off switch, departures, and a shutdown that leaves nothing running.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async_test_support.hpp"
#include "core/scheduler/perf.hpp"
#include "scheduler/summary/aggregate_metrics.hpp"
#include "scheduler/summary/busy_counters.hpp"
#include "scheduler/summary/listen_address.hpp"
#include "scheduler/inbound/replies.hpp"
#include "scheduler_server_support.hpp"

using namespace zelkor;
using namespace zelkor::test::server_names;

namespace {

// Runs a fresh loop until `body` ends, then runs it again until no work is
// left on it; whether it emptied within the deadline.
bool loop_empties_after(std::function<Async<void>()> body) {
  runtime::EventLoop loop;
  // The callable is kept in the parameter until this function returns, so what a lambda body
  // captured stays valid while its coroutine runs.
  loop.block_on(body());
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool timed_out = false;
  // run() occupies the calling thread for as long as work remains, so a hanging loop can be
  // stopped only from another thread.
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    // The predicate covers both a wake-up without cause and a run that ends before this thread
    // starts to wait. The call gives false only if done is still unset at the deadline.
    if (!cv.wait_for(lock, test::kDeadline, [&] { return done; })) {
      timed_out = true;
      loop.stop();
    }
  });
  loop.run();
  {
    std::lock_guard lock(m);
    // The flag is set under the mutex, so the change cannot slip in between the watchdog's check
    // and its going to sleep, which would lose the notification.
    done = true;
  }
  cv.notify_all();
  // Joining comes before timed_out is read, so the plain bool needs no lock there. It also keeps
  // the mutex and the condition variable alive until the thread is done with them.
  watchdog.join();
  return !timed_out;
}

TEST(SchedulerServer, CountersStartAtZeroAndFollowRegistrations) {
  run_bounded([]() -> Async<void> {
    auto start = ServerUnderTest::start();
    auto s = co_await std::move(start);
    auto workers = s.scheduler->n_workers();
    auto tasks = s.scheduler->n_tasks();
    auto seen = s.scheduler->total_tasks_seen();
    auto signal = s.scheduler->worker_count_signal();
    EXPECT_EQ(workers->load(), 0u);
    EXPECT_EQ(tasks->load(), 0u);
    EXPECT_EQ(seen->load(), 0u);
    {
      // This value is guarded by a mutex, unlike the counters above that are read with load(). The
      // inner scope frees the lock before the next co_await, so it is not held while the coroutine
      // is suspended.
      std::lock_guard lock(signal->worker_count_mutex);
      EXPECT_EQ(signal->worker_count_signal, 0u);
    }
    {
      auto active = s.scheduler->last_active();
      std::lock_guard lock(active->last_activity_mutex);
      // An empty optional, not a zero time, stands for a scheduler that has seen no activity yet.
      EXPECT_FALSE(active->last_activity_ns.has_value());
    }
    EXPECT_EQ(s.scheduler->address(), "fake://scheduler");

    auto cw = s.connect_worker("w1");
    FakePeer w1 = co_await std::move(cw);
    auto cc = s.connect_client("c1");
    FakePeer c1 = co_await std::move(cc);
    c1.send(graph_message("c1", {"x"}));
    co_await wait_until([&] { return seen->load() == 1; });
    EXPECT_EQ(workers->load(), 1u);
    EXPECT_EQ(tasks->load(), 1u);
    // This lock may live to the end of the body because no co_await follows it.
    std::lock_guard lock(signal->worker_count_mutex);
    // The signal moved from 0 to 1 with the one worker; the client that registered as well did not
    // change it.
    EXPECT_EQ(signal->worker_count_signal, 1u);
  }());
}

TEST(SchedulerServer, EachSchedulerPublishesItsAddress) {
  run_bounded([]() -> Async<void> {
    auto first = ServerUnderTest::start();
    auto a = co_await std::move(first);
    // The address is read through a free function, not from a scheduler object, so there is one
    // value that the latest bind replaces, even though the first scheduler still exists.
    EXPECT_EQ(zelkor::scheduler::published_listen_address(), "fake://scheduler");
    auto transport = std::make_shared<test::FakeTransport>();
    auto bind = zelkor::scheduler::Scheduler::bind_with_expander(transport, "fake://second", nullptr,
                                                                 test::server_settings());
    auto b = co_await std::move(bind);
    CO_ASSERT_TRUE(b.has_value());
    EXPECT_EQ(zelkor::scheduler::published_listen_address(), "fake://second");
  }());
}

TEST(SchedulerServer, AListenFailureIsTheErrorAndLeavesNothingRunning) {
  bool failed = false;
  EXPECT_TRUE(loop_empties_after([&failed]() -> Async<void> {
    auto transport = std::make_shared<test::FakeTransport>();
    transport->refuse_listen = true;
    auto bind = zelkor::scheduler::Scheduler::bind_with_expander(transport, "fake://x", nullptr,
                                                                 test::server_settings());
    auto bound = co_await std::move(bind);
    // A refused listen comes back as an error value from bind, and its text must still contain the
    // transport's own reason.
    failed = !bound.has_value();
    if (failed) {
      EXPECT_NE(bound.error().to_text().find("address in use"), std::string::npos) << bound.error().to_text();
    }
  }));
  // The flag is checked outside as well: had the bind succeeded, the check of the error text would
  // have been skipped without a failure.
  EXPECT_TRUE(failed);
}

TEST(SchedulerServer, ShutdownClosesEveryConnectionAndEndsEveryTask) {
  // The peers and the task set are kept outside the loop run, so their final state can be checked
  // after the server object is gone and the loop has emptied.
  std::optional<FakePeer> kept_worker, kept_client, kept_unnamed;
  std::shared_ptr<runtime::TaskSet> tasks;
  EXPECT_TRUE(loop_empties_after([&]() -> Async<void> {
    auto start = ServerUnderTest::start();
    auto s = co_await std::move(start);
    auto cw = s.connect_worker("w1");
    kept_worker.emplace(co_await std::move(cw));
    auto cc = s.connect_client("c1");
    kept_client.emplace(co_await std::move(cc));
    kept_unnamed.emplace(s.transport->open());  // connected, never speaks
    // A sender stuck in a send, a query answer on its way.
    kept_client->set_mode(Mode::Stall);
    core::scheduler::MessageMaps maps;
    maps.client_messages[core::ClientId("c1")].push_back(tc::KeyInMemory{core::TaskKey("x")});
    s.queue(std::move(maps));
    kept_client->send(test::to_scheduler(ts::QueryDumpState{1}));
    // The stalled send and the query need time to get under way, so that shutdown meets real work
    // in progress.
    co_await test::yield_a_while();
    tasks = s.scheduler->parts().tasks;
    // This guards the zero expected after shutdown, which would prove nothing if no task had been
    // running before.
    EXPECT_GT(tasks->running(), 0u);
    s.scheduler->shutdown();
    // Stopped tasks need turns of the loop to unwind, so the count is read after yielding and not
    // directly after shutdown().
    co_await test::yield_a_while();
    EXPECT_EQ(tasks->running(), 0u);
    // A connection arriving now is not served.
    FakePeer late = s.transport->open();
    late.send(test::register_worker("w2"));
    co_await test::yield_a_while();
    EXPECT_EQ(s.connections().connection(core::SharedText("w2")), nullptr);
    EXPECT_FALSE(s.view().is_worker(core::WorkerAddress("w2")));
  }));
  EXPECT_TRUE(kept_worker->closed());
  EXPECT_TRUE(kept_client->closed());
  EXPECT_TRUE(kept_unnamed->closed());
}

TEST(SchedulerServer, AGraphRunsFromClientToWorkerAndBack) {
  run_bounded([]() -> Async<void> {
    auto start = test::start_with_peers({"w1"}, {"c1"});
    auto up = co_await std::move(start);
    auto& s = up.server;
    FakePeer w1 = up.workers[0], c1 = up.clients[0];

    c1.send(graph_message("c1", {"x", "y"}));
    co_await wait_until([&] { return !w1.received().empty(); });
    // The received messages are kept in a named variable because the pointer taken from them below
    // must stay valid while it is used.
    const auto to_worker = w1.received();
    auto* tasks = test::worker_message<tw::ComputeTasks>(to_worker.at(0));
    CO_ASSERT_TRUE(tasks != nullptr);
    // Both tasks of the graph arrive in the one message at index 0, folded as in any other flush.
    EXPECT_EQ(tasks->tasks.size(), 2u);

    // Two completions in one chunk reach the state as one batch.
    w1.send(test::task_finished("x", "w1"));
    w1.send(test::task_finished("y", "w1"));
    co_await wait_until([&] { return !c1.received().empty(); });
    co_await test::yield_a_while();
    const auto to_client = c1.received();
    auto* keys = test::client_message<tc::KeysInMemory>(to_client.at(0));
    CO_ASSERT_TRUE(keys != nullptr);
    // One notice with both keys shows that the two completions were handled together. Had they
    // been handled apart, the first notice could have carried a single key.
    EXPECT_EQ(keys->keys.size(), 2u);
    EXPECT_EQ(s.view().task(core::TaskKey("x"))->state, core::SchedulerTaskState::Memory);
  }());
}

TEST(SchedulerServer, TheCompletionReportComesWhenWorkRunsOutUnlessSwitchedOff) {
  struct Case {
    const char* summary;  // nullptr: unset
    bool printed;
  };
  // The match is on the exact text: "off" and "0" silence the report, while "OFF" does not, and an
  // unset variable leaves it on.
  for (Case c : {Case{nullptr, true}, Case{"off", false}, Case{"OFF", true}, Case{"0", false}}) {
    if (c.summary) {
      ::setenv("ZELKOR_SUMMARY", c.summary, 1);
    } else {
      ::unsetenv("ZELKOR_SUMMARY");
    }
    // The completed count carries over between the rounds of this loop and the report prints the
    // running total, so the expected figure is this reading plus one.
    const auto completed_before = core::scheduler::scheduler_perf().tasks_completed.load();
    ::testing::internal::CaptureStderr();
    run_bounded([]() -> Async<void> {
      auto start = test::start_with_peers({"w1", "w2"}, {"c1"});
      auto up = co_await std::move(start);
      auto& s = up.server;
      FakePeer w1 = up.workers[0], w2 = up.workers[1], c1 = up.clients[0];
      c1.send(graph_message("c1", {"only"}));
      // Either worker may be given the single task, so the sum over both is watched.
      co_await wait_until([&] { return w1.received().size() + w2.received().size() == 1; });
      // The scheduler chose the worker, so the choice is read back from the state, and the
      // completion is sent by that worker under its own name.
      const std::string worker = s.view().task(core::TaskKey("only"))->processing_on->str();
      (worker == "w1" ? w1 : w2).send(test::task_finished("only", worker));
      co_await wait_until([&] { return !c1.received().empty(); });
      // The aggregate figures are refreshed whether or not the report prints.
      EXPECT_EQ(zelkor::scheduler::load_aggregate_figures().workers, 2u);
    }());
    // The text is collected after the loop run has ended, so a report printed late in the run is
    // included.
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (!c.printed) {
      EXPECT_EQ(err.find("Zelkor Complete"), std::string::npos) << c.summary << ": " << err;
      continue;
    }
    const std::string expected = "=== Zelkor Complete [fake://scheduler] ===\n"
                                 "  cluster: workers=2 memory=0B\n"
                                 "  tasks:   memory=1 finished=" + std::to_string(completed_before + 1) + "\n";
    EXPECT_NE(err.find(expected), std::string::npos) << (c.summary ? c.summary : "unset") << ": " << err;
    // The search starts behind the first report, so a second one printed for the same round would
    // be found and fail the check.
    EXPECT_EQ(err.find("Zelkor Complete", err.find(expected) + expected.size()), std::string::npos) << err;
  }
  ::unsetenv("ZELKOR_SUMMARY");
}

TEST(SchedulerServer, AHeartbeatAloneQueuesNothingAndCountsItsTime) {
  run_bounded([]() -> Async<void> {
    auto start = test::start_with_peers({"w1"});
    auto up = co_await std::move(start);
    FakePeer w1 = up.workers[0];
    // Work left from the registration gets time to finish, so that its chunks do not count towards
    // the readings taken next.
    co_await test::yield_a_while();
    auto& busy = zelkor::scheduler::server_busy();
    const auto queued = busy.scheduler_queue_outbound_ns.count.load();
    const auto beats = busy.scheduler_heartbeat_ns.count.load();
    const auto chunks = busy.scheduler_busy_ns.count.load();
    w1.send(test::heartbeat("w1"));
    // The busy counter grows by one per chunk and serves as the sign that the heartbeat was
    // handled. The two checks below rely on the other counters being up to date by then.
    co_await wait_until([&] { return busy.scheduler_busy_ns.count.load() == chunks + 1; });
    EXPECT_EQ(busy.scheduler_heartbeat_ns.count.load(), beats + 1);
    EXPECT_EQ(busy.scheduler_queue_outbound_ns.count.load(), queued);
  }());
}

TEST(SchedulerServer, EachKindOfMessageCountsItsTimeUnderItsOwnCounter) {
  run_bounded([]() -> Async<void> {
    auto start = test::start_with_peers({"w1"}, {"c1"});
    auto up = co_await std::move(start);
    FakePeer w1 = up.workers[0], c1 = up.clients[0];
    co_await test::yield_a_while();
    auto& busy = zelkor::scheduler::server_busy();
    // The counter is a pointer to the one that must grow for this message. Each message is moved
    // out when it is sent, so a case can be used once.
    struct Case {
      const char* name;
      bool from_worker;
      Message message;
      core::TimedCounter* counter;
    };
    ts::DataForClient data;
    data.key = core::TaskKey("x");
    data.client = core::ClientId("c1");
    std::vector<Case> cases;
    // Task x was not submitted by anyone, yet its completion must still be counted: the time is
    // booked by kind of message and not by its effect on the state.
    cases.push_back({"completion", true, test::task_finished("x", "w1"), &busy.scheduler_metrics_ns});
    cases.push_back({"client data", true, test::to_scheduler(std::move(data)), &busy.scheduler_other_ns});
    cases.push_back({"release", false, test::to_scheduler(ts::ClientReleasesKeys{{core::TaskKey("x")},
                                                                                core::ClientId("c1")}),
                     &busy.scheduler_release_ns});
    cases.push_back({"query", false, test::to_scheduler(ts::QueryAllTaskStates{1}), &busy.scheduler_query_ns});
    cases.push_back({"heartbeat", true, test::heartbeat("w1"), &busy.scheduler_heartbeat_ns});
    cases.push_back({"telemetry", false, test::to_scheduler(ts::ClientTelemetry{core::ClientId("c1"), {}, {}, {}}),
                     &busy.scheduler_client_telemetry_ns});
    cases.push_back({"logs", true, test::to_scheduler(ts::LogsResponse{1, core::WorkerAddress("w1"), {}, 0}),
                     &busy.scheduler_observability_ns});
    cases.push_back({"spans", true, test::to_scheduler(ts::SpansResponse{1, core::WorkerAddress("w1"), {}, 0}),
                     &busy.scheduler_observability_ns});
    // This row stands last, after the other rows that still speak for c1.
    cases.push_back({"client closed", false, test::to_scheduler(ts::ClientClosed{core::ClientId("c1")}),
                     &busy.scheduler_other_ns});
    // The messages go one at a time, with a wait for each chunk. Two in flight could share a
    // chunk, and the growth of one counter could then not be tied to its row. It also lets logs
    // and spans share a counter.
    for (auto& c : cases) {
      const auto chunks = busy.scheduler_busy_ns.count.load();
      const auto before = c.counter->count.load();
      (c.from_worker ? w1 : c1).send(std::move(c.message));
      co_await wait_until([&] { return busy.scheduler_busy_ns.count.load() == chunks + 1; });
      EXPECT_EQ(c.counter->count.load(), before + 1) << c.name;
    }
  }());
}

TEST(SchedulerServer, StateQueriesAreAnsweredOnTheAskingConnection) {
  run_bounded([]() -> Async<void> {
    auto start = test::start_with_peers({"w1"}, {"c1"});
    auto up = co_await std::move(start);
    auto& s = up.server;
    FakePeer w1 = up.workers[0], c1 = up.clients[0];
    // The answer does not queue behind the client's stuck sender.
    c1.set_mode(Mode::Stall);
    core::scheduler::MessageMaps maps;
    maps.client_messages[core::ClientId("c1")].push_back(tc::KeyInMemory{core::TaskKey("x")});
    s.queue(std::move(maps));
    c1.set_mode(Mode::Deliver);
    c1.send(test::to_scheduler(ts::QueryDumpState{41}));
    c1.send(test::to_scheduler(ts::QueryTaskState{core::TaskKey("nope"), 42}));
    // The answers are expected among the single messages and not in a batch, since they do not
    // pass through the client's sender.
    co_await wait_until([&] { return c1.singles().size() == 2; });
    const auto& dump = std::get<core::query_response::DumpState>(
        std::get<core::QueryResponse>(c1.singles()[0]).response);
    EXPECT_EQ(dump.query_id, 41u);
    EXPECT_EQ(dump.dump,
              "=== Scheduler State ===\nWorkers: 1  Clients: 1  Tasks: 0\n\n--- Workers ---\nw1: processing=0 has=0\n");
    const auto& state = std::get<core::query_response::TaskState>(
        std::get<core::QueryResponse>(c1.singles()[1]).response);
    EXPECT_EQ(state.query_id, 42u);
    // An unknown task still gets an answer, with the asker's query id and an empty state, so the
    // client is not left waiting.
    EXPECT_FALSE(state.state.has_value());
  }());
}

// What is not the scheduler's is refused; registrations are logged with the
// connection they came on; the rest reaches the dispatch.
TEST(SchedulerServer, InboundRefusesForeignFamiliesLogsRegistrationsAndDispatchesTheRest) {
  run_bounded([]() -> Async<void> {
    test::AllLogs logs;
    auto start = test::start_with_peers({"w1"}, {"c1"});
    auto up = co_await std::move(start);
    FakePeer w1 = up.workers[0], c1 = up.clients[0];
    EXPECT_EQ(logs.count(LogLevel::Info, "lifecycle", "Worker w1 registered (conn: w1)"), 1u);
    EXPECT_EQ(logs.count(LogLevel::Info, "lifecycle", "Client c1 registered (conn: c1)"), 1u);

    auto& busy = zelkor::scheduler::server_busy();
    const auto chunks = busy.scheduler_busy_ns.count.load();
    w1.send(Message(core::ToWorker{core::WorkerAddress("w1"), core::WorkerMessage(tw::ClearState{})}));
    // A refused message still counts as a handled chunk, so the busy counter can be waited on here
    // too.
    co_await wait_until([&] { return busy.scheduler_busy_ns.count.load() == chunks + 1; });
    EXPECT_EQ(logs.count(LogLevel::Warn, "lifecycle", "Scheduler received non-scheduler message from w1"), 1u);
    co_await test::yield_a_while();
    // The message was addressed to w1, but the scheduler must not pass it on: after some turns the
    // worker has still received nothing.
    EXPECT_TRUE(w1.received().empty());

    c1.send(test::to_scheduler(ts::CloseWorker{core::WorkerAddress("w1"), "bye"}));
    co_await wait_until([&] { return !w1.received().empty(); });
    EXPECT_NE(test::worker_message<tw::Close>(w1.received().at(0)), nullptr);
  }());
}

TEST(SchedulerServer, AnswersOfWorkersReachTheQueryWaitingForThem) {
  run_bounded([]() -> Async<void> {
    auto start = test::start_with_peers({"w1"});
    auto up = co_await std::move(start);
    auto& s = up.server;
    FakePeer w1 = up.workers[0];
    auto [tx, rx] = runtime::unbounded_queue<ts::LogsResponse>();
    // The waiter is entered by hand under id 5, in the place of a query that has asked the
    // workers. An answer finds its waiter by this id.
    s.scheduler->parts().log_query_waiters->emplace(5, std::move(tx));
    w1.send(test::to_scheduler(ts::LogsResponse{6, core::WorkerAddress("w1"), {}, 0}));  // nobody waits
    w1.send(test::to_scheduler(ts::LogsResponse{5, core::WorkerAddress("w1"), {}, 3}));
    auto got = co_await rx.recv();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->query_id, 5u);
    // The figure 3 tells this answer from the one with id 6, which carried 0.
    EXPECT_EQ(got->total_in_buffer, 3u);
    // The queue is empty afterwards, so the answer with the unknown id was not delivered to this
    // waiter.
    EXPECT_FALSE(rx.try_recv().has_value());
  }());
}

TEST(SchedulerServer, WithoutAnExpanderExpressionsAreRefusedWithFallback) {
  run_bounded([]() -> Async<void> {
    auto start = test::start_with_peers({}, {"c1"});
    auto up = co_await std::move(start);
    FakePeer c1 = up.clients[0];
    ts::SubmitExpression e;
    e.client = core::ClientId("c1");
    // The id has to come back unchanged in the refusal, since it links the answer to the
    // submission.
    e.submission_id = 77;
    c1.send(test::to_scheduler(std::move(e)));
    co_await wait_until([&] { return !c1.received().empty(); });
    const auto to_client = c1.received();
    const auto* failed = test::client_message<tc::SubmissionFailed>(to_client.at(0));
    CO_ASSERT_TRUE(failed != nullptr);
    EXPECT_EQ(failed->submission_id, 77u);
    EXPECT_TRUE(failed->fallback);
    // The exception travels as a sequence of bytes, so it is turned into a string before it is
    // compared with the constant text.
    EXPECT_EQ(std::string(failed->exception.begin(), failed->exception.end()),
              zelkor::scheduler::kNoExpanderText);
  }());
}

TEST(SchedulerServer, ADepartingPeersQueuedMessagesGoWithIt) {
  run_bounded([]() -> Async<void> {
    auto start = test::start_with_peers({}, {"c1"});
    auto up = co_await std::move(start);
    auto& s = up.server;
    FakePeer c1 = up.clients[0];
    c1.set_mode(Mode::Stall);
    // Two rounds with a yield between them put the sender in both positions: the first message is
    // held in the stalled send, and the second waits in the queue behind it.
    for (int i = 0; i < 2; ++i) {
      core::scheduler::MessageMaps maps;
      maps.client_messages[core::ClientId("c1")].push_back(tc::KeyInMemory{core::TaskKey("k" + std::to_string(i))});
      s.queue(std::move(maps));
      co_await test::yield_a_while();
    }
    // The sender must exist before the peer hangs up. Otherwise the wait for its absence would be
    // fulfilled at once and show nothing.
    CO_ASSERT_TRUE(s.senders().has_sender(core::SharedText("c1")));
    c1.hang_up();
    co_await wait_until([&] { return !s.senders().has_sender(core::SharedText("c1")); });
    EXPECT_EQ(s.connections().connection(core::SharedText("c1")), nullptr);
    EXPECT_TRUE(c1.batches().empty());
  }());
}

TEST(SchedulerServer, AWorkerLeavingIsRemovedFromTheState) {
  run_bounded([]() -> Async<void> {
    auto start = test::start_with_peers({"w1"});
    auto up = co_await std::move(start);
    auto& s = up.server;
    FakePeer w1 = up.workers[0];
    // The worker has to be seen in the state first, or the wait for its absence could succeed
    // before it had even registered.
    co_await wait_until([&] { return s.view().is_worker(core::WorkerAddress("w1")); });
    w1.hang_up();
    co_await wait_until([&] { return !s.view().is_worker(core::WorkerAddress("w1")); });
    EXPECT_EQ(s.scheduler->n_workers()->load(), 0u);
  }());
}


// Telemetry is taken from a client's own connection, for that client only:
// the server hands the state the connection's identity.
TEST(SchedulerServer, ClientTelemetryCountsOnlyForTheConnectionsOwnClient) {
  run_bounded([]() -> Async<void> {
    auto start = test::start_with_peers({}, {"c1", "c2"});
    auto up = co_await std::move(start);
    auto& s = up.server;
    FakePeer c1 = up.clients[0], c2 = up.clients[1];
    auto telemetry = [](std::string client, std::uint64_t at) {
      // The client named in the message is independent of the connection it is sent on, which lets
      // c2 speak for c1 below. The time serves as the mark by which a sample is recognised.
      ts::ClientTelemetry t;
      t.client = core::ClientId(client);
      t.metrics.push_back(core::ClientMetricsPoint{at, 1.0, 1024});
      return test::to_scheduler(std::move(t));
    };
    auto samples = [&s](std::string_view client) -> std::size_t {
      auto it = s.view().client_metrics().find(client);
      // A client without an entry counts as zero samples, so the helper can be polled before the
      // first one arrives.
      return it == s.view().client_metrics().end() ? 0 : it->second.size();
    };
    auto& busy = zelkor::scheduler::server_busy();
    const auto chunks = busy.scheduler_busy_ns.count.load();
    c2.send(telemetry("c1", 1));  // speaks for another client: dropped
    c1.send(telemetry("c1", 2));
    // Both conditions are needed. The sample alone could arrive before the message from c2 was
    // handled, and the checks below would then miss a wrongly accepted one.
    co_await wait_until([&] { return busy.scheduler_busy_ns.count.load() >= chunks + 2 && samples("c1") == 1; });
    EXPECT_EQ(samples("c1"), 1u);
    // Time 2 belongs to the sample that c1 sent itself; the one sent by c2 carried time 1.
    EXPECT_EQ(s.view().client_metrics().at("c1").back().timestamp_ns, 2u);
    // The dropped sample is not booked to the sender's own client either.
    EXPECT_EQ(samples("c2"), 0u);
  }());
}

}  // namespace
