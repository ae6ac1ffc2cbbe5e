// The outbound senders: what one flush writes (compute requests folded by
// 20, a client's key notices and results gathered), batches of at most 100,
// peers without a connection, reconnects, and send failures and time-outs
// with what they do to the connection and the state.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "core/observe/tracing.hpp"
#include "scheduler/summary/busy_counters.hpp"
#include "runtime/task_set.hpp"
#include "scheduler/outbound/outbound.hpp"
#include "scheduler/outbound/send_deadline.hpp"
#include "scheduler/outbound/sender_clock.hpp"
#include "scheduler/outbound/send_failures.hpp"
#include "scheduler_server_support.hpp"

using namespace zelkor;
using namespace zelkor::test::server_names;

namespace {

// Only the key is set and the other fields keep their defaults, because the tests below tell
// requests apart by key alone.
core::WorkerMessage compute(std::string key) {
  tw::ComputeTask t;
  t.key = core::TaskKey(key);
  return t;
}
// One call makes one message with one key, so a list of 150 calls holds 150 messages, which the
// batch-limit test relies on.
core::WorkerMessage free_keys(std::string key) { return tw::FreeKeys{{core::TaskKey(key)}}; }

// The maps start empty, so the result holds this one worker and no clients. A caller can still add
// a client entry to it before queuing, which puts both peers into a single queue call.
core::scheduler::MessageMaps for_worker(std::string worker, std::vector<core::WorkerMessage> list) {
  core::scheduler::MessageMaps maps;
  maps.worker_messages[core::WorkerAddress(worker)] = std::move(list);
  return maps;
}
core::scheduler::MessageMaps for_client(std::string client, std::vector<core::ClientMessage> list) {
  core::scheduler::MessageMaps maps;
  maps.client_messages[core::ClientId(client)] = std::move(list);
  return maps;
}

// Each wire message of one batch as text: "tasks a b", "free k", ...
std::vector<std::string> shapes(const std::vector<Message>& batch) {
  // The result holds one string per message, in batch order, so a single comparison checks
  // folding, content and order together. A message that matches no branch becomes "other" and so
  // shows up as a mismatch instead of vanishing from the list.
  std::vector<std::string> out;
  for (const auto& m : batch) {
    std::string s;
    // Only the gathered form is recognised here. A single ComputeTask on the wire would fall
    // through to "other" and fail the comparison.
    if (auto* ts = test::worker_message<tw::ComputeTasks>(m)) {
      s = "tasks";
      for (auto& t : ts->tasks) s += " " + t.key.str();
    } else if (auto* f = test::worker_message<tw::FreeKeys>(m)) {
      s = "free";
      for (auto& k : f->keys) s += " " + k.str();
    } else if (auto* k = test::client_message<tc::KeysInMemory>(m)) {
      s = "keys";
      for (auto& key : k->keys) s += " " + key.str();
    } else if (auto* r = test::client_message<tc::TaskResults>(m)) {
      s = "results";
      for (auto& kv : r->results) s += " " + kv.key.str();
    } else if (auto* e = test::client_message<tc::TaskErred>(m)) {
      s = "erred " + e->key.str();
    } else {
      s = "other";
    }
    out.push_back(s);
  }
  return out;
}

// The range is half open and the format matches that of shapes(): run_of("tasks", 40, 45) gives
// "tasks t40 t41 t42 t43 t44".
std::string run_of(std::string prefix, int from, int to) {
  std::string s = prefix;
  for (int i = from; i < to; ++i) s += " t" + std::to_string(i);
  return s;
}

TEST(OutboundSenders, OneFlushFoldsComputeRequestsByTwentyInTheirPlace) {
  run_bounded([]() -> Async<void> {
    auto start = test::start_with_peers({"w1", "w2"});
    auto up = co_await std::move(start);
    auto& s = up.server;
    FakePeer w1 = up.workers[0], w2 = up.workers[1];

    // 45 requests give two full groups and a remainder: t0 to t19, t20 to t39 and t40 to t44,
    // three wire messages in one batch.
    std::vector<core::WorkerMessage> many;
    for (int i = 0; i < 45; ++i) many.push_back(compute("t" + std::to_string(i)));
    s.queue(for_worker("w1", std::move(many)));
    // The release stands between two compute requests and must split them. Folding b into the
    // message of a would carry b ahead of the release of k.
    std::vector<core::WorkerMessage> mixed;
    mixed.push_back(compute("a"));
    mixed.push_back(free_keys("k"));
    mixed.push_back(compute("b"));
    s.queue(for_worker("w2", std::move(mixed)));
    co_await wait_until([&] { return w1.batches().size() == 1 && w2.batches().size() == 1; });
    // The wait above ends with the first batch. Yielding gives a second, unwanted batch the chance
    // to arrive, without which the size check below would prove little.
    co_await test::yield_a_while();

    EXPECT_EQ(w1.batches().size(), 1u);
    EXPECT_EQ(shapes(w1.batches()[0]),
              (std::vector<std::string>{run_of("tasks", 0, 20), run_of("tasks", 20, 40), run_of("tasks", 40, 45)}));
    EXPECT_EQ(shapes(w2.batches()[0]), (std::vector<std::string>{"tasks a", "free k", "tasks b"}));
    // Every message is addressed to its peer.
    for (const auto& m : w1.batches()[0]) EXPECT_EQ(std::get<core::ToWorker>(m).worker, "w1");
  }());
}

// A send that wakes an idle worker takes tens of us: key releases for some
// workers must not delay the send of another worker's task.
TEST(OutboundSenders, WorkersGivenATaskAreSentToBeforeWorkersOnlyReleasingKeys) {
  run_bounded([]() -> Async<void> {
    // The workers that get a task are w2 and w5, placed among workers that only release keys. A
    // plain pass in name order would send to w1 before w2 and fail the last check.
    const std::vector<std::string> names = {"w1", "w2", "w3", "w4", "w5", "w6"};
    auto start = test::start_with_peers(names);
    auto up = co_await std::move(start);
    auto& s = up.server;
    // The six lists go into one MessageMaps and one queue call, so the order seen at the peers is
    // the order chosen within that call.
    core::scheduler::MessageMaps maps;
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::vector<core::WorkerMessage> list;
      // The release comes first even for the workers with a task. Their priority must therefore
      // follow from a task anywhere in the list, not from the first message.
      list.push_back(free_keys("k" + std::to_string(i)));
      if (i == 1 || i == 4) list.push_back(compute("t" + std::to_string(i)));
      maps.worker_messages[core::WorkerAddress(names[i])] = std::move(list);
    }
    s.queue(std::move(maps));
    co_await wait_until([&] {
      return std::ranges::all_of(up.workers, [](const FakePeer& w) { return w.batches().size() == 1; });
    });
    // The latest turn of a worker with a task is compared with the earliest turn of a release-only
    // worker, so one comparison covers every pair of the two groups. The starting values are the
    // opposite extremes, so the first turn read replaces them.
    std::uint64_t last_computing = 0, first_releasing = UINT64_MAX;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::uint64_t turn = up.workers[i].batch_turns().at(0);
      if (i == 1 || i == 4) {
        last_computing = std::max(last_computing, turn);
        // The worker's own messages keep their order.
        EXPECT_EQ(shapes(up.workers[i].batches()[0]),
                  (std::vector<std::string>{"free k" + std::to_string(i), "tasks t" + std::to_string(i)}));
      } else {
        first_releasing = std::min(first_releasing, turn);
      }
    }
    EXPECT_LT(last_computing, first_releasing);
  }());
}

