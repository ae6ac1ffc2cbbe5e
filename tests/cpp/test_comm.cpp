// Connections through every transport, in-process, TCP, WebSocket (plain and
// with inner mutual TLS) and TLS, with one shared suite; then what only one
// of them has (addresses, refusal, raw sockets).

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async_test_support.hpp"
#include "comm/channel.hpp"
#include "comm/compression/containers.hpp"
#include "comm/data_frame.hpp"
#include "comm/framing/frames.hpp"
#include "comm/latency.hpp"
#include "comm/tcp.hpp"
#include "comm/ws/transport.hpp"
#include "runtime/event_loop.hpp"
#include "sample_messages.hpp"
#include "tls_material.hpp"

using namespace zelkor;
using namespace zelkor::comm;
using runtime::Async;
using test::run_bounded;
namespace asio = boost::asio;

namespace {

// A data frame carries the time its writing began, not the message's own.
bool same_message(Message got, const Message& sent) {
  // Copying the sent time into `got` leaves the other fields to an exact comparison. If `sent`
  // holds another alternative than `got`, std::get throws std::bad_variant_access instead of
  // returning false.
  if (auto* w = std::get_if<core::ToWorker>(&got)) {
    if (auto* d = std::get_if<core::to_worker::ReceiveData>(&w->msg)) {
      d->write_start_ns = std::get<core::to_worker::ReceiveData>(std::get<core::ToWorker>(sent).msg).write_start_ns;
    }
  }
  return got == sent;
}

// Both ends of one connection and the listener behind it. Members are destroyed in reverse order,
// so the listener outlives the two ends. An end that failed to connect stays null, which is why
// the tests check both before use.
struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Comm> client;
  std::unique_ptr<Comm> server;
};

// Listens, dials and accepts on the same loop, and returns once both ends are settled. The
// transport is held by reference and must outlive the call.
Async<Pair> connect_pair(Transport& transport) {
  Pair p;
  auto listener = co_await transport.listen(transport.new_address());
  EXPECT_TRUE(listener);
  p.listener = std::move(*listener);
  // Accepting runs beside dialling: a handshake needs both ends at once.
  std::optional<CommResult<std::unique_ptr<Comm>>> server;
  // The lambda captures nothing and takes its references as parameters: captures live in the
  // closure, which is gone once this statement ends, while parameters live in the coroutine's
  // frame. The wait loop below keeps `server` alive until the task has filled it.
  runtime::spawn(co_await asio::this_coro::executor,
                 [](Listener& l, std::optional<CommResult<std::unique_ptr<Comm>>>& out) -> Async<void> {
                   out.emplace(co_await l.accept());
                 }(*p.listener, server));
  // Dials the address the listener reports, not the one asked for. For TCP the request says port
  // 0, and the real port is known only after binding.
  auto client = co_await transport.connect(std::string(p.listener->address()));
  EXPECT_TRUE(client) << client.error().to_text();
  if (client) p.client = std::move(*client);
  while (!server) co_await runtime::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(*server);
  if (*server) p.server = std::move(**server);
  co_return p;
}

// Receives on `comm` in a task of its own; `out` is set when it ends.
void spawn_recv(runtime::Executor ex, Comm& comm, std::optional<CommResult<Message>>& out) {
  // `c` and `out` are references, so both must outlive the task. Until the receive ends with a
  // message or an error, `out` stays empty, and tests read that as still waiting.
  runtime::spawn(ex, [](Comm& c, std::optional<CommResult<Message>>& out) -> Async<void> {
    out.emplace(co_await c.recv());
  }(comm, out));
}

// Polls with short sleeps, which hand the loop to the receiving task between checks. There is no
// time limit in here.
Async<void> wait_until_set(const std::optional<CommResult<Message>>& out) {
  while (!out) co_await runtime::sleep_for(std::chrono::milliseconds(1));
}

// One row of the shared suite. `name` ends up in the test's name, so it must be unique and made of
// letters, digits and underscores. `make` is a function, so that a test gets a transport of its
// own instead of sharing one.
struct TransportCase {
  std::string name;
  std::function<std::shared_ptr<Transport>()> make;
  // What a receiver sees once the peer end is gone and nothing is left.
  CommError::Kind after_peer_gone;
};

class Connections : public ::testing::TestWithParam<TransportCase> {
 protected:
  // googletest builds a new fixture object for each test, so this initializer makes a new
  // transport each time.
  std::shared_ptr<Transport> transport = GetParam().make();
};

// The in-process transport reports a vanished peer as ChannelClosed; the four that run over
// sockets report Io. Tests take the expected kind from here instead of telling the transports
// apart.
INSTANTIATE_TEST_SUITE_P(
    Transports, Connections,
    ::testing::Values(TransportCase{"inproc", [] { return std::make_unique<ChannelTransport>(); },
                                    CommError::Kind::ChannelClosed},
                      TransportCase{"tcp", [] { return std::make_unique<TcpTransport>(); },
                                    CommError::Kind::Io},
                      TransportCase{"ws", [] { return std::make_unique<ws::WsTransport>("/zelkor"); },
                                    CommError::Kind::Io},
                      TransportCase{"tls", [] { return test::mutual_tls_transport(); }, CommError::Kind::Io},
                      TransportCase{"ws_mtls", [] { return test::ws_mutual_tls_transport(); },
                                    CommError::Kind::Io}),
    [](const auto& info) { return info.param.name; });

