#include "comm/server/connection_manager.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "comm/server/chunks.hpp"
#include "comm/server/identity.hpp"
#include "comm/server/liveness.hpp"
#include "core/base/clock.hpp"
#include "core/observe/log.hpp"
#include "core/wire/messages/text_form.hpp"
#include "runtime/event_loop.hpp"

namespace zelkor::comm::server {

namespace {

constexpr std::string_view kTarget = "zelkor_comm::server";

void add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}
void store(std::atomic<std::uint64_t>& stamp, std::uint64_t value) {
  stamp.store(value, std::memory_order_relaxed);
}

// The peer id of a connection whose first batch is `first`.
core::SharedText identify(const std::vector<core::Message>& first) {
  if (!first.empty()) {
    if (auto id = registered_identity(first.front())) return std::move(*id);
  }
  if (core::log_wanted(core::LogLevel::Warn, kTarget)) {
    std::optional<core::Message> shown;
    if (!first.empty()) shown = first.front();
    ZLOG_WARN(kTarget, "First message was not a registration: {}", core::text_form(shown));
  }
  // Two unregistered peers in one clock tick must not share a name (the
  // second would take the first one's entry): a repeated reading moves on.
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t seen = last.load(std::memory_order_relaxed);
  std::uint64_t ns = 0;
  do {
    ns = std::max(core::wall_clock_now_ns(), seen + 1);
  } while (!last.compare_exchange_weak(seen, ns, std::memory_order_relaxed));
  return core::SharedText(fmt::format("unknown-{}", ns));
}

// A client id names one live connection. A second registration under an id
// that is still connected would take the first client's entry, and with it
// the results meant for that client: the newcomer is told why and let go,
// and the first client keeps its connection.
Async<void> refuse_duplicate_client(Comm& comm, const core::SharedText& id) {
  std::string reason = fmt::format("a client with id {} is already connected", core::quote_text(id.view()));
  ZLOG_WARN(kTarget, "Refusing registration of client {}: {}", id.view(), reason);
  core::Message refusal(
      core::ToClient{core::ClientId(id), core::ClientMessage(core::to_client::RegistrationRefused{std::move(reason)})});
  // Named, not temporaries of the co_await: g++ 12 would destroy them twice.
  auto sending = comm.send(std::move(refusal));
  auto sent = co_await std::move(sending);
  if (!sent) ZLOG_DEBUG(kTarget, "Refusal of client {} not delivered: {}", id.view(), sent.error().debug_text());
  comm.close();
}

// What a peer sent, less what speaks for another peer, in the chunks the
// handler takes.
MessageChunks chunks_for(const core::SharedText& peer, std::vector<core::Message> batch) {
  drop_foreign_messages(batch, peer.view(), kTarget);
  return handler_message_chunks(std::move(batch));
}

// Counts a connection task inside its reading loop, however it leaves it.
class ReaderTask {
 public:
  ReaderTask() { add(inbound_liveness().reader_tasks_started); }
  ~ReaderTask() { add(inbound_liveness().reader_tasks_ended); }
  ReaderTask(const ReaderTask&) = delete;
  ReaderTask& operator=(const ReaderTask&) = delete;
};

}  // namespace

// A connection task's claim on its peer's table entry, and its place in
// active_connections. Both are settled when the task ends, also when the
// loop drops the task in the middle of a wait: the entry goes only while it
// still holds this task's connection.
class ConnectionManager::PeerEntry {
 public:
  PeerEntry(std::shared_ptr<ConnectionManager> server, core::SharedText peer, std::shared_ptr<Comm> comm)
      : server_(std::move(server)), peer_(std::move(peer)), comm_(comm.get()) {
    server_->connections_.insert_or_assign(peer_, std::move(comm));
    add(inbound_liveness().active_connections);
  }
  ~PeerEntry() {
    server_->remove_connection(peer_, comm_);
    inbound_liveness().active_connections.fetch_sub(1, std::memory_order_relaxed);
  }
  PeerEntry(const PeerEntry&) = delete;
  PeerEntry& operator=(const PeerEntry&) = delete;

