// The connection server: chunking, identity and its checks, the peer table
// across reconnects and disconnects, the liveness counters and their line.
// The server suite runs over the in-process channel and TCP alike; a raw
// socket shows the accept loop surviving peers that never speak the protocol.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <string>
#include <variant>

#include "async_test_support.hpp"
#include "comm/channel.hpp"
#include "comm/framing/frames.hpp"
#include "core/base/clock.hpp"
#include "comm/server/chunks.hpp"
#include "comm/server/connection_manager.hpp"
#include "comm/server/identity.hpp"
#include "comm/server/liveness.hpp"
#include "comm/tcp.hpp"
#include "sample_messages.hpp"
#include "server_test_support.hpp"

using namespace zelkor;
using namespace zelkor::comm;
using namespace zelkor::comm::server;
using core::LogLevel;
using core::Message;
using runtime::Async;
using test::run_bounded;
using test::wait_until;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kServerTarget = "zelkor_comm::server";

// Built outside coroutine bodies: g++ 12 cannot build initializer lists of
// messages inside one.
template <class... M>
std::vector<Message> batch(M&&... m) {
  // The fold over the comma operator pushes the arguments from left to right. Named messages are
  // copied and temporaries moved, so a test can still compare against a message it has passed in
  // here.
  std::vector<Message> v;
  (v.push_back(std::forward<M>(m)), ...);
  return v;
}

// A message is a variant of families, and the scheduler family holds a second variant in msg. Both
// levels must match; a message of another family gives a null pointer and so false.
bool is_graph(const Message& m) {
  auto* s = std::get_if<core::ToScheduler>(&m);
  return s && std::holds_alternative<core::to_scheduler::UpdateGraph>(s->msg);
}

// ---- chunking ---------------------------------------------------------------

struct ChunkCase {
  std::string name;
  std::vector<Message> batch;
  std::vector<std::size_t> sizes;
};

std::vector<Message> repeat(const Message& m, std::size_t n) { return std::vector<Message>(n, m); }

// The names differ, "w0", "w1" and so on, so a swapped or lost message shows up when the joined
// chunks are compared with the batch. Equal messages would hide a swap.
std::vector<Message> numbered_heartbeats(std::size_t n) {
  std::vector<Message> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(test::heartbeat("w" + std::to_string(i)));
  return out;
}

