#pragma once
// ConnectionManager: the inbound side of a server. It owns the listener,
// accepts every connection, names each peer from the first message it sends,
// keeps the table peer id -> connection, and hands everything a peer sends
// to the batch handler, chunk by chunk, in arrival order. When a connection
// ends while it still owns its peer's entry, the handler gets a
// PeerDisconnected for that peer; a connection whose entry a newer
// connection of the same peer has taken passes nothing further on. That
// takeover is a worker's: a client registering under an id whose connection
// is still open is refused (told why, then closed), and the client already
// connected keeps its entry.
//
// Everything runs on the loop that called bind, in tasks of that loop; the
// manager is not thread-safe. The table is only touched in synchronous steps,
// never across a wait. close ends it all: accepting stops, every connection
// is closed, and the handler is not called again.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "comm/comm.hpp"
#include "comm/server/accept_loop.hpp"
#include "comm/server/chunks.hpp"
#include "core/base/collections.hpp"
#include "core/base/shared_text.hpp"
#include "runtime/task_set.hpp"

namespace zelkor::comm::server {

class ConnectionManager;

// Applies one chunk of a peer's messages. A plain call: it must finish the
// chunk without waiting, and it may start tasks of its own. The manager is
// passed so that it can look connections up (shared_from_this keeps it).
using MessageBatchHandler =
    std::function<void(const core::SharedText& peer, std::vector<core::Message> chunk, ConnectionManager& server)>;

inline constexpr std::size_t kMaxReceiveBatch = 100;

class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
 public:
  // Listens on `address` and starts accepting in a detached task of the
  // calling loop; the listen failure otherwise, with nothing started.
  static Async<CommResult<std::shared_ptr<ConnectionManager>>> bind(std::shared_ptr<Transport> transport,
                                                                    std::string address,
                                                                    MessageBatchHandler handler,
                                                                    AcceptSettings settings = {});

  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Listens on one more address, through its own transport, and accepts
  // there into this same server with the settings given to bind; that
  // listener's bound address, or the listen failure. The transport is kept
  // as long as the server.
  Async<CommResult<std::string>> listen_also(std::shared_ptr<Transport> transport, std::string address);

  // The listener's bound address (with the real port when 0 was asked for).
  const core::SharedText& address() const noexcept { return address_; }

  // The peer's current connection, or null. Never waits.
  std::shared_ptr<Comm> connection(const core::SharedText& peer) const;

  // Sends one message on the peer's current connection; the connection's
  // own error, or Io "no connection to peer {peer}" without an entry.
  Async<CommResult<void>> send(core::SharedText peer, core::Message message);

  // Drops the peer's entry if it still holds `comm` (as after a failed send
  // to it); whether it did. The connection is not closed.
  bool remove_connection(const core::SharedText& peer, const Comm* comm);

  // Stops accepting and closes every connection, identified or not; their
  // tasks end without passing anything more to the handler. A connection
  // still being admitted (its handshake or first message under way) is
  // closed once that ends. Idempotent.
  void close();
  bool closed() const noexcept { return closed_; }

 private:
  using PeerTable =
      boost::unordered_flat_map<core::SharedText, std::shared_ptr<Comm>, core::SeededHash<core::SharedText>>;
  class PeerEntry;
  class OpenConnection;

  ConnectionManager(core::SharedText address, std::shared_ptr<Transport> transport, MessageBatchHandler handler,
                    AcceptSettings settings);

  bool holds(const core::SharedText& peer, const Comm* comm) const;
  static Async<void> accept_loop(std::unique_ptr<Listener> listener, std::shared_ptr<ConnectionManager> self,
                                 AcceptSettings settings);
  static Async<void> handle_connection(std::shared_ptr<ConnectionManager> self, std::shared_ptr<Comm> comm);
  // Gives one chunk to the handler unless the server closed or a newer
  // connection took the peer's entry; whether the connection goes on.
  static bool hand_chunk(ConnectionManager& self, const PeerEntry& entry, std::vector<core::Message> chunk,
                         bool reading_loop);
  // The chunks one by one, letting the loop's other work run between two.
  static Async<bool> hand_over(ConnectionManager& self, const PeerEntry& entry, MessageChunks chunks,
                               bool reading_loop);

  // Fixed after construction.
  const core::SharedText address_;
  const std::shared_ptr<Transport> transport_;  // kept for the server's lifetime
  std::vector<std::shared_ptr<Transport>> more_transports_;  // those of listen_also
  const MessageBatchHandler handler_;
  const AcceptSettings settings_;
  // Owned by the loop.
  PeerTable connections_;
  // Every connection whose task runs, identified or not.
  boost::unordered_flat_set<Comm*> open_;
  std::unique_ptr<runtime::TaskSet> accepting_;
  bool closed_ = false;
};

}  // namespace zelkor::comm::server
