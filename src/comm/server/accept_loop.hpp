#pragma once
// The accept path every listening role shares (the scheduler's connection
// server, a worker's peer listener; the back-off also serves the
// dashboard's HTTP listener): take connections until the listener itself
// fails, and give each one a task of its own in which it is admitted
// before it is served. Admission is the connection's handshake (if its
// transport has one) under a deadline, then its first message under a
// deadline and a small size limit: until a peer has said something whole,
// it holds a descriptor and a few kilobytes, not more, and not for long.
// One failed or slow connection never stops or delays the others; a
// transient shortage (no file descriptors left) pauses accepting instead of
// ending it. Connections turned away are logged once per peer host and
// interval.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "comm/comm.hpp"

namespace zelkor::runtime {
class TaskSet;
}

namespace zelkor::comm::server {

// The most a connection's first message may take unless set otherwise:
// every legitimate first message (a registration, a client's hello, a
// peer's opening frame) is far smaller.
inline constexpr std::uint64_t kDefaultFirstMessageLimit = std::uint64_t{1} << 20;

struct AcceptSettings {
  // Target of the loop's log events (a literal: every connection task keeps
  // a copy of these settings).
  std::string_view log_target = "zelkor_comm::server";
  // What failed, in the warning about a transient accept failure.
  std::string_view accept_label = "Accepting a connection";
  // How long an incoming connection may take to finish its handshake.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  // How long an established connection may then take to send its first
  // whole message; a connection that has not by then is closed.
  std::chrono::nanoseconds first_message_timeout = std::chrono::seconds(10);
  // The largest first frame a connection may announce (see
  // Comm::read_first_message); a larger one closes it unread.
  std::uint64_t first_message_limit = kDefaultFirstMessageLimit;
  // Lines about connections turned away: one per peer host and interval.
  std::chrono::nanoseconds refusal_log_interval = std::chrono::seconds(60);
  // The pause after a transient accept failure, doubled after each further
  // one up to the maximum, and reset by the next accepted connection.
  std::chrono::nanoseconds first_backoff = std::chrono::milliseconds(10);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(1);
};

// The settings from the texts of ZELKOR_HANDSHAKE_TIMEOUT (a duration, for
// the handshake and the first message alike) and ZELKOR_FIRST_MESSAGE_LIMIT
// (bytes); a text missing or not readable keeps the default.
AcceptSettings accept_settings_from(const std::optional<std::string>& handshake_timeout,
                                    const std::optional<std::string>& first_message_limit);

// Serves one admitted connection; runs in that connection's own task. Its
// first receive yields the first message at once.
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

// One accept of a listening loop: nothing once a connection was taken and
// handed on, else why none was.
using AcceptOnce = std::function<Async<std::optional<AcceptError>>()>;

// The loop itself, for a listener of any kind: accepts with `accept_once`
// until it fails for good and returns that failure. A transient failure is
// logged as a warning and pauses accepting, by settings.first_backoff
// doubling up to settings.max_backoff, until a connection is taken again.
Async<CommError> accept_with_backoff(AcceptOnce accept_once, const AcceptSettings& settings);

}  // namespace zelkor::comm::server