TEST(OutboundSenders, AClientsNoticesAndResultsTravelAsOneOfEachBeforeTheRest) {
  run_bounded([]() -> Async<void> {
    auto start = test::start_with_peers({}, {"c1"});
    auto up = co_await std::move(start);
    auto& s = up.server;
    FakePeer c1 = up.clients[0];
    // The kinds are interleaved: x, e, r1, y, r2. Gathering must give "keys x y", "results r1 r2"
    // and then "erred e", so order holds within a kind while the error, queued second, goes last.
    std::vector<core::ClientMessage> list;
    list.push_back(tc::KeyInMemory{core::TaskKey("x")});
    list.push_back(tc::TaskErred{core::TaskKey("e"), {}});
    list.push_back(tc::TaskResult{core::TaskKey("r1"), {}});
    list.push_back(tc::KeyInMemory{core::TaskKey("y")});
    list.push_back(tc::TaskResult{core::TaskKey("r2"), {}});
    s.queue(for_client("c1", std::move(list)));
    co_await wait_until([&] { return c1.batches().size() == 1; });
    EXPECT_EQ(shapes(c1.batches()[0]), (std::vector<std::string>{"keys x y", "results r1 r2", "erred e"}));
    EXPECT_EQ(std::get<core::ToClient>(c1.batches()[0][0]).client, "c1");
  }());
}

