#pragma once
// Fakes for tests of the scheduler server: a transport whose listener hands
// the server connections to fake peers the test drives, each recording what
// the scheduler writes to it (batch by batch) and able to fail or stall its
// sends; a recorder of log events of every target; message builders.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "comm/comm.hpp"
#include "core/scheduler/state_view.hpp"
#include "core/observe/log.hpp"
#include "core/wire/messages/message.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/queue.hpp"
#include "async_test_support.hpp"
#include "scheduler/server/scheduler.hpp"
#include "server_test_support.hpp"

namespace zelkor::test {

using comm::CommError;
using comm::CommResult;
using core::Message;
using runtime::Async;

// What one fake peer's connection saw and does.
struct FakePeerState {
  enum class SendMode { Deliver, Fail, Stall };

  runtime::Sender<Message> to_scheduler;
  runtime::Receiver<Message> inbound;
  std::vector<std::vector<Message>> batches;  // each send_batch call
  std::vector<std::uint64_t> batch_turns;     // each send_batch call's place among all fake peers' calls
  std::vector<Message> singles;               // each send call
  SendMode mode = SendMode::Deliver;
  // Whether a batch that is delivered or fails does so as its send begins,
  // as over an idle socket; otherwise (and always when stalled) the send
  // waits.
  bool at_once = true;
  bool closed = false;
};

class FakeComm final : public comm::Comm {
 public:
  explicit FakeComm(std::shared_ptr<FakePeerState> state) : s_(std::move(state)) {}

  Async<CommResult<void>> send(Message message) override {
    auto held = co_await hold_send();
    if (!held) co_return comm::comm_fail(held.error());
    s_->singles.push_back(std::move(message));
    co_return CommResult<void>{};
  }
  Async<CommResult<void>> send_batch(std::vector<Message> messages) override {
    auto held = co_await hold_send();
    if (!held) co_return comm::comm_fail(held.error());
    record(std::move(messages));
    co_return CommResult<void>{};
  }
  comm::SendStart start_send_batch(std::vector<Message> messages) override {
    if (!s_->at_once || s_->mode == FakePeerState::SendMode::Stall) {
      return comm::SendStart{std::nullopt, send_batch(std::move(messages))};
    }
    if (s_->closed) return comm::SendStart{comm::comm_fail(CommError::channel_closed()), {}};
    if (s_->mode == FakePeerState::SendMode::Fail) return comm::SendStart{comm::comm_fail(CommError::io("broken pipe")), {}};
    record(std::move(messages));
    return comm::SendStart{CommResult<void>{}, {}};
  }
  Async<CommResult<Message>> recv() override {
    auto batch = co_await recv_batch(1);
    if (!batch) co_return comm::comm_fail(batch.error());
    co_return std::move(batch->front());
  }
  Async<CommResult<std::vector<Message>>> recv_batch(std::size_t max) override {
    if (s_->closed) co_return comm::comm_fail(CommError::channel_closed());
    auto first = co_await s_->inbound.recv();
    if (!first || s_->closed) co_return comm::comm_fail(CommError::channel_closed());
    std::vector<Message> out;
    out.push_back(std::move(*first));
    while (out.size() < max) {
      auto next = s_->inbound.try_recv();
      if (!next) break;
      out.push_back(std::move(*next));
    }
    co_return out;
  }
  void close() override {
    if (s_->closed) return;
    s_->closed = true;
    s_->inbound.close();
    s_->to_scheduler.reset();
  }

 private:
  // The mode's outcome before a send is recorded.
  Async<CommResult<void>> hold_send() {
    if (s_->closed) co_return comm::comm_fail(CommError::channel_closed());
    if (s_->mode == FakePeerState::SendMode::Fail) co_return comm::comm_fail(CommError::io("broken pipe"));
    if (s_->mode == FakePeerState::SendMode::Stall) co_await runtime::sleep_for(std::chrono::hours(1));
    co_return CommResult<void>{};
  }
  void record(std::vector<Message> messages) {
    s_->batches.push_back(std::move(messages));
    static std::uint64_t turns = 0;  // the fake peers live on the test's one loop thread
    s_->batch_turns.push_back(++turns);
  }
  std::shared_ptr<FakePeerState> s_;
};

// The test's end of one fake connection.
class FakePeer {
 public:
  explicit FakePeer(std::shared_ptr<FakePeerState> state) : s_(std::move(state)) {}