TEST_P(Connections, EveryMessageFamilyCrossesBothWays) {
  run_bounded([](Transport& t) -> Async<void> {
    auto p = co_await connect_pair(t);
    // The CO_ forms are needed because googletest's ASSERT macros use a plain return, which a
    // coroutine may not contain.
    CO_ASSERT_TRUE(p.client && p.server);
    for (const auto& m : test::one_of_each_family()) {
      // One message is under way at a time, so a mismatch points at the family that caused it and
      // not at ordering.
      CO_ASSERT_TRUE(co_await p.client->send(m));
      auto got = co_await p.server->recv();
      CO_ASSERT_TRUE(got);
      EXPECT_TRUE(same_message(*got, m));
      CO_ASSERT_TRUE(co_await p.server->send(m));
      auto back = co_await p.client->recv();
      CO_ASSERT_TRUE(back);
      EXPECT_TRUE(same_message(*back, m));
    }
  }(*transport));
}

TEST_P(Connections, BatchesArriveInOrderAroundTheCompressionThreshold) {
  run_bounded([](Transport& t) -> Async<void> {
    auto p = co_await connect_pair(t);
    CO_ASSERT_TRUE(p.client && p.server);
    // 4095 and 4096 encoded bytes sit on either side of the compression threshold: over TCP the
    // first goes out plain and the second compressed. Small messages around them show that mixing
    // the two kinds keeps the order.
    std::vector<Message> sent = {test::message_of_encoded_size(4095),
                                 test::message_of_encoded_size(4096), test::to_client_sample("small"),
                                 test::message_of_encoded_size(300000),
                                 test::receive_data_sample({{1, 2}, {}})};
    for (int i = 0; i < 20; ++i) sent.push_back(test::to_client_sample("k" + std::to_string(i)));
    CO_ASSERT_TRUE(co_await p.client->send_batch(sent));
    // An empty batch succeeds on an open connection and adds no message; the comparison of all 25
    // messages below would show a stray one.
    CO_ASSERT_TRUE(co_await p.client->send_batch(std::vector<Message>()));
    std::vector<Message> got;
    // A receive may return fewer messages than its limit, so the count is gathered over several
    // calls. With a limit of 7, the 25 messages need at least four.
    while (got.size() < sent.size()) {
      auto batch = co_await p.server->recv_batch(7);
      CO_ASSERT_TRUE(batch);
      EXPECT_GE(batch->size(), 1u);
      EXPECT_LE(batch->size(), 7u);
      for (auto& m : *batch) got.push_back(std::move(m));
    }
    CO_ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << i;
    // max 0 still returns exactly one message.
    std::vector<Message> two{test::to_client_sample("a"), test::to_client_sample("b")};
    CO_ASSERT_TRUE(co_await p.client->send_batch(std::move(two)));
    auto one = co_await p.server->recv_batch(0);
    CO_ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1u);
  }(*transport));
}

// Batches of one call arrive as if each had been sent on its own: every
// message, in order, and the next send follows them.
TEST_P(Connections, BatchesSentTogetherArriveInOrder) {
  run_bounded([](Transport& t) -> Async<void> {
    auto p = co_await connect_pair(t);
    CO_ASSERT_TRUE(p.client && p.server);
    std::vector<std::vector<Message>> batches(4);
    batches[0] = {test::to_client_sample("released")};
    batches[1] = {test::message_of_encoded_size(300000), test::to_client_sample("graph")};
    // Values large enough to be framed from blocks of their own, one that
    // compresses and one that does not, between small messages.
    batches[2] = {test::data_for_clients_sample({test::noise(3 << 20), core::Bytes(2 << 20, 7)}),
                  test::to_client_sample("between"), test::data_for_clients_sample({test::noise(1 << 20, 2)})};
    batches[3] = {test::receive_data_sample({{1, 2}}), test::to_client_sample("desired")};
    // The batches are flattened into the expected order before they are moved away: 1 + 2 + 3 + 2
    // messages and then "after", nine in all.
    std::vector<Message> sent;
    for (const auto& batch : batches) sent.insert(sent.end(), batch.begin(), batch.end());
    sent.push_back(test::to_client_sample("after"));
    // Sent while the peer receives: the values are more than a socket's
    // buffers hold.
    std::optional<bool> sent_ok;
    // `batches` and `after` are taken by value, so the task owns them for as long as it runs; the
    // connection and `out` are references into this frame, which waits for `sent_ok` before it
    // ends.
    runtime::spawn(co_await asio::this_coro::executor,
                   [](Comm& c, std::vector<std::vector<Message>> batches, Message after,
                      std::optional<bool>& out) -> Async<void> {
                     const bool together = static_cast<bool>(co_await c.send_batches(std::move(batches)));
                     // The single send is tried only if the batches went through. `out` is set
                     // either way, so the wait for `sent_ok` below ends after a failure too.
                     out = together && static_cast<bool>(co_await c.send(std::move(after)));
                   }(*p.client, std::move(batches), sent.back(), sent_ok));
    std::vector<Message> got;
    while (got.size() < sent.size()) {
      auto batch = co_await p.server->recv_batch(100);
      CO_ASSERT_TRUE(batch);
      for (auto& m : *batch) got.push_back(std::move(m));
    }
    while (!sent_ok) co_await runtime::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(*sent_ok);
    CO_ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << i;
  }(*transport));
}