// The next tasks go out before the results of the same turn, and the
// client's batch takes every result queued while the turn ran.
TEST(OutboundSenders, AClientsBatchWaitsOneTurnBehindTheWorkersTasks) {
  run_bounded([]() -> Async<void> {
    auto start = test::start_with_peers({"w1"}, {"c1"});
    auto up = co_await std::move(start);
    auto& s = up.server;
    FakePeer w1 = up.workers[0], c1 = up.clients[0];
    const auto result = [](std::string key) { return core::ClientMessage(tc::TaskResult{core::TaskKey(key), {}}); };
    // Both senders exist and wait for their next message.
    s.queue(for_client("c1", {result("r0")}));
    s.queue(for_worker("w1", {compute("a0")}));
    // After this wait each peer has its warm-up batch at index 0, so the batches under test are
    // those at index 1.
    co_await wait_until([&] { return c1.batches().size() == 1 && w1.batches().size() == 1; });

    // The task and the result enter in the same queue call, so any difference in their turns comes
    // from the senders and not from the order of queuing.
    core::scheduler::MessageMaps maps = for_worker("w1", {compute("a1")});
    maps.client_messages[core::ClientId("c1")] = {result("r1")};
    s.queue(std::move(maps));
    // Another chunk of the same turn, handled after both senders were woken.
    runtime::spawn(*runtime::current_executor(), [](const test::ServerUnderTest& server, core::ClientMessage r) -> Async<void> {
      // The server and the message arrive as parameters, which live in the coroutine frame.
      // Captures would live in the lambda object, a temporary destroyed at the end of the spawning
      // statement. The server is still a reference and must outlive this task.
      server.queue(for_client("c1", {std::move(r)}));
      co_return;
    }(s, result("r2")));
    // The client side waits for at least two batches, not exactly two. If r1 and r2 travelled
    // apart, an equality could miss its moment and run into the deadline, while this form lets the
    // assertion below report the extra batch.
    co_await wait_until([&] { return c1.batches().size() >= 2 && w1.batches().size() == 2; });
    co_await test::yield_a_while();

    // A plain ASSERT returns from the function with "return", which a coroutine does not allow,
    // hence the CO_ form. It must stop the body here because the next lines read index 1.
    CO_ASSERT_EQ(c1.batches().size(), 2u);
    EXPECT_EQ(shapes(c1.batches()[1]), (std::vector<std::string>{"results r1 r2"}));
    EXPECT_EQ(shapes(w1.batches()[1]), (std::vector<std::string>{"tasks a1"}));
    EXPECT_LT(w1.batch_turns()[1], c1.batch_turns()[1]);
  }());
}

TEST(OutboundSenders, AtMostAHundredMessagesPerBatchSend) {
  run_bounded([]() -> Async<void> {
    auto start = test::start_with_peers({"w1"});
    auto up = co_await std::move(start);
    auto& s = up.server;
    FakePeer w1 = up.workers[0];
    std::vector<core::WorkerMessage> list;
    // Releases are used because they are not folded. 150 compute requests would shrink to 8 wire
    // messages (seven of 20 and one of 10) and stay far below the limit of 100.
    for (int i = 0; i < 150; ++i) list.push_back(free_keys("k" + std::to_string(i)));
    // Queued in one step, before the new sender first runs.
    s.queue(for_worker("w1", std::move(list)));
    // This counts single messages over all batches, so the wait ends with the 150th however they
    // were split. The split itself, 100 and 50, is checked afterwards.
    co_await wait_until([&] { return w1.received().size() == 150; });
    CO_ASSERT_EQ(w1.batches().size(), 2u);
    EXPECT_EQ(w1.batches()[0].size(), 100u);
    EXPECT_EQ(w1.batches()[1].size(), 50u);
    // The second batch must begin at k100, right after k0 to k99, which shows that the cut neither
    // lost nor reordered anything at the boundary.
    EXPECT_EQ(shapes(w1.batches()[1]).front(), "free k100");
  }());
}