TEST(HandlerMessageChunks, CutsAtTenMessagesAndBeforeASecondGraphUpdate) {
  // Cut by hand: the first graph update and two heartbeats make three, then the second graph
  // update opens a new chunk with the last heartbeat, hence {3, 2}.
  std::vector<Message> mixed = {test::update_graph("c"), test::heartbeat("w"), test::heartbeat("w"),
                                test::update_graph("c"), test::heartbeat("w")};
  // Nine heartbeats and the first graph update fill a chunk to exactly ten. The second graph
  // update then starts the next one, where both rules ask for a cut at the same place and must not
  // produce an empty chunk.
  std::vector<Message> nine_then_graphs = repeat(test::heartbeat("w"), 9);
  nine_then_graphs.push_back(test::update_graph("c"));
  nine_then_graphs.push_back(test::update_graph("c"));
  const std::vector<ChunkCase> cases = {
      {"empty", {}, {}},
      {"twenty-five plain", numbered_heartbeats(25), {10, 10, 5}},
      {"exactly ten", numbered_heartbeats(10), {10}},
      {"eleven graph updates", repeat(test::update_graph("c"), 11), std::vector<std::size_t>(11, 1)},
      {"registration then two graphs",
       {test::register_client("c"), test::update_graph("c"), test::update_graph("c")},
       {2, 1}},
      {"graph update restarts the chunk", mixed, {3, 2}},
      {"ten-message rule before the graph rule", nine_then_graphs, {10, 1}},
      {"other families count too", repeat(test::to_client_sample(), 12), {10, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = handler_message_chunks(c.batch);
    std::vector<std::size_t> sizes;
    std::vector<Message> joined;
    for (auto& chunk : chunks) {
      // Size and graph count are taken before the loop below moves the messages out of the chunk.
      sizes.push_back(chunk.size());
      EXPECT_LE(std::count_if(chunk.begin(), chunk.end(), is_graph), 1);
      for (auto& m : chunk) joined.push_back(std::move(m));
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(joined, c.batch);  // nothing lost, order kept
  }
}

// ---- identity ---------------------------------------------------------------

TEST(Identity, FirstMessageNamesThePeerOnlyWhenItRegisters) {
  // A worker is named by the address it registers and a client by its id. Any other first message
  // gives no name, and the server then has to make one up.
  EXPECT_EQ(registered_identity(test::register_worker("tcp://10.1.1.1:9000")),
            std::optional<core::SharedText>("tcp://10.1.1.1:9000"));
  EXPECT_EQ(registered_identity(test::register_client("client-7")), std::optional<core::SharedText>("client-7"));
  EXPECT_EQ(registered_identity(test::heartbeat("w1")), std::nullopt);
  EXPECT_EQ(registered_identity(test::to_client_sample()), std::nullopt);
}

// The result is the text for the log, or nothing when the peer "w1" may send the message. A
// transfer failure is accepted from either of its two ends. A PeerDisconnected is refused even
// when it names the sender itself, because that report comes from the server and not from the
// network.
TEST(Identity, MessagesSpeakingForAnotherPeerAreForeign) {
  struct Case {
    std::string name;
    Message message;
    std::optional<std::string> why;  // nothing: may come from "w1"
  };
  core::to_scheduler::TasksFinished tasks_finished;
  tasks_finished.worker = core::WorkerAddress("w2");
  const std::vector<Case> cases = {
      {"own heartbeat", test::heartbeat("w1"), std::nullopt},
      {"other worker's heartbeat", test::heartbeat("w2"), "Heartbeat names worker \"w2\""},
      {"other worker's completion", test::task_finished("k", "w2"), "TaskFinished names worker \"w2\""},
      {"other worker's completions", test::to_scheduler(tasks_finished), "TasksFinished names worker \"w2\""},
      {"transfer failure seen by its source", test::transfer_failed("w1", "w3"), std::nullopt},
      {"transfer failure seen by its destination", test::transfer_failed("w3", "w1"), std::nullopt},
      {"transfer failure between others", test::transfer_failed("w2", "w3"),
       "TransferFailed names workers \"w2\" and \"w3\""},
      {"registration as another worker", test::register_worker("w2"), "RegisterWorker names worker \"w2\""},
      {"registration as a client", test::register_client("c1"), "RegisterClient names client \"c1\""},
      {"repeated own registration", test::register_worker("w1"), std::nullopt},
      {"disconnect report from the network",
       test::to_scheduler(core::to_scheduler::PeerDisconnected{core::SharedText("w1"), "gone"}),
       "PeerDisconnected is only made by the server"},
      {"message naming no worker", test::to_scheduler_sample(), std::nullopt},
      {"other family", test::to_client_sample(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(foreign_sender(c.message, "w1"), c.why);
  }
}

// ---- liveness line ----------------------------------------------------------

TEST(InboundLivenessLine, ShowsEveryCountAndEveryAge) {
  // A stamp that was never set is zero and has to print as "never", not as an age counted from
  // zero, which would be 5 seconds here.
  InboundLiveness fresh;
  EXPECT_EQ(inbound_liveness_line(fresh, 5'000'000'000),
            "scheduler_inbound: active_connections=0 reader_tasks_started=0 reader_tasks_ended=0 "
            "recv_calls=0 recv_msgs=0 reader_forwarded=0 reader_tx_full=0 reader_tx_wait_ms=0 "
            "handler_batches=0 handler_chunks=0 handler_msgs=0 last_reader_recv_age=never "
            "last_reader_forward_age=never last_handler_start_age=never last_handler_finish_age=never\n");

  InboundLiveness c;
  c.active_connections = 2;
  c.reader_tasks_started = 3;
  c.reader_tasks_ended = 1;
  c.recv_calls = 40;
  c.recv_msgs = 410;
  c.reader_forwarded = 40;
  c.handler_batches = 40;
  c.handler_chunks = 55;
  c.handler_msgs = 409;
  // Ten seconds in nanoseconds. The ages below are now minus the stamp: 250000000 prints as
  // 0.250s, and 1234567890 rounds up to 1.235s. A stamp five nanoseconds ahead must be caught
  // first, since an unsigned subtraction would wrap to an enormous age.
  const std::uint64_t now = 10'000'000'000;
  c.last_reader_recv_ns = now - 250'000'000;      // a quarter of a second ago
  c.last_reader_forward_ns = now - 1'234'567'890;  // rounded to milliseconds
  c.last_handler_start_ns = now;
  c.last_handler_finish_ns = now + 5;  // a stamp after now reads as no age
  EXPECT_EQ(inbound_liveness_line(c, now),
            "scheduler_inbound: active_connections=2 reader_tasks_started=3 reader_tasks_ended=1 "
            "recv_calls=40 recv_msgs=410 reader_forwarded=40 reader_tx_full=0 reader_tx_wait_ms=0 "
            "handler_batches=40 handler_chunks=55 handler_msgs=409 last_reader_recv_age=0.250s "
            "last_reader_forward_age=1.235s last_handler_start_age=0.000s last_handler_finish_age=0.000s\n");
}

// ---- the server over both transports ----------------------------------------

struct Call {
  std::string peer;
  std::vector<Message> chunk;
};

// What the handler was given, and an optional step it runs on each call.
struct Recorder {
  std::vector<Call> calls;
  // Runs before the call is recorded, so it sees the table as it was when the chunk was handed
  // over, and it may change the table through the manager it receives.
  std::function<void(const core::SharedText&, const std::vector<Message>&, ConnectionManager&)> on_call;

  // Looks at the peer named inside each PeerDisconnected, whichever peer the call itself was made
  // for. Messages of other families and kinds are passed over.
  std::size_t disconnects(std::string_view peer) const {
    std::size_t n = 0;
    for (const auto& c : calls) {
      for (const auto& m : c.chunk) {
        auto* s = std::get_if<core::ToScheduler>(&m);
        if (!s) continue;
        auto* d = std::get_if<core::to_scheduler::PeerDisconnected>(&s->msg);
        // The null test comes first and guards the access to peer_id; the resulting bool adds 0 or
        // 1.
        n += d != nullptr && d->peer_id == peer;
      }
    }
    return n;
  }
};

// One transport to run the suite on. The name becomes the suffix of the test's name, and the
// factory gives each test a transport of its own.
struct ManagerTransportCase {
  std::string name;
  std::function<std::shared_ptr<Transport>()> make;
  // How the reason of a PeerDisconnected begins when the peer went away.
  std::string gone_reason_prefix;
};

// Shared ground for the tests that run on both transports. The recorder is held by shared_ptr
// because the handler keeps a copy of it, so a handler that outlives a test's local variables
// still writes to a live object.
class Server : public ::testing::TestWithParam<ManagerTransportCase> {
 public:
  std::shared_ptr<Transport> transport = GetParam().make();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  test::LogRecorder logs{std::string(kServerTarget)};

  Async<std::shared_ptr<ConnectionManager>> bind() {
    auto r = recorder;
    MessageBatchHandler handler = [r](const core::SharedText& peer, std::vector<Message> chunk,
                                      ConnectionManager& s) {
      // The step has to come before the record, because recording moves the chunk away. It also
      // means that a test which sees the call counted knows its step has already run.
      if (r->on_call) r->on_call(peer, chunk, s);
      r->calls.push_back({peer.str(), std::move(chunk)});
    };
    auto server = co_await ConnectionManager::bind(transport, transport->new_address(), handler);
    // The streamed text is evaluated only when the check fails, so error() is not called on a good
    // result. The caller then gets null and must test for it before going on.
    EXPECT_TRUE(server) << server.error().to_text();
    co_return server ? *server : nullptr;
  }

  Async<std::unique_ptr<Comm>> connect(const ConnectionManager& server) {
    auto comm = co_await transport->connect(server.address().str());
    EXPECT_TRUE(comm) << comm.error().to_text();
    co_return comm ? std::move(*comm) : nullptr;
  }

  // Waits for at least n calls and says nothing about further ones. A test that expects no more
  // has to check the exact size itself afterwards.
  Async<void> calls_reach(std::size_t n) {
    co_await wait_until([this, n] { return recorder->calls.size() >= n; });
  }
  // A literal prefix: g++ 12 destroys a by-value string argument of a
  // coroutine twice when it was built from a temporary.
  Async<void> logged(LogLevel level, const char* prefix) {
    // The lambda keeps the bare pointer while the coroutine is suspended, so the text must outlive
    // the wait; a string literal does.
    co_await wait_until([this, level, prefix] { return logs.count(level, prefix) >= 1; });
  }
};

// Every TEST_P of this suite runs once per entry. The two transports word the end of a connection
// differently, which is why the expected beginning of the reason is part of the case.
INSTANTIATE_TEST_SUITE_P(
    Transports, Server,
    ::testing::Values(ManagerTransportCase{"inproc", [] { return std::make_shared<ChannelTransport>(); },
                                    "channel closed"},
                      ManagerTransportCase{"tcp", [] { return std::make_shared<TcpTransport>(); }, "io error: "}),
    [](const auto& info) { return info.param.name; });

TEST_P(Server, FirstBatchNamesThePeerAndReachesTheHandlerInChunks) {
  // The fixture comes in as a parameter and not as a capture. A coroutine frame keeps its
  // parameters, but captures stay in the closure object, which is a temporary here. The other
  // coroutines started from a lambda in these tests follow the same pattern.
  run_bounded([](Server& t) -> Async<void> {
    auto server = co_await t.bind();
    // The ASSERT macros of gtest contain a plain return statement, which a coroutine body may not
    // use, so the CO_ASSERT forms stand in for them.
    CO_ASSERT_TRUE(server);
    auto client = co_await t.connect(*server);
    CO_ASSERT_TRUE(client);
    std::vector<Message> first = batch(test::register_client("c1"), test::update_graph("c1"),
                                       test::update_graph("c1"));
    CO_ASSERT_TRUE(co_await client->send_batch(first));
    // Three messages with two graph updates make two chunks, {registration, graph} and {graph}.
    // Both calls must be in before calls[0] and calls[1] are read.
    co_await t.calls_reach(2);
    auto& calls = t.recorder->calls;
    EXPECT_EQ(calls[0].peer, "c1");
    EXPECT_EQ(calls[0].chunk, batch(first[0], first[1]));
    EXPECT_EQ(calls[1].peer, "c1");
    EXPECT_EQ(calls[1].chunk, batch(first[2]));

    // The table reaches the peer by the name it registered.
    CO_ASSERT_TRUE(server->connection(core::SharedText("c1")));
    const Message reply = test::to_client_sample();
    CO_ASSERT_TRUE(co_await server->send(core::SharedText("c1"), reply));
    auto got = co_await client->recv();
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, reply);
  }(*this));
}

TEST_P(Server, AnUnregisteredPeerGetsAPlaceholderNameAndCannotSpeakForAWorker) {
  run_bounded([](Server& t) -> Async<void> {
    auto server = co_await t.bind();
    CO_ASSERT_TRUE(server);
    auto client = co_await t.connect(*server);
    CO_ASSERT_TRUE(client);
    // The sample names no worker and passes. The heartbeat speaks for "w1", which is not the
    // placeholder name, so it is dropped from the same batch without taking its neighbour along.
    CO_ASSERT_TRUE(co_await client->send_batch(batch(test::to_scheduler_sample(), test::heartbeat("w1"))));
    co_await t.calls_reach(1);
    const auto& call = t.recorder->calls[0];
    CO_ASSERT_TRUE(call.peer.starts_with("unknown-"));
    // Eight is the length of "unknown-"; what follows has to be a number and nothing else.
    const std::string digits = call.peer.substr(8);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(call.chunk, batch(test::to_scheduler_sample()));
    EXPECT_EQ(t.logs.count(LogLevel::Warn, "First message was not a registration: Some(ToScheduler("), 1u);
    EXPECT_EQ(t.logs.count(LogLevel::Warn, "Dropping message from " + call.peer +
                                               ": Heartbeat names worker \"w1\""),
              1u);
    EXPECT_TRUE(server->connection(core::SharedText(call.peer)));
    const std::string first_name = call.peer;  // `call` goes with the next record

    // A second unregistered peer gets a name of its own, however soon.
    auto other = co_await t.connect(*server);
    CO_ASSERT_TRUE(other);
    CO_ASSERT_TRUE(co_await other->send_batch(batch(test::to_scheduler_sample())));
    co_await t.calls_reach(2);
    EXPECT_TRUE(t.recorder->calls[1].peer.starts_with("unknown-"));
    EXPECT_NE(t.recorder->calls[1].peer, first_name);
    // The first peer is still in the table under its own name, so the newcomer did not take its
    // entry.
    EXPECT_TRUE(server->connection(core::SharedText(first_name)));
  }(*this));
}

TEST_P(Server, MessagesClaimingAnotherWorkerAreDropped) {
  run_bounded([](Server& t) -> Async<void> {
    auto server = co_await t.bind();
    CO_ASSERT_TRUE(server);
    auto worker = co_await t.connect(*server);
    CO_ASSERT_TRUE(worker);
    // The forged completion sits between accepted messages, to show that the rest keep their order
    // and still arrive as one chunk. The transfer failure stays because w1 is its destination.
    CO_ASSERT_TRUE(co_await worker->send_batch(batch(test::register_worker("w1"), test::task_finished("k", "w2"),
                                                     test::heartbeat("w1"), test::transfer_failed("w3", "w1"))));
    co_await t.calls_reach(1);
    EXPECT_EQ(t.recorder->calls[0].chunk,
              batch(test::register_worker("w1"), test::heartbeat("w1"), test::transfer_failed("w3", "w1")));
    EXPECT_EQ(t.logs.count(LogLevel::Warn, "Dropping message from w1: TaskFinished names worker \"w2\""), 1u);

    // A later batch of nothing but forged reports reaches the handler not at all.
    CO_ASSERT_TRUE(co_await worker->send(test::task_finished("k2", "w2")));
    // This heartbeat is a marker. It follows the forged message on the same connection, so once it
    // has reached the handler the forged one has been dealt with, and a total of exactly two calls
    // proves it caused none.
    CO_ASSERT_TRUE(co_await worker->send(test::heartbeat("w1")));
    co_await t.calls_reach(2);
    EXPECT_EQ(t.recorder->calls.size(), 2u);
    EXPECT_EQ(t.recorder->calls[1].chunk, batch(test::heartbeat("w1")));
  }(*this));
}

TEST_P(Server, AnEndedConnectionReportsItsPeerOnceAndLeavesTheTable) {
  run_bounded([](Server& t) -> Async<void> {
    auto server = co_await t.bind();
    CO_ASSERT_TRUE(server);
    auto client = co_await t.connect(*server);
    CO_ASSERT_TRUE(client);
    CO_ASSERT_TRUE(co_await client->send(test::register_client("c1")));
    co_await t.calls_reach(1);
    // Destroying the client's end closes the connection. The server notices while receiving and
    // makes the report that arrives as the second call.
    client.reset();
    co_await t.calls_reach(2);
    const auto& last = t.recorder->calls[1];
    EXPECT_EQ(last.peer, "c1");
    // The size must be checked before chunk[0] is read. The two std::get calls below throw if the
    // message is of another kind.
    CO_ASSERT_EQ(last.chunk.size(), 1u);
    const auto& gone = std::get<core::to_scheduler::PeerDisconnected>(
        std::get<core::ToScheduler>(last.chunk[0]).msg);
    EXPECT_EQ(gone.peer_id, "c1");
    EXPECT_TRUE(gone.reason.starts_with(t.GetParam().gone_reason_prefix)) << gone.reason;
    EXPECT_EQ(t.logs.count(LogLevel::Debug, "Connection c1 closed: " + gone.reason), 1u);

    EXPECT_FALSE(server->connection(core::SharedText("c1")));
    const Message reply = test::to_client_sample();
    // Sending to a peer that is not in the table comes back as an error value naming that peer; it
    // does not throw.
    auto sent = co_await server->send(core::SharedText("c1"), reply);
    CO_ASSERT_TRUE(!sent);
    EXPECT_EQ(sent.error(), CommError::io("no connection to peer c1"));
    EXPECT_EQ(sent.error().to_text(), "io error: no connection to peer c1");
    EXPECT_EQ(t.recorder->disconnects("c1"), 1u);
  }(*this));
}

// The old connection of a worker that registered again either speaks or
// ends; in both cases the scheduler hears nothing more from it.
TEST_P(Server, ASameIdReconnectTakesTheEntryFromTheOldConnection) {
  for (bool old_speaks : {true, false}) {
    SCOPED_TRACE(old_speaks ? "old connection speaks" : "old connection ends");
    // Both rounds use the same fixture, so the calls and log lines of the first must go. Otherwise
    // the waits in the second round would be satisfied at once by old entries.
    recorder->calls.clear();
    logs.events.clear();
    run_bounded([](Server& t, bool old_speaks) -> Async<void> {
      auto server = co_await t.bind();
      CO_ASSERT_TRUE(server);
      auto old_conn = co_await t.connect(*server);
      CO_ASSERT_TRUE(old_conn);
      CO_ASSERT_TRUE(co_await old_conn->send(test::register_worker("w1")));
      // The old registration must have been handled before the new connection is opened. Without
      // this wait the two could be served in the other order, and the wrong one would count as
      // stale.
      co_await t.calls_reach(1);
      auto new_conn = co_await t.connect(*server);
      CO_ASSERT_TRUE(new_conn);
      CO_ASSERT_TRUE(co_await new_conn->send(test::register_worker("w1")));
      co_await t.calls_reach(2);

      if (old_speaks) {
        CO_ASSERT_TRUE(co_await old_conn->send(test::heartbeat("w1")));
        // The old connection may be closed only after this line is logged. Closing it earlier
        // could end the connection before the stale batch was looked at, and the round would test
        // the other path.
        co_await t.logged(LogLevel::Debug, "Dropping stale inbound batch for w1 after same-id reconnect");
        old_conn.reset();
      } else {
        old_conn.reset();
        co_await t.logged(LogLevel::Debug, "Ignoring stale disconnect for w1 after same-id reconnect");
      }
      // Nothing is expected to happen, so there is no condition to wait for. Yielding gives a
      // wrongly forwarded message or report the chance to appear before the counts are checked.
      co_await test::yield_a_while();
      EXPECT_EQ(t.recorder->calls.size(), 2u);
      EXPECT_EQ(t.recorder->disconnects("w1"), 0u);

      // The entry is the new connection's.
      const Message to_new = test::to_client_sample("to-new");
      CO_ASSERT_TRUE(co_await server->send(core::SharedText("w1"), to_new));
      auto got = co_await new_conn->recv();
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(*got, to_new);
    }(*this, old_speaks));
  }
}

// Losing the entry in the middle of a batch (here: the handler drops it, as
// a failed send does) stops the rest of that batch.
TEST_P(Server, EachChunkChecksTheEntryIsStillCurrent) {
  recorder->on_call = [](const core::SharedText& peer, const std::vector<Message>& chunk, ConnectionManager& s) {
    // The registration also comes through here and must leave the entry alone, so the step acts
    // only on a chunk that begins with a heartbeat.
    if (!chunk.empty() && chunk.front() == test::heartbeat("w1")) {
      // The removal names the connection as well as the peer; passing the current one makes sure
      // that it is this entry that goes.
      s.remove_connection(peer, s.connection(peer).get());
    }
  };
  run_bounded([](Server& t) -> Async<void> {
    auto server = co_await t.bind();
    CO_ASSERT_TRUE(server);
    auto worker = co_await t.connect(*server);
    CO_ASSERT_TRUE(worker);
    CO_ASSERT_TRUE(co_await worker->send(test::register_worker("w1")));
    co_await t.calls_reach(1);
    const std::vector<Message> beats(25, test::heartbeat("w1"));
    CO_ASSERT_TRUE(co_await worker->send_batch(beats));
    // The same line is logged whether the entry belongs to a newer connection or, as here, is
    // simply gone.
    co_await t.logged(LogLevel::Debug, "Dropping stale inbound batch for w1 after same-id reconnect");
    worker.reset();
    co_await test::yield_a_while();
    // The 25 heartbeats would make chunks of 10, 10 and 5. The first is recorded and loses the
    // entry, the other two are dropped, so the calls are the registration and one chunk.
    EXPECT_EQ(t.recorder->calls.size(), 2u);
    // The connection no longer owned an entry when it ended, so its end is not reported to the
    // handler.
    EXPECT_EQ(t.recorder->disconnects("w1"), 0u);
    EXPECT_FALSE(server->connection(core::SharedText("w1")));
  }(*this));
}

// Between two chunks of one batch the connection yields, so two peers'
// batches that are ready together are handed over in turns. In-process only:
// there both batches are ready before the server runs, whatever the timing.
TEST(ServerInProcess, ChunksOfTwoPeersTakeTurns) {
  auto recorder = std::make_shared<Recorder>();
  run_bounded([](std::shared_ptr<Recorder> r) -> Async<void> {
    auto transport = std::make_shared<ChannelTransport>();
    MessageBatchHandler handler = [r](const core::SharedText& peer, std::vector<Message> chunk,
                                      ConnectionManager&) { r->calls.push_back({peer.str(), std::move(chunk)}); };
    auto server = co_await ConnectionManager::bind(transport, transport->new_address(), handler);
    CO_ASSERT_TRUE(server);
    auto a = co_await transport->connect((*server)->address().str());
    auto b = co_await transport->connect((*server)->address().str());
    CO_ASSERT_TRUE(a && b);
    CO_ASSERT_TRUE(co_await (*a)->send(test::register_worker("wa")));
    CO_ASSERT_TRUE(co_await (*b)->send(test::register_worker("wb")));
    // Both registrations must be through first, so that the calls from the third on consist of
    // heartbeats and the order below is not disturbed.
    co_await wait_until([&] { return r->calls.size() == 2; });
    const std::vector<Message> from_a(30, test::heartbeat("wa"));
    const std::vector<Message> from_b(30, test::heartbeat("wb"));
    CO_ASSERT_TRUE(co_await (*a)->send_batch(from_a));
    CO_ASSERT_TRUE(co_await (*b)->send_batch(from_b));
    // Thirty heartbeats make three chunks per peer, so six calls are added to the two
    // registrations.
    co_await wait_until([&] { return r->calls.size() == 8; });
    std::string order;
    // Starts at 2 to leave out the registrations. Without the yield between chunks the order would
    // read "aaabbb".
    for (std::size_t i = 2; i < r->calls.size(); ++i) order += r->calls[i].peer == "wa" ? 'a' : 'b';
    EXPECT_EQ(order, "ababab");
  }(recorder));
}

// A copy of the counters, which belong to the whole process and carry over from one test to the
// next. Tests therefore take a snapshot first and compare differences, not absolute values.
struct Counts {
  std::uint64_t active, started, ended, recv_calls, recv_msgs, forwarded, batches, chunks, msgs;
  static Counts now() {
    auto& l = inbound_liveness();
    // The values are matched to the fields by position, so this list must keep the order of the
    // declaration above. Each counter is loaded on its own; the snapshot is not a single atomic
    // view of all nine.
    return {l.active_connections.load(), l.reader_tasks_started.load(), l.reader_tasks_ended.load(),
            l.recv_calls.load(), l.recv_msgs.load(), l.reader_forwarded.load(),
            l.handler_batches.load(), l.handler_chunks.load(), l.handler_msgs.load()};
  }
};

TEST_P(Server, LivenessCountersFollowAConnectionsLife) {
  run_bounded([](Server& t) -> Async<void> {
    const Counts before = Counts::now();
    auto server = co_await t.bind();
    CO_ASSERT_TRUE(server);
    auto worker = co_await t.connect(*server);
    CO_ASSERT_TRUE(worker);
    // The first batch is not counted as received.
    CO_ASSERT_TRUE(co_await worker->send(test::register_worker("w1")));
    co_await t.calls_reach(1);
    co_await test::yield_a_while();
    Counts c = Counts::now();
    EXPECT_EQ(c.active, before.active + 1);
    EXPECT_EQ(c.started, before.started + 1);
    EXPECT_EQ(c.recv_calls, before.recv_calls);

    // Taken after the registration was handled and before the heartbeats are sent, so a stamp at
    // or above it must come from the heartbeats.
    const std::uint64_t stamp_floor = core::now_ns();
    const std::vector<Message> beats(12, test::heartbeat("w1"));
    CO_ASSERT_TRUE(co_await worker->send_batch(beats));
    // Waits on the handler's message count because it is the last stage: once it has grown by
    // twelve, the messages have been received and forwarded too.
    co_await wait_until([&] { return Counts::now().msgs >= before.msgs + 12; });
    c = Counts::now();
    EXPECT_EQ(c.recv_msgs, before.recv_msgs + 12);
    // The number of receives is not fixed, since a stream may deliver twelve messages in one go or
    // in several. What must hold is that each receive is forwarded once and handled as one batch.
    EXPECT_EQ(c.recv_calls - before.recv_calls, c.forwarded - before.forwarded);
    EXPECT_EQ(c.recv_calls - before.recv_calls, c.batches - before.batches);
    // At ten messages to a chunk, twelve need at least two.
    EXPECT_GE(c.chunks, before.chunks + 2);
    EXPECT_GE(inbound_liveness().last_handler_finish_ns.load(), stamp_floor);
    EXPECT_GE(inbound_liveness().last_reader_recv_ns.load(), stamp_floor);

    worker.reset();
    co_await wait_until([&] { return t.recorder->disconnects("w1") == 1; });
    // The report can reach the handler before the connection's task has finished, so the task gets
    // some turns to settle its counts.
    co_await test::yield_a_while();
    c = Counts::now();
    EXPECT_EQ(c.active, before.active);
    EXPECT_EQ(c.ended, before.ended + 1);
  }(*this));
}

// A loop dropped with its connection tasks in the middle of a receive (a
// scheduler shutting down) leaves the counts balanced.
TEST_P(Server, DroppedConnectionTasksSettleTheirCounts) {
  const Counts before = Counts::now();
  {
    // The test owns this loop, in place of run_bounded, so that it can look at the counts both
    // before and after the loop is destroyed.
    runtime::EventLoop loop;
    // Held outside the coroutine so that the connection stays open when block_on returns. As a
    // local of the coroutine it would be closed there, and the test would no longer catch the
    // server in the middle of a receive.
    std::unique_ptr<Comm> client;
    loop.block_on([](Server& t, std::unique_ptr<Comm>& client) -> Async<void> {
      auto server = co_await t.bind();
      CO_ASSERT_TRUE(server);
      client = co_await t.connect(*server);
      CO_ASSERT_TRUE(client);
      CO_ASSERT_TRUE(co_await client->send(test::register_worker("w1")));
      co_await t.calls_reach(1);
      co_await test::yield_a_while();
    }(*this, client));
    // The coroutine has finished, but the connection's task is still suspended in the loop and so
    // still counts as active.
    EXPECT_EQ(Counts::now().active, before.active + 1);
    EXPECT_EQ(Counts::now().started, before.started + 1);
    // The loop is not run again after this, so the server gets no turn to notice the close. The
    // counts can be settled only by the destruction of the suspended task at the end of this
    // block.
    client.reset();
  }
  const Counts after = Counts::now();
  EXPECT_EQ(after.active, before.active);
  EXPECT_EQ(after.ended, before.ended + 1);
  // A task that is dropped settles its counts but makes no report: the handler is not told of a
  // disconnect during shutdown.
  EXPECT_EQ(recorder->disconnects("w1"), 0u);
}

TEST(ServerTcp, AnAddressInUseFailsTheBind) {
  run_bounded([]() -> Async<void> {
    auto transport = std::make_shared<TcpTransport>();
    MessageBatchHandler ignore = [](const core::SharedText&, std::vector<Message>, ConnectionManager&) {};
    // Port 0 lets the system choose a free port. address() gives the port actually taken, which
    // the second bind then asks for while the first server still holds it.
    auto first = co_await ConnectionManager::bind(transport, std::string("127.0.0.1:0"), ignore);
    CO_ASSERT_TRUE(first);
    auto again = co_await ConnectionManager::bind(transport, (*first)->address().str(), ignore);
    CO_ASSERT_TRUE(!again);
    EXPECT_EQ(again.error().kind(), CommError::Kind::Io);
  }());
}

// Keeps the process at its descriptor limit while it lives: the soft limit
// is lowered a little above what is open and the rest is filled.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // open returns the lowest free descriptor number, so the probe tells where the free range
    // begins.
    int probe = ::open("/dev/null", O_RDONLY);
    ::close(probe);
    rlimit lowered = saved_;
    // With a probe of 9 the limit becomes 25, which allows the numbers 9 to 24 and keeps the
    // filling loop down to a few files. Only the soft limit is lowered; the hard one stays, so the
    // process may raise it again later.
    lowered.rlim_cur = static_cast<rlim_t>(probe + 16);
    setrlimit(RLIMIT_NOFILE, &lowered);
    // Fills the gaps until open fails, which is the state the test needs: the next accept finds no
    // descriptor.
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  // Gives back the descriptors and the old limit, so that code after the scope can open files
  // again.
  ~DescriptorsExhausted() {
    for (int fd : fds_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // A copy would close the same descriptor numbers a second time, by when they might belong to
  // something else.
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

// Builds the bytes of one message for a raw socket: one byte of frame type, four bytes of body
// length with the highest byte first, then the body. A body of 300 bytes has the length bytes 00
// 00 01 2C.
std::string framed(const Message& m) {
  auto frame = comm::framing::encode_frame(m);
  std::string out(5, '\0');
  out[0] = static_cast<char>(frame->type);
  comm::framing::store_u32be(reinterpret_cast<std::uint8_t*>(out.data() + 1), static_cast<std::uint32_t>(frame->body.size()));
  out.append(frame->body.begin(), frame->body.end());
  return out;
}

// A connection arriving while the process has no descriptor left waits in
// the backlog; the server pauses instead of stopping, and takes it once
// descriptors are free again.
TEST(ServerTcp, RunningOutOfDescriptorsPausesAccepting) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens descriptors of its own while it checks.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  test::LogRecorder logs{std::string(kServerTarget)};
  auto recorder = std::make_shared<Recorder>();
  run_bounded([](test::LogRecorder& logs, std::shared_ptr<Recorder> r) -> Async<void> {
    auto transport = std::make_shared<TcpTransport>();
    MessageBatchHandler handler = [r](const core::SharedText& peer, std::vector<Message> chunk,
                                      ConnectionManager&) { r->calls.push_back({peer.str(), std::move(chunk)}); };
    AcceptSettings settings;
    // Short pauses let the loop fail, wait and try again within milliseconds, so the test sees a
    // second failure quickly.
    settings.first_backoff = std::chrono::milliseconds(1);
    settings.max_backoff = std::chrono::milliseconds(5);
    auto server = co_await ConnectionManager::bind(transport, std::string("127.0.0.1:0"), handler, settings);
    CO_ASSERT_TRUE(server);
    const std::string address = (*server)->address().str();
    const auto colon = address.rfind(':');
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address.substr(0, colon)),
                                           static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
    asio::ip::tcp::socket raw(co_await asio::this_coro::executor);
    raw.open(asio::ip::tcp::v4());  // the client's descriptor, taken while there are some
    const std::string registration = framed(test::register_client("c1"));
    {
      DescriptorsExhausted exhausted;
      // The kernel completes the handshake for a listening socket by itself, so connecting and
      // writing succeed although the server cannot accept. The registration waits in the socket's
      // buffer.
      co_await raw.async_connect(endpoint, asio::use_awaitable);
      co_await asio::async_write(raw, asio::buffer(registration), asio::use_awaitable);
      // One failure would also fit a loop that stopped. Two show that it paused and tried again.
      co_await wait_until([&] {
        return logs.count(LogLevel::Warn, "Accepting a connection failed: Io(\"Too many open files\")") >= 2;
      });
      EXPECT_TRUE(r->calls.empty());
    }
    // The block above has released the descriptors, and the waiting connection is now taken with
    // the registration it sent earlier.
    co_await wait_until([&] { return r->calls.size() == 1; });
    EXPECT_EQ(r->calls[0].peer, "c1");
    EXPECT_EQ(logs.count(LogLevel::Debug, "Listener closed"), 0u);
  }(logs, recorder));
}

// A peer that connects and then says nothing, or stops inside its first
// frame, is closed once the first-message limit has passed; one that
// registers in time is served, and stays however quiet it is afterwards.
TEST(ServerRawSocket, SilentPeersAreClosedAfterTheFirstMessageLimit) {
  test::LogRecorder logs{std::string(kServerTarget)};
  auto recorder = std::make_shared<Recorder>();
  run_bounded([](test::LogRecorder& logs, std::shared_ptr<Recorder> r) -> Async<void> {
    auto transport = std::make_shared<TcpTransport>();
    MessageBatchHandler handler = [r](const core::SharedText& peer, std::vector<Message> chunk,
                                      ConnectionManager&) { r->calls.push_back({peer.str(), std::move(chunk)}); };
    AcceptSettings settings;
    settings.first_message_timeout = std::chrono::milliseconds(200);
    settings.refusal_log_interval = std::chrono::nanoseconds(0);  // a line per connection
    auto bound = co_await ConnectionManager::bind(transport, std::string("127.0.0.1:0"), handler, settings);
    CO_ASSERT_TRUE(bound);
    auto server = *bound;
    const std::string address = server->address().str();
    auto client = co_await transport->connect(address);
    CO_ASSERT_TRUE(client);
    CO_ASSERT_TRUE(co_await (*client)->send(test::register_client("c1")));

    const auto colon = address.rfind(':');
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address.substr(0, colon)),
                                           static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
    auto ex = co_await asio::this_coro::executor;
    // Two peers send nothing and the third sends three bytes, fewer than the five of a frame
    // header. The explicit length is needed because a plain C string would end at the first zero
    // byte.
    const std::vector<std::string> openings = {std::string(), std::string(), std::string("\x00\x00\x00", 3)};
    std::vector<asio::ip::tcp::socket> silent;
    for (const auto& bytes : openings) {
      silent.emplace_back(ex);
      co_await silent.back().async_connect(endpoint, asio::use_awaitable);
      if (!bytes.empty()) co_await asio::async_write(silent.back(), asio::buffer(bytes), asio::use_awaitable);
    }
    for (auto& raw : silent) {
      char byte = 0;
      // Returns once the server closes its end. as_tuple hands the error back as a value, where
      // use_awaitable alone would throw it, so that end of file can be checked as the expected
      // result.
      auto [ec, n] = co_await raw.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
    }
    EXPECT_EQ(logs.count(LogLevel::Info, "Closed connection from 127.0.0.1: no whole first message within 0.200s"),
              3u);

    // The silent peers connected after this client was opened and have already run out of time.
    // That its update is still served shows that the limit covers the first message and not later
    // quiet.
    CO_ASSERT_TRUE(co_await (*client)->send(test::update_graph("c1")));
    co_await wait_until([&] { return r->calls.size() == 2; });
    EXPECT_EQ(r->calls[1].peer, "c1");
  }(logs, recorder));
}

// Peers that never speak the protocol, or leave before a word, cost the
// server nothing: no entry, no count, and it goes on accepting.
TEST(ServerRawSocket, GarbageAndInstantClosesLeaveTheAcceptLoopRunning) {
  test::LogRecorder logs{std::string(kServerTarget)};
  auto recorder = std::make_shared<Recorder>();
  run_bounded([](test::LogRecorder& logs, std::shared_ptr<Recorder> r) -> Async<void> {
    const Counts before = Counts::now();
    auto transport = std::make_shared<TcpTransport>();
    MessageBatchHandler handler = [r](const core::SharedText& peer, std::vector<Message> chunk,
                                      ConnectionManager&) { r->calls.push_back({peer.str(), std::move(chunk)}); };
    AcceptSettings settings;
    settings.refusal_log_interval = std::chrono::nanoseconds(0);  // a line per connection
    auto bound = co_await ConnectionManager::bind(transport, std::string("127.0.0.1:0"), handler, settings);
    CO_ASSERT_TRUE(bound);
    auto server = *bound;
    const std::string address = server->address().str();
    const auto colon = address.rfind(':');
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address.substr(0, colon)),
                                           static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
    auto ex = co_await asio::this_coro::executor;
    // The second opening is a well-formed frame: type 0, length 5 and the five bytes of "hello",
    // ten in all, whose body does not decode. The third stops after four of the five header bytes.
    const std::vector<std::string> openings = {
        std::string(64, '\xff'),                     // no such frame type
        std::string("\x00\x00\x00\x00\x05hello", 10),  // a frame that is no message
        std::string("\x00\x00\x00\x01", 4),          // cut off in the header
        std::string(),                               // gone without a word
    };
    for (const auto& bytes : openings) {
      asio::ip::tcp::socket raw(ex);
      co_await raw.async_connect(endpoint, asio::use_awaitable);
      if (!bytes.empty()) co_await asio::async_write(raw, asio::buffer(bytes), asio::use_awaitable);
      raw.close();
    }
    // The first two are turned away, the other two left.
    co_await wait_until([&] {
      // Both counts must be reached, which accounts for all four peers before the checks below.
      // The level tells the cases apart: refused bytes are a warning, a peer that left is a debug
      // line.
      return logs.count(LogLevel::Warn, "Closed connection from 127.0.0.1: refused its first message: ") == 2 &&
             logs.count(LogLevel::Debug, "Closed connection from 127.0.0.1: gone before its first message: ") == 2;
    });
    EXPECT_TRUE(r->calls.empty());
    // A connection enters the active count only after an accepted first message, so none of the
    // four may have changed it.
    EXPECT_EQ(Counts::now().active, before.active);

    // An ordinary client after the bad ones proves that the accept loop is still running.
    auto client = co_await transport->connect(address);
    CO_ASSERT_TRUE(client);
    CO_ASSERT_TRUE(co_await (*client)->send(test::register_client("c1")));
    co_await wait_until([&] { return r->calls.size() == 1; });
    EXPECT_EQ(r->calls[0].peer, "c1");
    EXPECT_EQ(logs.count(LogLevel::Debug, "Listener closed"), 0u);
  }(logs, recorder));
}

}  // namespace