TEST_P(Connections, MessagesSentBeforeADropAreDeliveredThenTheEnd) {
  const auto expected_end = GetParam().after_peer_gone;
  run_bounded([](Transport& t, CommError::Kind expected_end) -> Async<void> {
    auto p = co_await connect_pair(t);
    CO_ASSERT_TRUE(p.client && p.server);
    CO_ASSERT_TRUE(co_await p.client->send(test::to_client_sample("a")));
    std::vector<Message> bc{test::to_client_sample("b"), test::to_client_sample("c")};
    CO_ASSERT_TRUE(co_await p.client->send_batch(std::move(bc)));
    // The client is destroyed before the server has read anything, so all three messages must
    // survive on the way or in the receiver's queue.
    p.client.reset();
    const std::vector<std::string> keys{"a", "b", "c"};
    for (const auto& key : keys) {
      auto got = co_await p.server->recv();
      CO_ASSERT_TRUE(got);
      EXPECT_TRUE(*got == test::to_client_sample(key));
    }
    // The end shows only after "c"; reporting it earlier would lose messages that were sent
    // successfully.
    auto end = co_await p.server->recv();
    CO_ASSERT_TRUE(!end);
    EXPECT_EQ(end.error().kind(), expected_end) << end.error().to_text();
  }(*transport, expected_end));
}

TEST_P(Connections, DroppingThePeerWakesABlockedReader) {
  const auto expected_end = GetParam().after_peer_gone;
  run_bounded([](Transport& t, CommError::Kind expected_end) -> Async<void> {
    auto p = co_await connect_pair(t);
    CO_ASSERT_TRUE(p.client && p.server);
    std::optional<CommResult<Message>> result;
    spawn_recv(co_await asio::this_coro::executor, *p.server, result);
    // Gives the receive time to start and block. The check that `result` is still empty then makes
    // sure it is the drop that wakes it, not a receive that begins after the drop.
    co_await test::yield_a_while();
    EXPECT_FALSE(result);
    p.client.reset();
    co_await wait_until_set(result);
    CO_ASSERT_TRUE(!*result);
    EXPECT_EQ(result->error().kind(), expected_end);
  }(*transport, expected_end));
}

TEST_P(Connections, SendAndReceiveRunAtTheSameTime) {
  run_bounded([](Transport& t) -> Async<void> {
    auto p = co_await connect_pair(t);
    CO_ASSERT_TRUE(p.client && p.server);
    // A receive waits on the server while the server sends.
    std::optional<CommResult<Message>> received;
    spawn_recv(co_await asio::this_coro::executor, *p.server, received);
    co_await test::yield_a_while();
    // The receive above is still pending on this same end. If it held something that sending
    // needs, this send would not finish, and the client would have nothing to answer.
    CO_ASSERT_TRUE(co_await p.server->send(test::to_client_sample("from-server")));
    auto at_client = co_await p.client->recv();
    CO_ASSERT_TRUE(at_client);
    EXPECT_TRUE(*at_client == test::to_client_sample("from-server"));
    CO_ASSERT_TRUE(co_await p.client->send(test::to_client_sample("from-client")));
    co_await wait_until_set(received);
    CO_ASSERT_TRUE(*received);
    EXPECT_TRUE(**received == test::to_client_sample("from-client"));
  }(*transport));
}