TEST(OutboundSenders, AMessageForAPeerWithoutConnectionIsDropped) {
  run_bounded([]() -> Async<void> {
    test::AllLogs logs;
    // The server starts without peers, so "ghost" has no connection at any point.
    auto start = ServerUnderTest::start();
    auto s = co_await std::move(start);
    std::vector<core::WorkerMessage> list;
    list.push_back(free_keys("a"));
    list.push_back(free_keys("b"));
    s.queue(for_worker("ghost", std::move(list)));
    // There is no wait between queuing and this check: the drop happens within the queue call, and
    // no sender is left behind for the unknown peer.
    EXPECT_FALSE(s.senders().has_sender(core::SharedText("ghost")));
    // Two messages in one list give two log lines, so the drop is logged per message and not per
    // list.
    EXPECT_EQ(logs.count(LogLevel::Debug, "lifecycle", "Dropping outbound message for departed peer ghost"), 2u);
  }());
}

TEST(OutboundSenders, AReconnectedPeerGetsANewSenderAndTheOldOnesQueueIsLost) {
  run_bounded([]() -> Async<void> {
    auto start = test::start_with_peers({"w1"});
    auto up = co_await std::move(start);
    auto& s = up.server;
    FakePeer old_conn = up.workers[0];
    // A stalled connection keeps the send open, so the sender stays busy with "stuck" and whatever
    // is queued next has to wait behind it.
    old_conn.set_mode(Mode::Stall);
    s.queue(for_worker("w1", {free_keys("stuck")}));
    // The sender gets time to begin its send of "stuck". Without this the second message could
    // leave the queue in the same batch, and nothing would be waiting when the connection is
    // replaced.
    co_await test::yield_a_while();
    s.queue(for_worker("w1", {free_keys("queued")}));

    // The same worker connects again; its new connection takes the entry.
    auto old_comm = s.connections().connection(core::SharedText("w1"));
    FakePeer new_conn = s.transport->open();
    new_conn.send(test::register_worker("w1"));
    auto& server = s.connections();
    // Registration is handled by the server's own tasks, so the table is watched until w1 maps to
    // another connection. Queuing "fresh" before that could hand it to the old sender.
    co_await wait_until([&] { return server.connection(core::SharedText("w1")) != old_comm; });

    s.queue(for_worker("w1", {free_keys("fresh")}));
    co_await wait_until([&] { return new_conn.batches().size() == 1; });
    co_await test::yield_a_while();
    // The whole of what the new connection received is compared, so this also proves that neither
    // "stuck" nor "queued" was carried over to it.
    EXPECT_EQ(shapes(new_conn.received()), std::vector<std::string>{"free fresh"});
    EXPECT_TRUE(old_conn.batches().empty());
    // Replacing a connection must not count as the worker leaving: it stays in the state
    // throughout the exchange.
    EXPECT_TRUE(s.view().is_worker(core::WorkerAddress("w1")));
  }());
}

TEST(OutboundSenders, AWorkerWhoseSendTimesOutIsClosedAndRemoved) {
  run_bounded([]() -> Async<void> {
    test::AllLogs logs;
    // The send limit is set to 50 ms so that the stalled send below runs out quickly. The same
    // figure appears in the expected warning.
    auto start = test::start_with_peers({"w1"}, {}, test::server_settings(50ms));
    auto up = co_await std::move(start);
    auto& s = up.server;
    FakePeer w1 = up.workers[0];
    co_await wait_until([&] { return s.view().is_worker(core::WorkerAddress("w1")); });
    auto workers = s.scheduler->n_workers();
    EXPECT_EQ(workers->load(), 1u);

    w1.set_mode(Mode::Stall);
    s.queue(for_worker("w1", {compute("a")}));
    // Only the state is watched here. The checks below do not wait again, so the warning, the
    // closed connection and the loss of the sender must all be visible by the time the worker is
    // gone from the state.
    co_await wait_until([&] { return !s.view().is_worker(core::WorkerAddress("w1")); });
    EXPECT_EQ(logs.find(LogLevel::Warn, "lifecycle", "send_batch to worker"),
              "send_batch to worker w1 timed out after 50ms (lost 1 messages, compute_tasks=[\"a\"])");
    EXPECT_EQ(logs.count(LogLevel::Warn, "lifecycle", "Removing worker w1 after scheduler outbound send failure"),
              1u);
    EXPECT_TRUE(w1.closed());
    EXPECT_EQ(s.connections().connection(core::SharedText("w1")), nullptr);
    EXPECT_FALSE(s.senders().has_sender(core::SharedText("w1")));
    EXPECT_EQ(workers->load(), 0u);
  }());
}

