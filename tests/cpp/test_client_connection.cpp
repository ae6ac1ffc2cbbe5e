// The client's connection thread against a scripted scheduler on the
// in-process transport: start-up outcomes and their texts, registration,
// routing of replies and results, the send task, how a lost connection is
// reported, close, drop and the telemetry slot.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "async_test_support.hpp"
#include "client/client.hpp"
#include "client/process_ids.hpp"
#include "client/reply_wait.hpp"
#include "client_messages.hpp"
#include "comm/channel.hpp"
#include "core/base/error.hpp"
#include "server_test_support.hpp"

using namespace zelkor;
using namespace zelkor::client;
using runtime::Async;
using test::run_bounded;
using test::wait_until;
using test::dump_query;
namespace tc = core::to_client;

namespace {

// The in-process transport, with faults to order: a connection attempt that
// never ends, a registration that cannot be sent, batches that cannot.
class ScriptedTransport final : public comm::Transport {
 public:
  // NeverConnects is acted on in connect, before any channel is opened; RegistrationFails and
  // BatchesFail are acted on by the comm that connect returns.
  enum class Fault { None, NeverConnects, RegistrationFails, BatchesFail };
  explicit ScriptedTransport(Fault fault = Fault::None) : fault_(fault) {}

  Async<comm::CommResult<std::unique_ptr<comm::Listener>>> listen(std::string address) override {
    // Listening goes straight to the channel transport, so the scheduler's end of a connection is
    // a plain comm and faults appear on the client's side alone.
    return channel_.listen(std::move(address));
  }
  Async<comm::CommResult<std::unique_ptr<comm::Comm>>> connect(std::string address) override;
  std::string new_address() override { return channel_.new_address(); }

 private:
  class FaultyComm;
  comm::ChannelTransport channel_;
  Fault fault_;
};

// Wraps the client's end of a connection. Receiving and closing pass through untouched, so a test
// that orders a send fault still sees ordinary behaviour in the other direction.
class ScriptedTransport::FaultyComm final : public comm::Comm {
 public:
  FaultyComm(std::unique_ptr<comm::Comm> inner, Fault fault) : inner_(std::move(inner)), fault_(fault) {}
  Async<comm::CommResult<void>> send(core::Message m) override {
    // The registration travels through send while queued messages go through send_batch, which is
    // why the two faults can be ordered separately: with BatchesFail the client still registers
    // and starts.
    if (fault_ == Fault::RegistrationFails) return failed(comm::CommError::channel_closed());
    return inner_->send(std::move(m));
  }
  Async<comm::CommResult<core::Message>> recv() override { return inner_->recv(); }
  Async<comm::CommResult<void>> send_batch(std::vector<core::Message> ms) override {
    if (fault_ == Fault::BatchesFail) return failed(comm::CommError::io("broken pipe"));
    return inner_->send_batch(std::move(ms));
  }
  Async<comm::CommResult<std::vector<core::Message>>> recv_batch(std::size_t max) override {
    return inner_->recv_batch(max);
  }
  void close() override { inner_->close(); }