TEST_P(Connections, CloseEndsWaitingAndLaterOperationsAndThePeerSeesTheEnd) {
  const auto expected_end = GetParam().after_peer_gone;
  run_bounded([](Transport& t, CommError::Kind expected_end) -> Async<void> {
    auto p = co_await connect_pair(t);
    CO_ASSERT_TRUE(p.client && p.server);
    CO_ASSERT_TRUE(co_await p.client->send(test::to_client_sample("before")));
    // One receive waits for a message, another for its turn.
    std::optional<CommResult<Message>> first;
    std::optional<CommResult<Message>> second;
    auto ex = co_await asio::this_coro::executor;
    // Takes "before" off the connection first, so that the two receives spawned next have nothing
    // to return and must wait.
    auto got = co_await p.server->recv();
    CO_ASSERT_TRUE(got);
    spawn_recv(ex, *p.server, first);
    spawn_recv(ex, *p.server, second);
    // Lets both receives reach their waiting places, so that close() has to wake the one that is
    // reading and the one queued behind it.
    co_await test::yield_a_while();
    EXPECT_FALSE(first || second);
    p.server->close();
    p.server->close();  // a second close changes nothing
    co_await wait_until_set(first);
    co_await wait_until_set(second);
    EXPECT_TRUE(first->error().is_closed());
    EXPECT_TRUE(second->error().is_closed());
    EXPECT_TRUE((co_await p.server->recv()).error().is_closed());
    EXPECT_TRUE((co_await p.server->recv_batch(3)).error().is_closed());
    EXPECT_TRUE((co_await p.server->recv_raw()).error().is_closed());
    EXPECT_TRUE((co_await p.server->send(test::to_client_sample())).error().is_closed());
    // An empty batch succeeds on an open connection, so this shows that the closed state is
    // checked even when there is nothing to send.
    EXPECT_TRUE((co_await p.server->send_batch(std::vector<Message>())).error().is_closed());
    // With no keys and no containers the two counts agree, so the refusal comes from the closed
    // state and not from a count mismatch.
    const std::vector<OutgoingKey> no_keys;
    EXPECT_TRUE((co_await p.server->send_precompressed("w", no_keys, "v", 0, PreCompressedReceiveData{}))
                    .error()
                    .is_closed());
    // The peer's receive ends; its sends fail, over a stream once the reset
    // has come back.
    auto at_peer = co_await p.client->recv();
    CO_ASSERT_TRUE(!at_peer);
    EXPECT_EQ(at_peer.error().kind(), expected_end) << at_peer.error().to_text();
    // Over a stream the first sends may still succeed, since they just fill local buffers. The
    // loop repeats until one fails, with a pause that lets the loop handle the reset.
    for (;;) {
      auto sent = co_await p.client->send(test::to_client_sample());
      if (!sent) break;
      co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
  }(*transport, expected_end));
}

TEST_P(Connections, CloseDropsWhatIsQueuedButNotYetReceived) {
  run_bounded([](Transport& t) -> Async<void> {
    auto p = co_await connect_pair(t);
    CO_ASSERT_TRUE(p.client && p.server);
    std::vector<Message> two{test::to_client_sample("a"), test::to_client_sample("b")};
    CO_ASSERT_TRUE(co_await p.client->send_batch(std::move(two)));
    // "b" is queued (or buffered) once "a" has arrived beside it.
    CO_ASSERT_TRUE(co_await p.server->recv());
    // Closing one's own end discards "b", unlike the peer going away, after which queued messages
    // are still delivered.
    p.server->close();
    EXPECT_TRUE((co_await p.server->recv()).error().is_closed());
  }(*transport));
}

TEST_P(Connections, CloseFromAThreadWithoutALoop) {
  const auto expected_end = GetParam().after_peer_gone;
  run_bounded([](Transport& t, CommError::Kind expected_end) -> Async<void> {
    auto p = co_await connect_pair(t);
    CO_ASSERT_TRUE(p.client && p.server);
    std::optional<CommResult<Message>> waiting;
    spawn_recv(co_await asio::this_coro::executor, *p.server, waiting);
    co_await test::yield_a_while();
    // The join blocks the thread this coroutine runs on until close() returns, so close() must not
    // wait for work that this loop would have to do. The pending receive is woken afterwards, once
    // the loop runs again.
    std::thread([&] { p.server->close(); }).join();
    co_await wait_until_set(waiting);
    EXPECT_TRUE(waiting->error().is_closed());
    EXPECT_TRUE((co_await p.server->recv()).error().is_closed());
    auto at_peer = co_await p.client->recv();
    CO_ASSERT_TRUE(!at_peer);
    EXPECT_EQ(at_peer.error().kind(), expected_end);
  }(*transport, expected_end));
}

TEST_P(Connections, PrecompressedTransferArrivesDecoded) {
  run_bounded([](Transport& t) -> Async<void> {
    auto p = co_await connect_pair(t);
    CO_ASSERT_TRUE(p.client && p.server);
    // `containers` runs parallel to `keys`: one list per key, with one container per buffer. Key
    // "a" has a single buffer of 5 bytes, and "b" has an empty list, which must still be present
    // for the counts to match.
    std::vector<OutgoingKey> keys(2);
    keys[0].key = core::TaskKey("a");
    keys[0].value.header = {7};
    keys[0].nbytes = 5;
    keys[1].key = core::TaskKey("b");  // no buffers at all
    PreCompressedReceiveData pre;
    pre.containers = {{compression::raw(std::vector<std::uint8_t>{1, 2, 3, 4, 5})}, {}};
    // The "w1" and the 5 after the keys come back below as from_worker and send_start_ns.
    auto times = co_await p.client->send_precompressed("w2", keys, "w1", 5, pre);
    CO_ASSERT_TRUE(times);
    EXPECT_LE(times->write_start_ns, times->write_end_ns);
    auto got = co_await p.server->recv();
    CO_ASSERT_TRUE(got);
    auto& data = std::get<core::to_worker::ReceiveData>(std::get<core::ToWorker>(*got).msg);
    CO_ASSERT_EQ(data.keys.size(), 2u);
    EXPECT_EQ(data.keys[0].value.buffers, (std::vector<core::Bytes>{{1, 2, 3, 4, 5}}));
    EXPECT_EQ(data.keys[0].value.header, (core::Bytes{7}));
    EXPECT_TRUE(data.keys[1].value.buffers.empty());
    EXPECT_EQ(data.from_worker, "w1");
    EXPECT_EQ(data.send_start_ns, 5u);
    // The 5 bytes of the one buffer are taken off by hand, as no worker consumes this message, so
    // the shared count does not carry over into later tests.
    inbound_in_flight_bytes -= 5;  // the worker would take these up

    // A key without its container list is refused before anything is sent.
    pre.containers.pop_back();
    auto refused = co_await p.client->send_precompressed("w2", keys, "w1", 5, pre);
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error(),
              CommError::serialization("precompressed key count mismatch: keys=2 compressed=1"));
  }(*transport));
}