TEST(OutboundSenders, AFailedWorkerSendNamesItsFirstTwentyComputeTasks) {
  run_bounded([]() -> Async<void> {
    test::AllLogs logs;
    auto start = test::start_with_peers({"w1"});
    auto up = co_await std::move(start);
    auto& s = up.server;
    FakePeer w1 = up.workers[0];
    // The mode is set before anything is queued for w1, so the very first batch of its sender is
    // the one that fails.
    w1.set_mode(Mode::Fail);
    std::vector<core::WorkerMessage> list;
    // 25 requests fold into two wire messages of 20 and 5. The warning therefore speaks of 2 lost
    // messages, while its names are counted by task: t0 to t19 are shown and 5 more are counted.
    for (int i = 0; i < 25; ++i) list.push_back(compute("t" + std::to_string(i)));
    s.queue(for_worker("w1", std::move(list)));
    co_await wait_until([&] { return w1.closed(); });
    const std::string warning = logs.find(LogLevel::Warn, "lifecycle", "send_batch to worker");
    EXPECT_TRUE(warning.starts_with("send_batch to worker w1 failed (lost 2 messages, compute_tasks=[\"t0\", "))
        << warning;
    EXPECT_NE(warning.find("\"t19\"] (+5 more)): "), std::string::npos) << warning;
    EXPECT_NE(warning.find("broken pipe"), std::string::npos) << warning;
  }());
}

// Sends done as they begin and sends that wait alike: each flush is timed,
// recorded as a span, and the sender goes on to the next batch.
TEST(OutboundSenders, FlushesAreTimedAndRecordedAsSpans) {
  for (bool at_once : {true, false}) {
    core::enable_tracing(1000);
    // The result is thrown away on purpose: spans recorded before this round must not be among
    // those compared below.
    core::take_spans();
    run_bounded([](bool at_once) -> Async<void> {
      auto start = test::start_with_peers({"w1"}, {"c1"});
      auto up = co_await std::move(start);
      auto& s = up.server;
      FakePeer w1 = up.workers[0], c1 = up.clients[0];
      w1.set_at_once(at_once);
      c1.set_at_once(at_once);
      // The counter is reached through a free function and does not start afresh with this server,
      // so only its growth since this reading is checked.
      const auto periods = zelkor::scheduler::sender_busy_periods().load();
      s.queue(for_worker("w1", {free_keys("a")}));
      s.queue(for_client("c1", {tc::KeyInMemory{core::TaskKey("x")}}));
      co_await wait_until([&] { return w1.batches().size() == 1 && c1.batches().size() == 1; });
      EXPECT_GT(zelkor::scheduler::sender_busy_periods().load(), periods);
      // A second message to the same worker shows that the sender went on after its first flush,
      // and it supplies the second flush_worker span expected below.
      s.queue(for_worker("w1", {free_keys("b")}));
      co_await wait_until([&] { return w1.batches().size() == 2; });
      EXPECT_EQ(shapes(w1.batches()[1]), std::vector<std::string>{"free b"});
    }(at_once));
    core::disable_tracing();
    std::vector<std::string> names;
    for (const auto& span : core::take_spans()) {
      // Spans from other parts may be recorded too, so only those of the senders are compared.
      if (!span.name.view().starts_with("scheduler.sender.")) continue;
      names.emplace_back(span.name.view());
      // Zero for both ids means that a flush stands on its own: it belongs to no trace and has no
      // parent span.
      EXPECT_EQ(span.trace_id, 0u);
      EXPECT_EQ(span.parent_span_id, 0u);
    }
    // Worker and client flushes may end in either order, so the names are sorted first. Releases a
    // and b and the notice for x make three flushes, two to the worker and one to the client.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"scheduler.sender.flush_client", "scheduler.sender.flush_worker",
                                               "scheduler.sender.flush_worker"}))
        << at_once;
  }
}

// Once w1 is registered, a first send starts its sender; then the task waits
// idle on its empty queue.
Async<void> sender_left_idle(test::ServerUnderTest& s, FakePeer& w1) {
  co_await wait_until([&] { return s.view().is_worker(core::WorkerAddress("w1")); });
  s.queue(for_worker("w1", {free_keys("a")}));
  co_await wait_until([&] { return w1.batches().size() == 1; });
  // The batch having arrived does not yet mean the sender is idle: its task must still see the
  // send end and go back to its queue. Callers also rely on exactly one batch, at index 0, being
  // left by this helper.
  co_await test::yield_a_while();
}