 private:
  // A coroutine that takes the error by value, so the error lives in the coroutine's own frame
  // until the caller awaits the result.
  static Async<comm::CommResult<void>> failed(comm::CommError e) { co_return comm::comm_fail(std::move(e)); }
  std::unique_ptr<comm::Comm> inner_;
  Fault fault_;
};

Async<comm::CommResult<std::unique_ptr<comm::Comm>>> ScriptedTransport::connect(std::string address) {
  if (fault_ == Fault::NeverConnects) {
    // Far longer than the timeout a test sets, so the client's own limit ends the attempt first
    // and the error below is not the one reported.
    co_await runtime::sleep_for(std::chrono::hours(1));
    co_return comm::comm_fail(comm::CommError::io("too late"));
  }
  auto comm = co_await channel_.connect(std::move(address));
  // A failed connect is handed on unchanged, which keeps the channel's own text, such as "no
  // listener at", for the client's error message.
  if (!comm) co_return comm;
  co_return std::make_unique<FaultyComm>(std::move(*comm), fault_);
}

ClientConfig config_for(std::string address, std::shared_ptr<comm::Transport> transport, double timeout = 5.0) {
  ClientConfig config;
  config.client_number = next_client_number();
  config.scheduler_address = std::move(address);
  config.transport = std::move(transport);
  config.connect_timeout_seconds = timeout;
  return config;
}

// One client connected to a scripted scheduler: `server` is the scheduler's
// end of the connection, the registration already read from it.
struct Session {
  // Members are destroyed in reverse order: the scheduler's end first, then the client, then the
  // listener and this handle on the transport.
  std::shared_ptr<ScriptedTransport> transport;
  std::unique_ptr<comm::Listener> listener;
  std::unique_ptr<Client> client;
  std::unique_ptr<comm::Comm> server;
};

// Brings both ends up on one loop. The listener must exist before the client starts, because the
// client connects from its own thread; accept and the first recv then let the loop turn while that
// thread gets through its start.
Async<Session> open_session(ScriptedTransport::Fault fault = ScriptedTransport::Fault::None,
                            TelemetryForwarder forwarder = {}) {
  Session s;
  s.transport = std::make_shared<ScriptedTransport>(fault);
  auto listening = co_await s.transport->listen(s.transport->new_address());
  s.listener = std::move(*listening);
  auto config = config_for(std::string(s.listener->address()), s.transport);
  config.telemetry_forwarder = std::move(forwarder);
  auto started = Client::start(std::move(config));
  EXPECT_TRUE(started);
  s.client = std::move(*started);
  auto accepted = co_await s.listener->accept();
  s.server = std::move(*accepted);
  auto first = co_await s.server->recv();
  EXPECT_TRUE(first);
  // The registration has to be the very first message and must carry the id the client reports for
  // itself. Reading it here leaves the tests with only what they cause.
  EXPECT_EQ(*first, core::Message(core::ToScheduler{core::to_scheduler::RegisterClient{s.client->client_id()}}));
  // No value means the start went well. This is a plain call that holds up the loop, so it comes
  // after the connection is accepted and the registration read.
  EXPECT_EQ(s.client->wait_started(), std::nullopt);
  co_return s;
}

// A blocking call run on a thread of its own, so the scripted scheduler's
// loop keeps turning while it waits.
template <class T>
class OnThread {
 public:
  explicit OnThread(std::function<T()> fn) : thread_([this, fn = std::move(fn)] {
    value_.emplace(fn());
    // Set after the value is stored, so whoever sees done() return true can take the value without
    // waiting for the call.
    done_ = true;
  }) {}
  ~OnThread() {
    // take() may have joined already. Without a join here, destroying a thread that is still
    // joinable would terminate the process.
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  // Blocks until the call has ended, so tests running on the loop wait for done() first. It can be
  // used once: a second join on the same thread throws.
  T take() {
    thread_.join();
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
  std::atomic<bool> done_{false};
  // Declared last because the thread starts during construction and writes value_ and done_, which
  // must be initialised before it runs.
  std::thread thread_;
};

// The reply has to repeat this id to reach the waiting query. The caller must have checked that m
// holds a message; one of another kind makes std::get throw.
std::uint64_t query_id_in(const comm::CommResult<core::Message>& m) {
  return std::get<core::to_scheduler::QueryDumpState>(std::get<core::ToScheduler>(*m).msg).query_id;
}

// The addressee is a fixed id rather than the session client's own, and the tests still expect
// these messages to be delivered.
core::Message notice(core::ClientMessage m) { return core::ToClient{core::ClientId("client-x"), std::move(m)}; }
core::Message result(std::string_view key, std::uint8_t byte) {
  return notice(tc::TaskResult{core::TaskKey(key), core::SerializedValue{{byte}, {}, {}, {}}});
}

// One batch carries three kinds of message, and each must reach its own waiter: the result and the
// in-memory notice their signals, the reply the thread blocked in the query.
TEST(ClientConnection, RoutesRepliesAndResultsOfOneBatch) {
  run_bounded([]() -> Async<void> {
    // The awaitable gets a name of its own instead of being built inside the co_await, where g++
    // 12 can destroy a temporary twice. The other tests do the same.
    auto opening = open_session();
    Session s = co_await std::move(opening);
    auto shared = s.client->shared();
    auto k = shared->install_signal("k");
    auto m = shared->install_signal("m");
    OnThread<core::Result<core::SchedulerQueryResponse>> query(
        [&] { return query_scheduler(*shared, s.client->backend(), dump_query); });
    // The query has to arrive before the batch is built, since its id goes into the reply.
    auto asked = co_await s.server->recv();
    CO_ASSERT_TRUE(asked);
    std::vector<core::Message> batch;
    batch.push_back(result("k", 1));
    batch.push_back(core::QueryResponse{core::SchedulerQueryResponse(core::query_response::DumpState{query_id_in(asked), "dump"})});
    batch.push_back(notice(tc::KeyInMemory{core::TaskKey("m")}));
    auto sending = s.server->send_batch(std::move(batch));
    CO_ASSERT_TRUE(co_await std::move(sending));
    // Polling keeps the loop turning until all three waiters are served; the take() that follows
    // then has nothing left to wait for.
    co_await wait_until([&] { return query.done() && k->done() && m->done(); });
    auto reply = query.take();
    CO_ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<core::query_response::DumpState>(*reply).dump, "dump");
    // Only k came with a value. m was merely announced as being in memory, which is enough to
    // finish its signal.
    EXPECT_TRUE(shared->has_result("k"));
    EXPECT_TRUE(shared->connected());
    s.client->close();
  }());
}

TEST(ClientConnection, ResultBeforeRestartInOneBatchIsDropped) {
  run_bounded([]() -> Async<void> {
    auto opening = open_session();
    Session s = co_await std::move(opening);
    auto shared = s.client->shared();
    auto stale = shared->install_signal("k");
    auto fresh = shared->install_signal("after");
    std::vector<core::Message> batch;
    batch.push_back(result("k", 1));
    batch.push_back(notice(tc::ClusterRestarted{}));
    batch.push_back(result("after", 2));
    auto sending = s.server->send_batch(std::move(batch));
    CO_ASSERT_TRUE(co_await std::move(sending));
    // The result for "after" is the last message of the batch, so once its signal is done the two
    // before it have been handled and the negative checks below are not made too early.
    co_await wait_until([&] { return fresh->done(); });
    EXPECT_FALSE(shared->has_result("k"));
    // The restart discards the result without finishing the signal that was waiting for it.
    EXPECT_FALSE(stale->done());
    EXPECT_EQ(shared->restart_generation(), 1u);
    s.client->close();
  }());
}

TEST(ClientConnection, QueuedMessagesLeaveInOrderWithinTheLimits) {
  run_bounded([]() -> Async<void> {
    auto opening = open_session();
    Session s = co_await std::move(opening);
    const auto id = s.client->client_id().str();
    // Three updates of 400 tasks numbered 0 to 399, 400 to 799 and 800 to 1199. Two of them fit in
    // one message of at most 1000 tasks, three do not.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(s.client->backend().send(test::graph_update(id, 400, 0, std::nullopt, i * 400)));
    // 1500 keys exceed the 1000 a message may hold, so this one release must arrive in at least
    // two pieces.
    EXPECT_TRUE(s.client->backend().send(test::release(id, 1500)));
    std::vector<std::string> tasks;
    std::size_t released = 0;
    // The end is recognised by the number of keys, not of messages, because how many updates are
    // merged depends on what is queued when the send task looks.
    while (released < 1500) {
      auto got = co_await s.server->recv();
      CO_ASSERT_TRUE(got);
      auto& msg = std::get<core::ToScheduler>(*got).msg;
      if (auto* g = std::get_if<core::to_scheduler::UpdateGraph>(&msg)) {
        EXPECT_LE(g->tasks.size(), 1000u);
        EXPECT_EQ(released, 0u) << "releases queued last arrive last";
        for (const auto& t : g->tasks) tasks.push_back(t.key.str());
      } else {
        // Anything that is neither an update nor a release makes std::get throw here, so a stray
        // message fails the test.
        auto& r = std::get<core::to_scheduler::ClientReleasesKeys>(msg);
        EXPECT_LE(r.keys.size(), 1000u);
        released += r.keys.size();
      }
    }
    CO_ASSERT_EQ(tasks.size(), 1200u);
    // The names run on across the three updates, so this catches a lost, repeated or reordered
    // task wherever the messages were cut.
    for (std::size_t i = 0; i < tasks.size(); ++i) EXPECT_EQ(tasks[i], "t-" + std::to_string(i));
    s.client->close();
  }());
}

// Whatever the scheduler's end does, a query waiting with no time limit ends
// with the reason the connection was lost.
TEST(ClientConnection, LostConnectionEndsWaitsWithItsReason) {
  run_bounded([]() -> Async<void> {
    auto opening = open_session();
    Session s = co_await std::move(opening);
    auto shared = s.client->shared();
    auto k = shared->install_signal("k");
    OnThread<core::Result<core::SchedulerQueryResponse>> query(
        [&] { return query_scheduler(*shared, s.client->backend(), dump_query); });
    auto asked = co_await s.server->recv();
    CO_ASSERT_TRUE(asked);
    // Closing the scheduler's end makes the client's pending receive fail, and that failure
    // becomes the recorded reason.
    s.server->close();
    co_await wait_until([&] { return query.done(); });
    auto lost = query.take();
    CO_ASSERT_TRUE(!lost);
    EXPECT_EQ(lost.error().code, core::ErrorCode::kConnectionLost);
    // The text is the waiting call's own sentence followed by the recorded reason in brackets and
    // a full stop.
    EXPECT_EQ(lost.error().message,
              "Connection to scheduler closed before query completed (scheduler recv ended: channel closed).");
    EXPECT_FALSE(shared->connected());
    // Signals are finished by the loss as well, though no result came; a waiter has to look at the
    // connection to tell the two apart.
    EXPECT_TRUE(k->done());
    // The thread ends by itself; then nothing can be queued any more.
    co_await wait_until([&] { return !s.client->backend().send(test::desires("c", "k")); });
    EXPECT_EQ(s.client->backend().send(test::desires("c", "k")).error().message, "Failed to send: channel closed");
    s.client->close();
    // Closing after the loss must not overwrite or clear the reason recorded first.
    EXPECT_EQ(shared->disconnect_reason(), "scheduler recv ended: channel closed");
  }());
}

TEST(ClientConnection, FailedSendIsTheReason) {
  run_bounded([]() -> Async<void> {
    auto opening = open_session(ScriptedTransport::Fault::BatchesFail);
    Session s = co_await std::move(opening);
    auto shared = s.client->shared();
    // Sending through the backend only queues the message, so it succeeds here; the failure comes
    // later, when the send task writes its batch.
    EXPECT_TRUE(s.client->backend().send(test::desires(s.client->client_id().str(), "k")));
    co_await wait_until([&] { return !shared->connected(); });
    // A failed write is reported as "scheduler send failed" with the comm's error text, where a
    // failed receive gives "scheduler recv ended".
    EXPECT_EQ(shared->connection_lost_text("Connection to scheduler closed before gather completed"),
              "Connection to scheduler closed before gather completed (scheduler send failed: io error: broken pipe).");
    // The scheduler's end sees the connection go.
    auto after = co_await s.server->recv();
    EXPECT_FALSE(after);
    s.client->close();
  }());
}

struct StartCase {
  std::string name;
  ScriptedTransport::Fault fault;
  // Whether a listener is opened at the address before the client tries to connect.
  bool listening;
  double timeout;
  std::string expected;  // "{}" stands for the address
};

class StartFailures : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartFailures, ReportedAsConnectionErrorsWithTheirTexts) {
  const auto& c = GetParam();
  auto transport = std::make_shared<ScriptedTransport>(c.fault);
  std::string address = transport->new_address();
  std::unique_ptr<comm::Listener> listener;
  if (c.listening) {
    // The loop is needed for the listen call alone. The listener is kept outside the block so that
    // it is still there when the client connects; nobody has to accept, as the registration fails
    // on the client's side.
    runtime::EventLoop loop;
    listener = std::move(*loop.block_on(transport->listen(address)));
  }
  // The telemetry slot is shared by the whole process. The check at the end is made only if the
  // slot was free before, so that another holder does not fail the test.
  const bool slot_was_free = !telemetry_forwarder_claimed();
  auto client = Client::connect(config_for(address, transport, c.timeout));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code, core::ErrorCode::kConnectionLost);
  std::string expected = c.expected;
  expected.replace(expected.find("{}"), 2, address);
  if (auto again = expected.find("{}"); again != std::string::npos) expected.replace(again, 2, address);
  EXPECT_EQ(client.error().message, expected);
  if (slot_was_free) {
    EXPECT_FALSE(telemetry_forwarder_claimed());
  }
}