// In-process specifics.

TEST(ChannelTransport, AddressesCountUpAndUnknownAddressesFail) {
  // Numbering belongs to the transport object, so a new one begins at 0 whatever other tests have
  // handed out.
  ChannelTransport t;
  EXPECT_EQ(t.new_address(), "inproc://0");
  EXPECT_EQ(t.new_address(), "inproc://1");
  EXPECT_EQ(t.new_address(), "inproc://2");
  run_bounded([](ChannelTransport& t) -> Async<void> {
    // An address nobody has listened on gives an Io error, while that of a dropped listener gives
    // ChannelClosed, as the next test shows.
    auto c = co_await t.connect("inproc://7");
    CO_ASSERT_TRUE(!c);
    EXPECT_EQ(c.error(), CommError::io("no listener at inproc://7"));
  }(t));
}

TEST(ChannelTransport, ASecondListenTakesOverAfterTheFirstDrains) {
  run_bounded([]() -> Async<void> {
    ChannelTransport t;
    auto first = co_await t.listen("inproc://0");
    // Connecting in-process finishes without an accept, so this connection waits in the first
    // listener's queue. The second listen does not take it over: the first listener still hands it
    // out and only then reports closed, while `later` goes to the second.
    auto queued = co_await t.connect("inproc://0");
    auto second = co_await t.listen("inproc://0");
    auto later = co_await t.connect("inproc://0");
    CO_ASSERT_TRUE(first && second && queued && later);
    EXPECT_TRUE(co_await (*first)->accept());
    auto ended = co_await (*first)->accept();
    CO_ASSERT_TRUE(!ended);
    EXPECT_TRUE(ended.error().is_closed());
    EXPECT_TRUE(co_await (*second)->accept());
    // A dropped listener's address refuses with ChannelClosed.
    second->reset();
    auto refused = co_await t.connect("inproc://0");
    CO_ASSERT_TRUE(!refused);
    EXPECT_TRUE(refused.error().is_closed());
  }());
}

// A batch sent from another thread reaches a receiver already waiting in one
// piece, as one frame would: the client relies on the order within a batch.
TEST(ChannelTransport, BatchSentFromAnotherThreadArrivesWhole) {
  run_bounded([]() -> Async<void> {
    ChannelTransport t;
    auto p = co_await connect_pair(t);
    CO_ASSERT_TRUE(p.client && p.server);
    // These are constexpr so that the lambda without captures can read them inside the sender's
    // coroutine.
    constexpr std::size_t kBatches = 300;
    constexpr std::size_t kBatchSize = 3;
    std::thread sender([&] {
      // The sender gets a loop of its own, so its sends truly run beside the receiver on another
      // thread.
      runtime::EventLoop loop;
      loop.block_on([](Comm& c) -> Async<void> {
        for (std::size_t b = 0; b < kBatches; ++b) {
          std::vector<Message> batch;
          for (std::size_t i = 0; i < kBatchSize; ++i) batch.push_back(test::to_client_sample("m"));
          EXPECT_TRUE(co_await c.send_batch(std::move(batch)));
        }
      }(*p.client));
    });
    std::size_t received = 0;
    std::size_t split = 0;
    while (received < kBatches * kBatchSize) {
      // The limit equals the total of 900 messages, so it never cuts a batch. Several batches may
      // come in one receive, but a size that is not a multiple of 3 means that one was seen in
      // part.
      auto got = co_await p.server->recv_batch(kBatches * kBatchSize);
      // Leaves the loop instead of the test: the thread must still be joined, since destroying a
      // joinable std::thread ends the program.
      if (!got) break;
      if (got->size() % kBatchSize != 0) ++split;
      received += got->size();
    }
    // The thread uses `p.client` and must have finished before `p` is destroyed.
    sender.join();
    EXPECT_EQ(received, kBatches * kBatchSize);
    EXPECT_EQ(split, 0u);
  }());
}

// Batches sent together to a closed in-process peer fail as one, and none
// of their messages is queued.
TEST(ChannelTransport, BatchesSentTogetherToAClosedPeerFail) {
  run_bounded([]() -> Async<void> {
    ChannelTransport t;
    auto p = co_await connect_pair(t);
    CO_ASSERT_TRUE(p.client && p.server);
    // Closed before anything is sent, so the call has to notice the state of its peer and return
    // one error for both batches.
    p.server->close();
    std::vector<std::vector<Message>> batches{{test::to_client_sample("a")}, {test::to_client_sample("b")}};
    auto r = co_await p.client->send_batches(std::move(batches));
    CO_ASSERT_TRUE(!r);
    EXPECT_TRUE(r.error().is_closed());
  }());
}

// TCP specifics.