// Once its task waits idle, a worker's messages are sent in its place. A send
// that finishes at once or waits, succeeds or fails, keeps the order of what
// is queued behind it and the fate of a send made by the task itself.
TEST(OutboundSenders, SendsMadeInAnIdleSendersPlaceKeepOrderAndFailAsTheTasksOwn) {
  // Failed and TimedOut end the same way, with the worker removed and its connection closed. They
  // differ in the wording of the warning.
  enum class Then { Delivered, Failed, TimedOut };
  struct Case {
    bool at_once;
    Mode mode;
    Then then;
  };
  const Case cases[] = {
      {true, Mode::Deliver, Then::Delivered},
      {false, Mode::Deliver, Then::Delivered},
      {true, Mode::Fail, Then::Failed},
      {false, Mode::Fail, Then::Failed},
      {true, Mode::Stall, Then::TimedOut},
  };
  for (const auto& c : cases) {
    run_bounded([](const Case& c) -> Async<void> {
      test::AllLogs logs;
      auto start = test::start_with_peers({"w1"}, {}, test::server_settings(50ms));
      auto up = co_await std::move(start);
      auto& s = up.server;
      FakePeer w1 = up.workers[0];
      // The sender is brought to idle before the mode changes, because this warm-up send has to
      // succeed in all the cases, including those where the next one fails or stalls.
      co_await sender_left_idle(s, w1);
      w1.set_at_once(c.at_once);
      w1.set_mode(c.mode);
      s.queue(for_worker("w1", {compute("b")}));
      // Nothing is awaited between the two queue calls, so "c" arrives directly behind "b". It
      // must neither overtake that send nor be lost when the send succeeds.
      s.queue(for_worker("w1", {free_keys("c")}));
      if (c.then == Then::Delivered) {
        // Three batches are the warm-up at index 0, then "b" and "c" in batches of their own at 1
        // and 2.
        co_await wait_until([&] { return w1.batches().size() == 3; });
        EXPECT_EQ(shapes(w1.batches()[1]), std::vector<std::string>{"tasks b"});
        EXPECT_EQ(shapes(w1.batches()[2]), std::vector<std::string>{"free c"});
        co_return;
      }
      co_await wait_until([&] { return !s.view().is_worker(core::WorkerAddress("w1")); });
      const std::string warning = logs.find(LogLevel::Warn, "lifecycle", "send_batch to worker");
      if (c.then == Then::Failed) {
        // One lost message is reported although "c" was queued as well: the count covers the
        // failed batch, which held only "b".
        EXPECT_TRUE(warning.starts_with("send_batch to worker w1 failed (lost 1 messages, compute_tasks=[\"b\"])"))
            << warning;
      } else {
        EXPECT_EQ(warning, "send_batch to worker w1 timed out after 50ms (lost 1 messages, compute_tasks=[\"b\"])");
      }
      EXPECT_EQ(logs.count(LogLevel::Warn, "lifecycle", "Removing worker w1 after scheduler outbound send failure"),
                1u);
      EXPECT_TRUE(w1.closed());
      // The single batch is the warm-up. Neither "b" nor "c" reached the worker, so nothing queued
      // behind a failed send is sent after it.
      EXPECT_EQ(w1.batches().size(), 1u);
      EXPECT_FALSE(s.senders().has_sender(core::SharedText("w1")));
    }(c));
  }
}

// A list too long to be sent in an idle task's place goes to its queue; a
// short list for the same worker in the same turn must not overtake it.
TEST(OutboundSenders, AShortListDoesNotOvertakeALongOneQueuedInTheSameTurn) {
  run_bounded([]() -> Async<void> {
    auto start = test::start_with_peers({"w1"});
    auto up = co_await std::move(start);
    auto& s = up.server;
    FakePeer w1 = up.workers[0];
    co_await sender_left_idle(s, w1);

    std::vector<core::WorkerMessage> many;
    // The comparison is "<=", which makes one message more than a full batch. With the limit at
    // 100 these are t0 to t100, so the list cannot go out as one batch.
    for (std::size_t i = 0; i <= zelkor::scheduler::kMaxSendBatch; ++i) many.push_back(free_keys("t" + std::to_string(i)));
    s.queue(for_worker("w1", std::move(many)));
    s.queue(for_worker("w1", {free_keys("last")}));
    // Batches are flattened into one sequence, since the order of messages matters here and not
    // how they were divided.
    const auto seen = [&] {
      std::vector<std::string> all;
      for (const auto& b : w1.batches())
        for (auto& shape : shapes(b)) all.push_back(shape);
      return all;
    };
    co_await wait_until([&] {
      const auto all = seen();
      return !all.empty() && all.back().find("last") != std::string::npos;
    });
    co_await test::yield_a_while();
    std::string joined;
    for (const auto& shape : seen()) joined += shape + "|";
    const auto last = joined.find("last");
    // The highest number is looked for because it ends the long list, and its text occurs once:
    // "t10" would also match inside "t100", but not the other way round.
    const auto longest = joined.find("t" + std::to_string(zelkor::scheduler::kMaxSendBatch));
    // Both positions must be checked before they are compared. npos is the largest value of its
    // type, so a missing "last" would otherwise pass the comparison below.
    EXPECT_NE(last, std::string::npos) << joined;
    EXPECT_NE(longest, std::string::npos) << joined;
    EXPECT_LT(longest, last) << joined;
  }());
}

