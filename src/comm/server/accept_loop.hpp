#pragma once
// The accept path every listening role shares (the scheduler's connection
// server, a worker's peer listener): take connections until the listener
// itself fails, and give each one a task of its own in which its handshake
// (if its transport has one) runs under a deadline before it is served. One
// failed or slow connection never stops or delays the others; a transient
// shortage (no file descriptors left) pauses accepting instead of ending it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "comm/comm.hpp"

namespace zelkor::runtime {
class TaskSet;
}

namespace zelkor::comm::server {

struct AcceptSettings {
  // Target of the loop's log events (a literal: every connection task keeps
  // a copy of these settings).
  std::string_view log_target = "zelkor_comm::server";
  // How long an incoming connection may take to finish its handshake.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  // How long an established connection may then take to send its first
  // message, where the server waits for one to learn who is calling (the
  // connection server); a connection that has not spoken by then is closed.
  std::chrono::nanoseconds first_message_timeout = std::chrono::seconds(10);
  // The pause after a transient accept failure, doubled after each further
  // one up to the maximum, and reset by the next accepted connection.
  std::chrono::nanoseconds first_backoff = std::chrono::milliseconds(10);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(1);
};

// Serves one established connection; runs in that connection's own task.
using ServeConnection = std::function<Async<void>(std::shared_ptr<Comm>)>;

// The connection's handshake, or nothing when it did not end within
// `timeout` (it is then abandoned).
Async<std::optional<CommResult<std::unique_ptr<Comm>>>> establish_within(Incoming& incoming,
                                                                         std::chrono::nanoseconds timeout);

// Accepts until the listener fails for good and returns that failure. Each
// connection's task runs on the calling task's executor and is detached: it
// outlives this loop. Given `tasks`, the connection tasks join that set
// instead, and end when its owner aborts it.
Async<CommError> accept_connections(Listener& listener, AcceptSettings settings, ServeConnection serve,
                                    std::shared_ptr<runtime::TaskSet> tasks = nullptr);

}  // namespace zelkor::comm::server