TEST(TcpTransport, ListenAddressesAndFailures) {
  run_bounded([]() -> Async<void> {
    TcpTransport t;
    EXPECT_EQ(t.new_address(), "127.0.0.1:0");
    // Port 0 lets the system choose a free port; the listener must then report the chosen one, as
    // the checks below require.
    auto l = co_await t.listen("127.0.0.1:0");
    CO_ASSERT_TRUE(l);
    std::string addr((*l)->address());
    EXPECT_TRUE(addr.starts_with("127.0.0.1:"));
    EXPECT_NE(addr, "127.0.0.1:0");

    auto v6 = co_await t.listen("[::1]:0");
    // A machine without IPv6 fails to listen here, and that is accepted. Where it works, the
    // reported address must keep its brackets.
    if (v6) {
      EXPECT_TRUE(std::string((*v6)->address()).starts_with("[::1]:"));
    }

    auto clash = co_await t.listen(addr);
    // Address reuse still refuses a port with a live listener.
    CO_ASSERT_TRUE(!clash);
    EXPECT_EQ(clash.error().kind(), CommError::Kind::Io);

    auto no_port = co_await t.listen("127.0.0.1");
    CO_ASSERT_TRUE(!no_port);
    EXPECT_EQ(no_port.error().kind(), CommError::Kind::Io);

    // Connection refused: a port that was just free.
    std::string freed((*l)->address());
    l->reset();
    auto refused = co_await t.connect(freed);
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().kind(), CommError::Kind::Io);
  }());
}

// A raw socket talking to a StreamComm: malformed input ends only that
// connection, and its later receives report the same error.
class RawPeer : public ::testing::Test {
 protected:
  // The listener is kept along with the two ends, so it stays open for as long as the test uses
  // the connection.
  struct Setup {
    std::unique_ptr<Listener> listener;
    asio::ip::tcp::socket raw;
    std::unique_ptr<Comm> comm;
  };
  // Connects first and accepts afterwards, without a second task as in connect_pair: the system
  // completes a plain TCP connection while it is still in the listener's backlog. The transport is
  // a local and is gone when the caller gets the result.
  static Async<Setup> open(const StreamCommSettings& settings = {}) {
    TcpTransport t(settings);
    auto l = co_await t.listen("127.0.0.1:0");
    asio::ip::tcp::socket raw(co_await asio::this_coro::executor);
    auto addr = std::string((*l)->address());
    auto port = static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    co_await raw.async_connect(endpoint, asio::use_awaitable);
    auto comm = co_await (*l)->accept();
    co_return Setup{std::move(*l), std::move(raw), std::move(*comm)};
  }
  // `bytes` is taken by value because asio::buffer does not own the data; the copy in this frame
  // lasts until the write is done.
  static Async<void> write(asio::ip::tcp::socket& s, std::vector<std::uint8_t> bytes) {
    co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
  }
  // Builds a frame by hand: one type byte, the body length as four bytes with the highest first,
  // then the body. Type 2 with a body of three bytes begins 2, 0, 0, 0, 3.
  static std::vector<std::uint8_t> frame(std::uint8_t type, const core::Bytes& body) {
    std::vector<std::uint8_t> out{type, 0, 0, 0, 0};
    framing::store_u32be(out.data() + 1, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
};

TEST_F(RawPeer, MalformedFramesEndOnlyTheirConnection) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    // Whether to end the sending direction after the bytes. Truncated input needs this, since on
    // an open stream the receiver would go on waiting for the rest.
    bool end_stream;
    CommError expected;
  };
  auto good = core::encode_message(test::to_client_sample());
  auto zstd_body = compression::compress_zstd(good);
  // "type 255" is a lone byte on an open stream, so the type must be refused before a length is
  // awaited. "oversized" is a header alone, so the length must be refused before the body is read;
  // the limit in its text, 1048576, is the 1 << 20 set below.
  std::vector<Case> cases = {
      {"unknown type", {4, 0, 0, 0, 1, 0}, false, CommError::serialization("unknown message type: 4")},
      {"type 255", {255}, false, CommError::serialization("unknown message type: 255")},
      {"truncated body", {0, 0, 0, 0, 10, 1, 2, 3}, true, CommError::io("early eof")},
      {"truncated length", {0, 0, 0}, true, CommError::io("early eof")},
      {"oversized", {0, 0xff, 0xff, 0xff, 0xff}, false,
       CommError::serialization("frame body of 4294967295 bytes exceeds the limit of 1048576 bytes")},
      // Empty expected text: a container error, checked by its prefix.
      {"bad container", frame(2, {1, 2, 3}), false, CommError::serialization("")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_bounded([](Case& c) -> Async<void> {
      const StreamCommSettings small{1 << 20};
      auto s = co_await open(small);
      auto other = co_await open(small);
      co_await write(s.raw, c.bytes);
      // Ends only the sending direction, so the receiver sees the end of the stream while the
      // socket itself stays open.
      if (c.end_stream) s.raw.shutdown(asio::socket_base::shutdown_send);
      auto r = co_await s.comm->recv();
      CO_ASSERT_TRUE(!r);
      if (c.expected.text().empty()) {
        EXPECT_EQ(r.error().kind(), c.expected.kind());
        EXPECT_TRUE(r.error().text().starts_with("LZ4 decompress: ")) << r.error().text();
      } else {
        EXPECT_EQ(r.error(), c.expected);
      }
      // Whatever follows is not read as a frame: the same error again.
      co_await write(other.raw, frame(0, core::encode_message(test::to_client_sample())));
      // Left out where the sending direction was shut down, as the write would fail and throw.
      if (!c.end_stream) co_await write(s.raw, frame(0, core::encode_message(test::to_client_sample())));
      // Asks through the batch call on purpose: the first error is kept by the connection and
      // returned whichever way the next receive is made.
      auto again = co_await s.comm->recv_batch(10);
      CO_ASSERT_TRUE(!again);
      EXPECT_EQ(again.error(), r.error());
      // Another connection is unaffected.
      EXPECT_TRUE(co_await other.comm->recv());
    }(c));
  }
}

TEST_F(RawPeer, FrameBodiesDecodeAsTheFormatSays) {
  run_bounded([]() -> Async<void> {
    auto s = co_await open();
    auto m = test::to_client_sample();
    auto body = core::encode_message(m);
    // Bytes after the encoded message are ignored.
    auto padded = body;
    // The frame length counts the extra byte, so the decoder is handed it and has to stop at the
    // end of the message.
    padded.push_back(0xee);
    co_await write(s.raw, frame(0, padded));
    // Any container kind is accepted in a compressed frame.
    co_await write(s.raw, frame(2, compression::compress_zstd(body)));
    co_await write(s.raw, frame(2, compression::raw(body)));
    for (int i = 0; i < 3; ++i) {
      auto got = co_await s.comm->recv();
      CO_ASSERT_TRUE(got);
      EXPECT_TRUE(*got == m) << i;
    }
    // An empty message body does not decode.
    const core::Bytes nothing;
    // The frame itself is well formed, with a length of 0, so the failure comes from decoding and
    // is a Serialization error, not Io.
    co_await write(s.raw, frame(0, nothing));
    auto empty = co_await s.comm->recv();
    CO_ASSERT_TRUE(!empty);
    EXPECT_EQ(empty.error().kind(), CommError::Kind::Serialization);
  }());
}

TEST_F(RawPeer, BatchKeepsDecodedMessagesAndReportsTheBadFrameNext) {
  run_bounded([]() -> Async<void> {
    auto s = co_await open();
    auto m = test::to_client_sample();
    auto bytes = frame(0, core::encode_message(m));
    auto second = frame(0, core::encode_message(test::query_response_sample()));
    bytes.insert(bytes.end(), second.begin(), second.end());
    // Two good frames and then one of unknown type, all in one write. If a single read picks up
    // all three, the good messages must be returned first and the error kept for the next call.
    const std::vector<std::uint8_t> bad{9, 0, 0, 0, 0};
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    co_await write(s.raw, bytes);
    std::vector<Message> got;
    // The three frames may arrive in separate reads; gather until the error.
    for (;;) {
      auto batch = co_await s.comm->recv_batch(10);
      if (!batch) {
        EXPECT_EQ(batch.error(), CommError::serialization("unknown message type: 9"));
        break;
      }
      for (auto& x : *batch) got.push_back(std::move(x));
    }
    CO_ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0] == m);
    EXPECT_TRUE(got[1] == test::query_response_sample());
  }());
}