TEST(ComputeTaskNames, ShowsTwentyNamesAndCountsTheRest) {
  std::vector<core::TaskKey> names;
  // Twenty names are the boundary: they all fit, so the text ends with the bracket and has no
  // count. The 21st name leaves that text unchanged and only adds " (+1 more)".
  for (int i = 0; i < 20; ++i) names.emplace_back("k" + std::to_string(i));
  const std::string twenty = zelkor::scheduler::compute_task_names(names);
  EXPECT_TRUE(twenty.starts_with("[\"k0\", \"k1\", ")) << twenty;
  EXPECT_TRUE(twenty.ends_with("\"k19\"]")) << twenty;
  names.emplace_back("k20");
  EXPECT_EQ(zelkor::scheduler::compute_task_names(names), twenty + " (+1 more)");
  EXPECT_EQ(zelkor::scheduler::compute_task_names({}), "[]");
}

TEST(OutboundSenders, AFailedOrStalledClientSendClosesItsConnection) {
  for (Mode mode : {Mode::Fail, Mode::Stall}) {
    run_bounded([](Mode mode) -> Async<void> {
      test::AllLogs logs;
      // The 50 ms limit matters for the stalled case, which ends by time-out. The failing case
      // ends with the connection's own error.
      auto start = test::start_with_peers({}, {"c1"}, test::server_settings(50ms));
      auto up = co_await std::move(start);
      auto& s = up.server;
      FakePeer c1 = up.clients[0];
      c1.set_mode(mode);
      s.queue(for_client("c1", {tc::KeyInMemory{core::TaskKey("x")}}));
      co_await wait_until([&] { return c1.closed(); });
      const std::string warning = logs.find(LogLevel::Warn, "client", "send_batch to client c1");
      // A failure ends with the error's own text, so only the part before it is compared, while a
      // time-out has a fixed text. Unlike a worker's warning, neither lists compute tasks.
      if (mode == Mode::Fail) {
        EXPECT_TRUE(warning.starts_with("send_batch to client c1 failed (lost 1 messages): ")) << warning;
      } else {
        EXPECT_EQ(warning, "send_batch to client c1 timed out after 50ms (lost 1 messages)");
      }
      EXPECT_EQ(s.connections().connection(core::SharedText("c1")), nullptr);
      EXPECT_FALSE(s.senders().has_sender(core::SharedText("c1")));
      // A failed client send must not take the path that removes a worker.
      EXPECT_EQ(logs.count(LogLevel::Warn, "lifecycle", "Removing worker"), 0u);
      // Later messages for it are dropped, not sent on the broken connection.
      s.queue(for_client("c1", {tc::KeyInMemory{core::TaskKey("y")}}));
      EXPECT_FALSE(s.senders().has_sender(core::SharedText("c1")));
    }(mode));
  }
}

// A send that takes `step` (nullopt: never ends; zero: done at its first
// step, without waiting).
Async<comm::CommResult<void>> send_taking(std::optional<std::chrono::milliseconds> step) {
  // An hour is far beyond the limits used below, so such a send is cut off by the deadline and not
  // by its own end.
  if (!step) co_await runtime::sleep_for(std::chrono::hours(1));
  if (step && step->count() > 0) co_await runtime::sleep_for(*step);
  co_return comm::CommResult<void>{};
}