// NoListener needs no fault, just an address nobody listens at. TimedOut sets 0.05 s against the
// hour-long connect. RegistrationRefused is the one case with a listener, because it has to get
// past connecting before its send can fail.
INSTANTIATE_TEST_SUITE_P(
    Client, StartFailures,
    ::testing::Values(StartCase{"NoListener", ScriptedTransport::Fault::None, false, 5.0,
                                "connect to {}: io error: no listener at {}"},
                      StartCase{"TimedOut", ScriptedTransport::Fault::NeverConnects, false, 0.05,
                                "connect to {} timed out after 0.05s"},
                      StartCase{"RegistrationRefused", ScriptedTransport::Fault::RegistrationFails, true, 5.0,
                                "register client with {}: channel closed"}),
    [](const auto& info) { return info.param.name; });

// A negative, an infinite and a not-a-number timeout are refused by start itself as invalid
// arguments, so it does not matter that nothing listens at the address.
TEST(ClientStart, RejectsTimeoutsNoClockCanTake) {
  for (double bad : {-1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    const bool slot_was_free = !telemetry_forwarder_claimed();
    auto client = Client::start(config_for("inproc://1", std::make_shared<comm::ChannelTransport>(), bad));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().code, core::ErrorCode::kInvalidArgument);
    if (slot_was_free) {
    EXPECT_FALSE(telemetry_forwarder_claimed());
  }
  }
}