TEST_F(RawPeer, AbandonedReceiveInTheMiddleOfAFrameBreaksTheConnection) {
  run_bounded([]() -> Async<void> {
    auto s = co_await open();
    auto bytes = frame(0, core::encode_message(test::to_client_sample()));
    // Half a frame, then the receive is abandoned.
    co_await write(s.raw, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 7));
    std::vector<Async<void>> loops;
    loops.push_back([](Comm& c) -> Async<void> {
      (void)co_await c.recv();
      ADD_FAILURE() << "receive should have been abandoned";
    }(*s.comm));
    loops.push_back(test::yield_a_while());
    // race() gives the index of the task that ended first. Index 1 is the yielding one, so the
    // receive was still waiting and was dropped.
    EXPECT_EQ(co_await runtime::race(std::move(loops)), 1u);
    // Sends the missing rest and then a whole good frame. Reading on would start in the middle of
    // a frame and take body bytes for a header, so the connection must report an error even though
    // the bytes are complete by now.
    co_await write(s.raw, std::vector<std::uint8_t>(bytes.begin() + 7, bytes.end()));
    co_await write(s.raw, bytes);
    auto r = co_await s.comm->recv();
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().kind(), CommError::Kind::Io);

    // Abandoned while waiting for a frame to begin: nothing is lost.
    auto t = co_await open();
    std::vector<Async<void>> idle;
    idle.push_back([](Comm& c) -> Async<void> { (void)co_await c.recv(); }(*t.comm));
    idle.push_back(test::yield_a_while());
    EXPECT_EQ(co_await runtime::race(std::move(idle)), 1u);
    // No byte had arrived when this receive was abandoned, so the next one starts at a frame
    // boundary and reads the message normally.
    co_await write(t.raw, bytes);
    EXPECT_TRUE(co_await t.comm->recv());
  }());
}