TEST(SendDeadline, EachSendHasTheWholeLimitAndAnOverdueOneEndsItsTask) {
  using Step = std::optional<std::chrono::milliseconds>;
  // The field sent counts the sends that ended in time before the loop stopped, and timed_out says
  // whether a missed deadline stopped it.
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    std::vector<Step> steps;
    int sent;
    bool timed_out;
  };
  // Many short sends together far longer than the limit: the timer armed by
  // the first must move on to each later send's own deadline.
  const std::vector<Step> many_short(400, Step(1ms));
  // In the third case 400 sends of at least 1 ms each exceed 300 ms together, yet none does alone,
  // so all 400 must pass. In the second, the zero send counts and the 1 ms send misses the zero
  // limit, giving 1 sent.
  const Case cases[] = {
      {"done at the first step beats a zero limit", 0ms, {0ms, 0ms, 0ms}, 3, false},
      {"a send that waits misses a zero limit", 0ms, {0ms, 1ms}, 1, true},
      {"short sends outlast the limit together", 300ms, many_short, 400, false},
      {"a stalled send after quick ones", 50ms, {1ms, 0ms, std::nullopt}, 2, true},
  };
  for (const Case& c : cases) {
    // The results live outside the loop run and are passed in by reference, so they can be read
    // after the task and its loop have ended.
    int sent = 0;
    bool timed_out = false;
    run_bounded([](const Case& c, int& sent, bool& timed_out) -> Async<void> {
      runtime::TaskSet tasks(*runtime::current_executor());
      auto deadline = std::make_shared<zelkor::scheduler::SendDeadline>(tasks.executor(), c.limit);
      auto task = tasks.spawn([](std::shared_ptr<zelkor::scheduler::SendDeadline> deadline, const Case& c, int& sent,
                                 bool& timed_out) -> Async<void> {
        for (const Step& step : c.steps) {
          // The outcome has two levels: an empty one means the deadline passed, and a filled one
          // holds the send's own result, which may itself be an error.
          auto outcome = co_await deadline->within(send_taking(step));
          if (!outcome) {
            timed_out = true;
            co_return;
          }
          EXPECT_TRUE(outcome->has_value());
          ++sent;
        }
      }(deadline, c, sent, timed_out));
      // The task handle exists only after spawning, so the deadline is told about it in a separate
      // step. Shared ownership lets the task hold the same deadline meanwhile.
      deadline->watch(task);
      co_await wait_until([&] { return task.finished(); });
    }(c, sent, timed_out));
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(timed_out, c.timed_out) << c.name;
  }
}

TEST(SendFailures, AFailureOnAReplacedConnectionOnlyDropsItsSender) {
  run_bounded([]() -> Async<void> {
    test::AllLogs logs;
    auto start = test::start_with_peers({"w1"});
    auto up = co_await std::move(start);
    auto& s = up.server;
    FakePeer first = up.workers[0];
    // This first send creates the sender while the first connection is still the current one, so
    // the sender is tied to that connection.
    s.queue(for_worker("w1", {free_keys("a")}));
    co_await wait_until([&] { return first.batches().size() == 1; });
    auto old_comm = s.connections().connection(core::SharedText("w1"));
    FakePeer second = s.transport->open();
    second.send(test::register_worker("w1"));
    auto& server = s.connections();
    co_await wait_until([&] { return server.connection(core::SharedText("w1")) != old_comm; });

    // The sender still writes to the old connection when its failure comes.
    CO_ASSERT_TRUE(s.senders().has_sender(core::SharedText("w1")));
    // The failure is handed in directly instead of being provoked. It names the old connection
    // while the table already holds the new one, and that difference marks it as stale.
    zelkor::scheduler::handle_send_failure(s.state(), s.senders(), s.connections(),
                                           zelkor::scheduler::SendFailure{core::SharedText("w1"), old_comm});
    EXPECT_EQ(logs.count(LogLevel::Debug, "lifecycle", "Ignoring stale outbound send failure for w1"), 1u);
    EXPECT_FALSE(s.senders().has_sender(core::SharedText("w1")));
    EXPECT_TRUE(s.view().is_worker(core::WorkerAddress("w1")));
    EXPECT_NE(s.connections().connection(core::SharedText("w1")), nullptr);
    EXPECT_TRUE(first.closed());
    EXPECT_FALSE(second.closed());

    // The next message goes out on the current connection.
    s.queue(for_worker("w1", {free_keys("b")}));
    // With the old sender dropped, the next message needs a new one, and that one must pick up the
    // current connection.
    co_await wait_until([&] { return second.batches().size() == 1; });
  }());
}

}  // namespace