  // As if the peer had sent `m` to the scheduler.
  void send(Message m) {
    if (s_->to_scheduler) s_->to_scheduler.send_now(std::move(m));
  }
  // As if the peer had gone: the scheduler's receive on it ends.
  void hang_up() { s_->to_scheduler.reset(); }
  void set_mode(FakePeerState::SendMode mode) { s_->mode = mode; }
  void set_at_once(bool at_once) { s_->at_once = at_once; }

  bool closed() const { return s_->closed; }
  const std::vector<std::vector<Message>>& batches() const { return s_->batches; }
  const std::vector<std::uint64_t>& batch_turns() const { return s_->batch_turns; }
  const std::vector<Message>& singles() const { return s_->singles; }
  // Every message written in send_batch calls, in order.
  std::vector<Message> received() const {
    std::vector<Message> out;
    for (const auto& b : s_->batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }

 private:
  std::shared_ptr<FakePeerState> s_;
};

class FakeListener final : public comm::Listener {
 public:
  FakeListener(runtime::Receiver<std::unique_ptr<comm::Comm>> incoming, std::string address)
      : incoming_(std::move(incoming)), address_(std::move(address)) {}
  Async<CommResult<std::unique_ptr<comm::Comm>>> accept() override {
    auto next = co_await incoming_.recv();
    if (!next) co_return comm::comm_fail(CommError::channel_closed());
    co_return std::move(*next);
  }
  std::string_view address() const override { return address_; }

 private:
  runtime::Receiver<std::unique_ptr<comm::Comm>> incoming_;
  std::string address_;
};

// A transport with one listener; open() makes a peer connect to it.
class FakeTransport final : public comm::Transport {
 public:
  Async<CommResult<std::unique_ptr<comm::Listener>>> listen(std::string address) override {
    if (refuse_listen) co_return comm::comm_fail(CommError::io("address in use"));
    auto [tx, rx] = runtime::unbounded_queue<std::unique_ptr<comm::Comm>>();
    connect_ = std::move(tx);
    co_return std::make_unique<FakeListener>(std::move(rx), address);
  }
  Async<CommResult<std::unique_ptr<comm::Comm>>> connect(std::string) override {
    co_return comm::comm_fail(CommError::io("fake transport does not connect"));
  }

  FakePeer open() {
    auto state = std::make_shared<FakePeerState>();
    std::tie(state->to_scheduler, state->inbound) = runtime::unbounded_queue<Message>();
    connect_.send_now(std::make_unique<FakeComm>(state));
    return FakePeer(state);
  }

  bool refuse_listen = false;

 private:
  runtime::Sender<std::unique_ptr<comm::Comm>> connect_;
};

// Records the calling thread's log events of every target while it lives.
class AllLogs {
 public:
  AllLogs() {
    core::LogHook hook;
    hook.floor = core::LogLevel::Debug;
    hook.wants = [](core::LogLevel level, std::string_view) { return level >= core::LogLevel::Debug; };
    hook.on_event = [this](core::LogLevel level, std::string_view target, std::string_view message) {
      events.push_back({level, std::string(target), std::string(message)});
    };
    core::set_thread_log_hook(std::move(hook));
  }
  ~AllLogs() { core::set_thread_log_hook(core::LogHook{}); }
  AllLogs(const AllLogs&) = delete;
  AllLogs& operator=(const AllLogs&) = delete;

  struct Event {
    core::LogLevel level;
    std::string target;
    std::string message;
  };
  std::vector<Event> events;

  std::size_t count(core::LogLevel level, std::string_view target, std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.level == level && e.target == target && e.message.starts_with(prefix);
    return n;
  }
  // The first matching message, or "".
  std::string find(core::LogLevel level, std::string_view target, std::string_view prefix) const {
    for (const auto& e : events)
      if (e.level == level && e.target == target && e.message.starts_with(prefix)) return e.message;
    return {};
  }
};

}  // namespace zelkor::test

// ---- the server under test ---------------------------------------------------

namespace zelkor::test {

// Settings of a scheduler under test: no reporting threads, the given send
// limit, lease expiry and stall snapshots off.
inline scheduler::ServerSettings server_settings(std::chrono::nanoseconds send_timeout = std::chrono::seconds(10)) {
  scheduler::ServerSettings s;
  s.reporting_threads = false;
  s.send.send_timeout = send_timeout;
  s.periodic.transfer_timeout = std::chrono::nanoseconds(0);
  s.periodic.publish_stall_snapshots = false;
  return s;
}

// A scheduler bound on a fake transport; peers connect with connect().
struct ServerUnderTest {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::unique_ptr<scheduler::Scheduler> scheduler;