TEST_F(RawPeer, FramesOnTheWireAreTypedByEncodedLength) {
  run_bounded([]() -> Async<void> {
    auto s = co_await open();
    CO_ASSERT_TRUE(co_await s.comm->send(test::message_of_encoded_size(4095)));
    std::vector<std::uint8_t> head(5);
    // async_read returns only when the buffer is full, so reading the header and then exactly the
    // body leaves the socket at the start of the next frame.
    co_await asio::async_read(s.raw, asio::buffer(head), asio::use_awaitable);
    EXPECT_EQ(head[0], 0);
    // A plain frame has type 0, and its length is the encoded size itself.
    EXPECT_EQ(framing::load_u32be(head.data() + 1), 4095u);
    std::vector<std::uint8_t> body(4095);
    co_await asio::async_read(s.raw, asio::buffer(body), asio::use_awaitable);
    EXPECT_EQ(body, core::encode_message(test::message_of_encoded_size(4095)));

    CO_ASSERT_TRUE(co_await s.comm->send(test::message_of_encoded_size(4096)));
    co_await asio::async_read(s.raw, asio::buffer(head), asio::use_awaitable);
    EXPECT_EQ(head[0], 2);
    // For type 2 the length is that of the container and not the 4096 bytes of the message, so the
    // size to read has to come from the header.
    std::vector<std::uint8_t> container(framing::load_u32be(head.data() + 1));
    co_await asio::async_read(s.raw, asio::buffer(container), asio::use_awaitable);
    auto decoded = compression::decompress(container);
    CO_ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, core::encode_message(test::message_of_encoded_size(4096)));
  }());
}

// On the wire, batches sent together are the bytes of the same batches sent
// one after another.
TEST_F(RawPeer, BatchesSentTogetherAreTheBytesOfSeparateBatches) {
  run_bounded([]() -> Async<void> {
    auto s = co_await open();
    std::vector<std::vector<Message>> batches{
        {test::to_client_sample("r")},
        {test::message_of_encoded_size(5000), test::to_client_sample("g")},
        // Large enough to be probed always, so both framings choose alike.
        {test::data_for_clients_sample({test::noise(16 << 20)}), test::to_client_sample("d")},
        {test::data_for_clients_sample({core::Bytes(2 << 20, 7)})}};
    core::Bytes expected;
    // frame_batch appends to `expected`, so after the loop it holds the batches framed one by one,
    // in order. This must happen before they are moved into the sending task.
    for (const auto& batch : batches) CO_ASSERT_TRUE(framing::frame_batch(batch, expected));
    std::optional<bool> sent_ok;
    // Sending runs as a task of its own because the megabytes of frames exceed what the socket
    // buffers hold; awaiting it here, before the reads, could block for good.
    runtime::spawn(co_await asio::this_coro::executor,
                   [](Comm& c, std::vector<std::vector<Message>> batches, std::optional<bool>& out) -> Async<void> {
                     out = static_cast<bool>(co_await c.send_batches(std::move(batches)));
                   }(*s.comm, std::move(batches), sent_ok));
    // Exactly as many bytes are read as were expected. A shorter stream would leave the read
    // waiting, and bytes beyond this count are not looked at.
    std::vector<std::uint8_t> got(expected.size());
    co_await asio::async_read(s.raw, asio::buffer(got), asio::use_awaitable);
    while (!sent_ok) co_await runtime::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(*sent_ok);
    EXPECT_EQ(got, expected);
  }());
}

// Errors and settings.

TEST(CommError, DisplayAndDebugTexts) {
  EXPECT_EQ(CommError::channel_closed().to_text(), "channel closed");
  EXPECT_EQ(CommError::io("early eof").to_text(), "io error: early eof");
  EXPECT_EQ(CommError::serialization("bad").to_text(), "serialization error: bad");
  EXPECT_EQ(CommError::channel_closed().debug_text(), "ChannelClosed");
  // The debug form quotes and escapes its text: the quotes gain a backslash and the line break
  // becomes a backslash and an n. to_text() above adds just a prefix.
  EXPECT_EQ(CommError::io("a \"b\"\n").debug_text(), "Io(\"a \\\"b\\\"\\n\")");
}

TEST(Latency, ParseTable) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* text;
    // Empty when the text must be refused; otherwise the expected length in nanoseconds.
    std::optional<std::int64_t> ns;
  };
  // A number without a unit means milliseconds, so "20" is 20,000,000 ns and "1e3" is one second.
  // Spaces around the number are allowed and units are lower case. "0.0000000001" is above zero
  // and accepted, though it comes to 0.0001 ns and is cut to 0, while a plain "0" is refused.
  const Case cases[] = {
      {"  250ms ", 250'000'000}, {"1.5s", 1'500'000'000}, {"20", 20'000'000},
      {"2 s", 2'000'000'000},    {"1e3", 1'000'000'000},  {"0.0000000001", 0},
      {"0", std::nullopt},       {"-5", std::nullopt},     {"ms", std::nullopt},
      {"s", std::nullopt},       {"", std::nullopt},       {"abc", std::nullopt},
      {"5MS", std::nullopt},     {"inf", std::nullopt},    {"nan", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_latency_ms(c.text);
    if (c.ns) {
      // Stops at the first missing result, since count() below needs a value; the text in the
      // message tells which row failed.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->count(), *c.ns) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

}  // namespace
