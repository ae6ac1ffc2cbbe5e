#include "client/reply_wait.hpp"

#include <fmt/format.h>

#include "client/failure.hpp"
#include "client/process_ids.hpp"
#include "client/timeouts.hpp"

namespace zelkor::client {

core::Result<core::SchedulerQueryResponse> query_scheduler(
    ClientShared& shared, const ClientBackend& backend,
    const std::function<core::SchedulerMessage(std::uint64_t query_id)>& make_query,
    std::chrono::nanoseconds time_limit) {
  const std::uint64_t id = next_query_id();
  auto reply = shared.pending_queries().register_reply(id);
  if (auto queued = backend.send(make_query(id)); !queued) {
    shared.pending_queries().remove(id);
    return core::fail(queued.error().message, kRuntimeError);
  }
  auto answer = wait_for_reply(reply, shared, std::chrono::steady_clock::now() + time_limit);
  if (answer) return std::move(*answer);
  shared.pending_queries().remove(id);
  switch (answer.error()) {
    case ReplyWaitEnd::ChannelClosed:
      return core::fail("Query failed", kRuntimeError);
    case ReplyWaitEnd::TimedOut:
      return core::fail(fmt::format("Scheduler did not answer the query within {}s",
                                    seconds_text(std::chrono::duration<double>(time_limit).count())),
                        kTimeoutError);
    case ReplyWaitEnd::Disconnected:
      break;
  }
  return core::fail(shared.connection_lost_text("Connection to scheduler closed before query completed"),
                    kConnectionError);
}

}  // namespace zelkor::client