  const core::SharedText& peer() const noexcept { return peer_; }
  // Whether no newer connection of the same peer has taken the entry.
  bool current() const { return server_->holds(peer_, comm_); }

 private:
  std::shared_ptr<ConnectionManager> server_;
  core::SharedText peer_;
  const Comm* comm_;
};

// A connection task's place among the open connections while it runs.
class ConnectionManager::OpenConnection {
 public:
  OpenConnection(std::shared_ptr<ConnectionManager> server, Comm* comm) : server_(std::move(server)), comm_(comm) {
    server_->open_.insert(comm_);
  }
  ~OpenConnection() { server_->open_.erase(comm_); }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  std::shared_ptr<ConnectionManager> server_;
  Comm* comm_;
};

ConnectionManager::ConnectionManager(core::SharedText address, std::shared_ptr<Transport> transport,
                                     MessageBatchHandler handler, AcceptSettings settings)
    : address_(std::move(address)), transport_(std::move(transport)), handler_(std::move(handler)),
      settings_(settings) {}

Async<CommResult<std::shared_ptr<ConnectionManager>>> ConnectionManager::bind(std::shared_ptr<Transport> transport,
                                                                              std::string address,
                                                                              MessageBatchHandler handler,
                                                                              AcceptSettings settings) {
  auto listener = co_await transport->listen(std::move(address));
  if (!listener) co_return comm_fail(listener.error());
  core::SharedText bound((*listener)->address());
  std::shared_ptr<ConnectionManager> server(
      new ConnectionManager(std::move(bound), std::move(transport), std::move(handler), settings));
  server->accepting_ = std::make_unique<runtime::TaskSet>(co_await boost::asio::this_coro::executor);
  server->accepting_->spawn(accept_loop(std::move(*listener), server, settings));
  co_return server;
}

Async<CommResult<std::string>> ConnectionManager::listen_also(std::shared_ptr<Transport> transport,
                                                              std::string address) {
  auto listener = co_await transport->listen(std::move(address));
  if (!listener) co_return comm_fail(listener.error());
  if (closed_) co_return comm_fail(CommError::channel_closed());
  std::string bound((*listener)->address());
  more_transports_.push_back(std::move(transport));
  accepting_->spawn(accept_loop(std::move(*listener), shared_from_this(), settings_));
  co_return bound;
}

Async<void> ConnectionManager::accept_loop(std::unique_ptr<Listener> listener,
                                           std::shared_ptr<ConnectionManager> self, AcceptSettings settings) {
  settings.log_target = kTarget;
  // Named, not a temporary of the co_await: g++ 12 would destroy it twice.
  ServeConnection serve = [self](std::shared_ptr<Comm> comm) { return handle_connection(self, std::move(comm)); };
  auto failure = co_await accept_connections(*listener, settings, serve);
  ZLOG_DEBUG(kTarget, "Listener closed: {}", failure.debug_text());
}

std::shared_ptr<Comm> ConnectionManager::connection(const core::SharedText& peer) const {
  auto it = connections_.find(peer);
  if (it == connections_.end()) return nullptr;
  return it->second;
}

bool ConnectionManager::holds(const core::SharedText& peer, const Comm* comm) const {
  auto it = connections_.find(peer);
  return it != connections_.end() && it->second.get() == comm;
}

bool ConnectionManager::remove_connection(const core::SharedText& peer, const Comm* comm) {
  auto it = connections_.find(peer);
  if (it == connections_.end() || it->second.get() != comm) return false;
  connections_.erase(it);
  return true;
}

void ConnectionManager::close() {
  if (closed_) return;
  closed_ = true;
  if (accepting_) accepting_->abort_all();
  // Closing ends each task's receive; the tasks then leave the set.
  std::vector<Comm*> open(open_.begin(), open_.end());
  for (Comm* comm : open) comm->close();
}

Async<CommResult<void>> ConnectionManager::send(core::SharedText peer, core::Message message) {
  auto comm = connection(peer);
  if (!comm) co_return comm_fail(CommError::io(fmt::format("no connection to peer {}", peer.view())));
  co_return co_await comm->send(std::move(message));
}