// Records what the forwarder did; its last flush goes out before it ends.
struct ForwarderLog {
  // Both counters are atomic because the forwarder runs apart from the test's thread: close()
  // blocks that thread and still sees the flush happen.
  std::atomic<int> started{0};
  std::atomic<int> flushed{0};
};

Async<void> forward(std::shared_ptr<ForwarderLog> log, core::ClientId id, ClientBackend backend,
                    runtime::OneshotReceiver<Unit> stop) {
  ++log->started;
  // Waits here for the client's stop signal; what it yields is ignored, as the end of the wait is
  // all that counts.
  co_await stop.recv();
  core::to_scheduler::ClientTelemetry last;
  last.client = std::move(id);
  (void)backend.send(std::move(last));
  // Counted after the last message has been handed to the backend, so a count of 1 means that the
  // final send was already attempted.
  ++log->flushed;
}

TelemetryForwarder forwarder_into(std::shared_ptr<ForwarderLog> log) {
  // The lambda is not a coroutine itself but calls one, which copies log into its own frame. The
  // running forwarder therefore does not depend on the lambda staying alive.
  return [log](core::ClientId id, ClientBackend backend, runtime::OneshotReceiver<Unit> stop) {
    return forward(log, std::move(id), std::move(backend), std::move(stop));
  };
}

