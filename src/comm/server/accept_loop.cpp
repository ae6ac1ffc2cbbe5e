#include "comm/server/accept_loop.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "comm/server/peer_line_limit.hpp"
#include "core/base/clock.hpp"
#include "core/base/duration.hpp"
#include "core/base/env.hpp"
#include "core/observe/log.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/race.hpp"
#include "runtime/task_set.hpp"

namespace zelkor::comm::server {

namespace {

using Established = CommResult<std::unique_ptr<Comm>>;

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The loop's account of connections it turned away, shared by the
// connection tasks of one listener (all on its loop).
class TurnedAway {
 public:
  TurnedAway(const AcceptSettings& settings) : target_(settings.log_target), limit_(settings.refusal_log_interval) {}

  // "Closed connection from {host}: {why}", unless a line about that host
  // was written within the interval.
  void note(core::LogLevel level, const std::string& host, std::string_view why) {
    if (!core::log_wanted(level, target_)) return;
    const std::string who = host.empty() ? std::string("an unknown peer") : host;
    const auto held = limit_.admit(who, core::steady_ns());
    if (!held) return;
    if (*held == 0) {
      ZLOG(level, target_, "Closed connection from {}: {}", who, why);
    } else {
      ZLOG(level, target_, "Closed connection from {}: {} ({} more from it not logged since the last line)", who, why,
           *held);
    }
  }

 private:
  std::string_view target_;
  PeerLineLimit limit_;
};

// Whether the connection may be served: its handshake and first message
// came in time, and the first frame was within the limit.
Async<bool> admit(Incoming& incoming, const AcceptSettings& settings, TurnedAway& log,
                  std::shared_ptr<Comm>& out) {
  const std::string host = incoming.peer_host();
  std::optional<Established> established = co_await establish_within(incoming, settings.handshake_timeout);
  if (!established) {
    log.note(core::LogLevel::Info, host,
             fmt::format("handshake not finished within {:.3f}s", seconds(settings.handshake_timeout)));
    co_return false;
  }
  if (!*established) {
    log.note(core::LogLevel::Debug, host, fmt::format("handshake failed: {}", established->error().debug_text()));
    co_return false;
  }
  std::shared_ptr<Comm> comm(std::move(**established));
  // Named, not a temporary of the co_await: g++ 12 would destroy it twice.
  auto reading = runtime::within(comm->read_first_message(settings.first_message_limit),
                                 settings.first_message_timeout);
  auto first = co_await std::move(reading);
  if (!first) {
    log.note(core::LogLevel::Info, host,
             fmt::format("no whole first message within {:.3f}s", seconds(settings.first_message_timeout)));
    comm->close();
    co_return false;
  }
  if (!*first) {
    const CommError& error = first->error();
    // A frame that does not decode, or is over the limit, is turned away; a
    // peer whose stream ended or failed left by itself.
    const bool refused = error.kind() == CommError::Kind::Serialization;
    log.note(refused ? core::LogLevel::Warn : core::LogLevel::Debug, host,
             fmt::format("{} its first message: {}", refused ? "refused" : "gone before", error.debug_text()));
    comm->close();
    co_return false;
  }
  out = std::move(comm);
  co_return true;
}

// One connection's task: admitted, then served.
Async<void> admit_and_serve(std::unique_ptr<Incoming> incoming, AcceptSettings settings, ServeConnection serve,
                            std::shared_ptr<TurnedAway> log) {
  std::shared_ptr<Comm> comm;
  if (!co_await admit(*incoming, settings, *log, comm)) co_return;
  incoming.reset();
  co_await serve(std::move(comm));
}

}  // namespace

AcceptSettings accept_settings_from(const std::optional<std::string>& handshake_timeout,
                                    const std::optional<std::string>& first_message_limit) {
  AcceptSettings s;
  s.handshake_timeout = core::duration_or(handshake_timeout, s.handshake_timeout);
  s.first_message_timeout = s.handshake_timeout;
  if (first_message_limit) {
    if (auto bytes = core::parse_u64_decimal(core::trim_white_space(*first_message_limit))) {
      s.first_message_limit = *bytes;
    }
  }
  return s;
}

Async<std::optional<Established>> establish_within(Incoming& incoming, std::chrono::nanoseconds timeout) {
  return runtime::within(incoming.establish(), timeout);
}

Async<CommError> accept_with_backoff(AcceptOnce accept_once, const AcceptSettings& settings) {
  auto pause = settings.first_backoff;
  for (;;) {
    auto failed = co_await accept_once();
    if (!failed) {
      pause = settings.first_backoff;
      continue;
    }
    if (!failed->transient) co_return std::move(failed->error);
    // The listener stays ready, so accepting at once would spin: pause,
    // longer each time, until open connections end and free some.
    ZLOG_WARN(settings.log_target, "{} failed: {}; accepting again in {} ms", settings.accept_label,
              failed->error.debug_text(), std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
    co_await runtime::sleep_for(pause);
    pause = std::min(pause * 2, settings.max_backoff);
  }
}

Async<CommError> accept_connections(Listener& listener, AcceptSettings settings, ServeConnection serve,
                                    std::shared_ptr<runtime::TaskSet> tasks) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto log = std::make_shared<TurnedAway>(settings);
  AcceptOnce accept_once = [&]() -> Async<std::optional<AcceptError>> {
    auto incoming = co_await listener.accept_incoming();
    if (!incoming) co_return std::move(incoming.error());
    auto connection = admit_and_serve(std::move(*incoming), settings, serve, log);
    if (tasks) {
      tasks->spawn(std::move(connection));
    } else {
      runtime::spawn(executor, std::move(connection));
    }
    co_return std::nullopt;
  };
  co_return co_await accept_with_backoff(accept_once, settings);
}

}  // namespace zelkor::comm::server