bool ConnectionManager::hand_chunk(ConnectionManager& self, const PeerEntry& entry, std::vector<core::Message> chunk,
                                   bool reading_loop) {
  if (self.closed_) return false;
  if (!entry.current()) {
    if (reading_loop) {
      ZLOG_DEBUG(kTarget, "Dropping stale inbound batch for {} after same-id reconnect", entry.peer().view());
    } else {
      ZLOG_DEBUG(kTarget, "Dropping stale initial batch for {} after same-id reconnect", entry.peer().view());
    }
    return false;
  }
  auto& live = inbound_liveness();
  if (reading_loop) {
    add(live.handler_chunks);
    add(live.handler_msgs, chunk.size());
    store(live.last_handler_start_ns, core::now_ns());
  }
  self.handler_(entry.peer(), std::move(chunk), self);
  if (reading_loop) store(live.last_handler_finish_ns, core::now_ns());
  return true;
}

Async<bool> ConnectionManager::hand_over(ConnectionManager& self, const PeerEntry& entry, MessageChunks chunks,
                                         bool reading_loop) {
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Other connections and the loop's periodic work go between two chunks.
    if (i > 0) co_await runtime::yield_now();
    if (!hand_chunk(self, entry, std::move(chunks[i]), reading_loop)) co_return false;
  }
  co_return true;
}

Async<void> ConnectionManager::handle_connection(std::shared_ptr<ConnectionManager> self,
                                                 std::shared_ptr<Comm> comm) {
  if (self->closed_) {
    comm->close();
    co_return;
  }
  OpenConnection open(self, comm.get());
  // The accept path has read the first message: it is here at once.
  auto first = co_await comm->recv_batch(kMaxReceiveBatch);
  if (self->closed_) co_return;
  if (!first) {
    ZLOG_DEBUG(kTarget, "Connection closed before identity: {}", first.error().debug_text());
    co_return;
  }
  core::SharedText peer = identify(*first);
  if (!first->empty() && registers_client(first->front()) && self->connection(peer)) {
    co_await refuse_duplicate_client(*comm, peer);
    co_return;
  }
  PeerEntry entry(self, std::move(peer), comm);
  // The registration stays in the batch: the handler gets it first.
  if (!co_await hand_over(*self, entry, chunks_for(entry.peer(), std::move(*first)), false)) co_return;

  auto& live = inbound_liveness();
  ReaderTask reader;
  for (;;) {
    auto batch = co_await comm->recv_batch(kMaxReceiveBatch);
    if (self->closed_) co_return;
    if (!batch) {
      std::string reason = batch.error().to_text();
      ZLOG_DEBUG(kTarget, "Connection {} closed: {}", entry.peer().view(), reason);
      if (!entry.current()) {
        ZLOG_DEBUG(kTarget, "Ignoring stale disconnect for {} after same-id reconnect", entry.peer().view());
        co_return;
      }
      std::vector<core::Message> chunk;
      chunk.emplace_back(core::ToScheduler{core::SchedulerMessage(
          core::to_scheduler::PeerDisconnected{entry.peer(), std::move(reason)})});
      self->handler_(entry.peer(), std::move(chunk), *self);
      co_return;  // the entry, if still this connection's, goes with it
    }
    add(live.recv_calls);
    add(live.recv_msgs, batch->size());
    const std::uint64_t t = core::now_ns();
    store(live.last_reader_recv_ns, t);
    add(live.reader_forwarded);
    store(live.last_reader_forward_ns, t);
    add(live.handler_batches);
    auto chunks = chunks_for(entry.peer(), std::move(*batch));
    // The usual batch is one chunk, handed over without a coroutine.
    bool going_on = true;
    if (chunks.size() > 1) {
      going_on = co_await hand_over(*self, entry, std::move(chunks), true);
    } else if (!chunks.empty()) {
      going_on = hand_chunk(*self, entry, std::move(chunks.front()), true);
    }
    if (!going_on) co_return;
  }
}

}  // namespace zelkor::comm::server
