#include "client/reply_wait.hpp"

#include "client/failure.hpp"
#include "client/process_ids.hpp"

namespace zelkor::client {

core::Result<core::SchedulerQueryResponse> query_scheduler(
    ClientShared& shared, const ClientBackend& backend,
    const std::function<core::SchedulerMessage(std::uint64_t query_id)>& make_query) {
  const std::uint64_t id = next_query_id();
  auto reply = shared.pending_queries().register_reply(id);
  if (auto queued = backend.send(make_query(id)); !queued) {
    return core::fail(queued.error().message, kRuntimeError);
  }
  auto answer = wait_for_reply(reply, shared);
  if (answer) return std::move(*answer);
  shared.pending_queries().remove(id);
  if (answer.error() == ReplyWaitEnd::ChannelClosed) return core::fail("Query failed", kRuntimeError);
  return core::fail(shared.connection_lost_text("Connection to scheduler closed before query completed"),
                    kConnectionError);
}

}  // namespace zelkor::client