TEST(ClientLifetime, CloseWakesWaitersJoinsAndHandsTheTelemetrySlotOn) {
  // The ownership checks below need a free slot at the outset, so earlier tests in the process
  // must have given it back.
  ASSERT_FALSE(telemetry_forwarder_claimed());
  auto first_log = std::make_shared<ForwarderLog>();
  auto second_log = std::make_shared<ForwarderLog>();
  auto third_log = std::make_shared<ForwarderLog>();
  run_bounded([](auto first_log, auto second_log, auto third_log) -> Async<void> {
    auto opening_first = open_session(ScriptedTransport::Fault::None, forwarder_into(first_log));
    Session first = co_await std::move(opening_first);
    auto opening_second = open_session(ScriptedTransport::Fault::None, forwarder_into(second_log));
    Session second = co_await std::move(opening_second);
    // The slot goes to the first client started with a forwarder; the second starts normally but
    // without it.
    EXPECT_TRUE(first.client->owns_telemetry());
    EXPECT_FALSE(second.client->owns_telemetry());
    // Makes sure the forwarder is running before close, so the flush count below concerns a
    // forwarder that had really started.
    co_await wait_until([&] { return first_log->started == 1; });

    auto shared = first.client->shared();
    auto k = shared->install_signal("k");
    first.client->close();
    EXPECT_TRUE(k->done());
    EXPECT_FALSE(shared->connected());
    // A deliberate close leaves no reason behind, unlike a lost connection, so texts about it get
    // no bracketed suffix.
    EXPECT_EQ(shared->disconnect_suffix(), "");
    EXPECT_EQ(first_log->flushed, 1);  // close waited for the last flush
    EXPECT_FALSE(first.client->owns_telemetry());
    first.client->close();  // nothing further
    EXPECT_EQ(shared->disconnect_suffix(), "");

    auto opening_third = open_session(ScriptedTransport::Fault::None, forwarder_into(third_log));
    Session third = co_await std::move(opening_third);
    // The freed slot goes to the next client to start. The second one, open all the while, does
    // not inherit it, and its forwarder count stays at 0.
    EXPECT_TRUE(third.client->owns_telemetry());
    second.client->close();
    third.client->close();
    EXPECT_EQ(second_log->started, 0);
    EXPECT_FALSE(telemetry_forwarder_claimed());
  }(first_log, second_log, third_log));
}