  static Async<ServerUnderTest> start(scheduler::ServerSettings settings = server_settings(),
                                      std::shared_ptr<const scheduler::Expander> expander = nullptr) {
    ServerUnderTest s;
    auto bind = scheduler::Scheduler::bind_with_expander(s.transport, "fake://scheduler", std::move(expander),
                                                         std::move(settings));
    auto bound = co_await std::move(bind);
    EXPECT_TRUE(bound.has_value());
    if (bound) s.scheduler = std::move(*bound);
    co_return s;
  }

  // The state, for the inputs a test gives it besides messages; read it through view().
  core::scheduler::SchedulerState& state() const { return *scheduler->parts().state; }
  core::scheduler::SchedulerStateView view() const { return *scheduler->parts().state; }
  scheduler::OutboundSenders& senders() const { return *scheduler->parts().senders; }
  comm::server::ConnectionManager& connections() const { return *scheduler->connections(); }

  // A peer that has sent its registration and been identified.
  Async<FakePeer> connect(Message registration, std::string id) {
    FakePeer peer = transport->open();
    peer.send(std::move(registration));
    auto& server = connections();
    // Built apart from the co_await: g++ 12 destroys a temporary there twice.
    auto identified = wait_until([&server, id] { return server.connection(core::SharedText(id)) != nullptr; });
    co_await std::move(identified);
    co_return peer;
  }
  Async<FakePeer> connect_worker(std::string address) {
    auto c = connect(register_worker(address), address);
    auto peer = co_await std::move(c);
    co_return peer;
  }
  Async<FakePeer> connect_client(std::string id) {
    auto c = connect(register_client(id), id);
    auto peer = co_await std::move(c);
    co_return peer;
  }
  // Queues `maps` as the scheduler's own steps do.
  void queue(core::scheduler::MessageMaps maps) const { senders().queue_messages(connections(), std::move(maps)); }
};

// A started server with fake peers already identified: the workers by the
// addresses given, then the clients by their ids, each in the order named.
struct ServerWithPeers {
  ServerUnderTest server;
  std::vector<FakePeer> workers;
  std::vector<FakePeer> clients;
};

inline Async<ServerWithPeers> start_with_peers(std::vector<std::string> workers,
                                               std::vector<std::string> clients = {},
                                               scheduler::ServerSettings settings = server_settings()) {
  auto start = ServerUnderTest::start(std::move(settings));
  ServerWithPeers up;
  up.server = co_await std::move(start);
  for (const std::string& address : workers) {
    auto c = up.server.connect_worker(address);
    up.workers.push_back(co_await std::move(c));
  }
  for (const std::string& id : clients) {
    auto c = up.server.connect_client(id);
    up.clients.push_back(co_await std::move(c));
  }
  co_return up;
}

template <class M>
const M* worker_message(const Message& m) {
  const auto* w = std::get_if<core::ToWorker>(&m);
  return w ? std::get_if<M>(&w->msg) : nullptr;
}
template <class M>
const M* client_message(const Message& m) {
  const auto* c = std::get_if<core::ToClient>(&m);
  return c ? std::get_if<M>(&c->msg) : nullptr;
}

}  // namespace zelkor::test

// The names the scheduler-server tests are written in; a test file opens
// them with `using namespace zelkor::test::server_names;`.
namespace zelkor::test::server_names {
using namespace std::chrono_literals;
using core::LogLevel;
using core::Message;
using runtime::Async;
using test::FakePeer;
using test::run_bounded;
using test::ServerUnderTest;
using test::wait_until;
using Mode = test::FakePeerState::SendMode;
namespace ts = core::to_scheduler;
namespace tw = core::to_worker;
namespace tc = core::to_client;

// An update-graph message from `client` with one bare task per key.
inline core::Message graph_message(std::string client, std::vector<std::string> keys) {
  core::to_scheduler::UpdateGraph g;
  g.client = core::ClientId(client);
  for (auto& k : keys) {
    core::TaskSpec t;
    t.key = core::TaskKey(k);
    g.tasks.push_back(t);
    g.keys.emplace_back(k);
  }
  return to_scheduler(std::move(g));
}

}  // namespace zelkor::test::server_names
