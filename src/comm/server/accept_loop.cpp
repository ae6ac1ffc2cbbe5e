#include "comm/server/accept_loop.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/observe/log.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/race.hpp"
#include "runtime/task_set.hpp"

namespace zelkor::comm::server {

namespace {

using Established = CommResult<std::unique_ptr<Comm>>;

// One connection's task: its handshake under the deadline, then serve.
Async<void> establish_and_serve(std::unique_ptr<Incoming> incoming, AcceptSettings settings,
                                ServeConnection serve) {
  std::optional<Established> established = co_await establish_within(*incoming, settings.handshake_timeout);
  if (!established) {
    ZLOG_DEBUG(settings.log_target, "Incoming connection gave up: handshake not finished within {:.3f}s",
               std::chrono::duration<double>(settings.handshake_timeout).count());
    co_return;
  }
  if (!*established) {
    ZLOG_DEBUG(settings.log_target, "Incoming connection failed its handshake: {}",
               established->error().debug_text());
    co_return;
  }
  std::shared_ptr<Comm> comm(std::move(**established));
  incoming.reset();
  co_await serve(std::move(comm));
}

}  // namespace

Async<std::optional<Established>> establish_within(Incoming& incoming, std::chrono::nanoseconds timeout) {
  return runtime::within(incoming.establish(), timeout);
}

Async<CommError> accept_connections(Listener& listener, AcceptSettings settings, ServeConnection serve,
                                    std::shared_ptr<runtime::TaskSet> tasks) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto pause = settings.first_backoff;
  for (;;) {
    auto incoming = co_await listener.accept_incoming();
    if (!incoming) {
      if (!incoming.error().transient) co_return std::move(incoming.error().error);
      ZLOG_WARN(settings.log_target, "Accepting a connection failed: {}; accepting again in {} ms",
                incoming.error().error.debug_text(),
                std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
      co_await runtime::sleep_for(pause);
      pause = std::min(pause * 2, settings.max_backoff);
      continue;
    }
    pause = settings.first_backoff;
    auto connection = establish_and_serve(std::move(*incoming), settings, serve);
    if (tasks) {
      tasks->spawn(std::move(connection));
    } else {
      runtime::spawn(executor, std::move(connection));
    }
  }
}

}  // namespace zelkor::comm::server