TEST(ClientLifetime, DroppedClientStopsAndItsWaitersEnd) {
  run_bounded([]() -> Async<void> {
    auto opening = open_session();
    Session s = co_await std::move(opening);
    auto shared = s.client->shared();
    auto backend = s.client->backend();  // as a future would hold it
    auto k = shared->install_signal("k");
    // Destroys the client without close(). The shared state and the backend still held here must
    // not keep its connection alive.
    s.client.reset();
    co_await wait_until([&] { return !shared->connected(); });
    EXPECT_TRUE(k->done());
    // The scheduler's end has to see the connection go as well, not just the client's own state.
    auto after = co_await s.server->recv();
    EXPECT_FALSE(after);
    EXPECT_FALSE(telemetry_forwarder_claimed());
  }());
}

TEST(ClientLifetime, TextForm) {
  run_bounded([]() -> Async<void> {
    auto opening = open_session();
    Session s = co_await std::move(opening);
    EXPECT_EQ(s.client->repr(), "<zelkor.Client: scheduler=\"" + std::string(s.listener->address()) + "\" id=\"client-" +
                                    s.client->client_number() + "\">");
    // Keys and maps are numbered separately, each from 1: taking a key number does not move the
    // map number.
    EXPECT_EQ(s.client->next_key_number(), 1u);
    EXPECT_EQ(s.client->next_map_number(), 1u);
    s.client->close();
  }());
}

}  // namespace
