/*
 * Queues requests for the scheduler and turns a query's single reply, or its failure, into a
 * result. query_scheduler registers a waiter under a new id, sends through send_while_connected
 * and blocks in wait_for_reply, while the connection thread answers by the same id through the
 * table in ClientShared.
 */
#include "client/reply_wait.hpp"

#include <fmt/format.h>

#include "client/process_ids.hpp"
#include "client/timeouts.hpp"
#include "core/base/error.hpp"

namespace zelkor::client {

core::Result<void> send_while_connected(const ClientShared& shared, const ClientBackend& backend,
                                        core::SchedulerMessage message, std::string_view lost_text) {
  // A loss always records its reason; a client its owner closed has none
  // and keeps the queue's own refusal.
  if (shared.disconnect_reason()) return core::fail(shared.connection_lost_text(lost_text), core::ErrorCode::kConnectionLost);
  if (auto queued = backend.send(std::move(message)); !queued) return core::fail(queued.error().message, core::ErrorCode::kFailed);
  return {};
}

core::Result<core::SchedulerQueryResponse> query_scheduler(
    ClientShared& shared, const ClientBackend& backend,
    const std::function<core::SchedulerMessage(std::uint64_t query_id)>& make_query,
    std::chrono::nanoseconds time_limit) {
  const std::uint64_t id = next_query_id();
  // Registered before the send, because an answer that arrives with no waiter is dropped and the
  // call would then run into its time limit.
  auto reply = shared.pending_queries().register_reply(id);
  constexpr std::string_view kLost = "Connection to scheduler closed before query completed";
  if (auto queued = send_while_connected(shared, backend, make_query(id), kLost); !queued) {
    shared.pending_queries().remove(id);
    return std::unexpected(std::move(queued.error()));
  }
  // The limit starts once the query is queued and is tested after whole slices of 100 ms, so a
  // limit of 50 ms ends after about 100.
  auto answer = wait_for_reply(reply, shared, std::chrono::steady_clock::now() + time_limit);
  if (answer) return std::move(*answer);
  // A reply that comes after this finds no waiter and is dropped.
  shared.pending_queries().remove(id);
  switch (answer.error()) {
    case ReplyWaitEnd::ChannelClosed:
      return core::fail("Query failed", core::ErrorCode::kFailed);
    case ReplyWaitEnd::TimedOut:
      return core::fail(fmt::format("Scheduler did not answer the query within {}s",
                                    seconds_text(std::chrono::duration<double>(time_limit).count())),
                        core::ErrorCode::kTimedOut);
    case ReplyWaitEnd::Disconnected:
      break;
  }
  return core::fail(shared.connection_lost_text(kLost), core::ErrorCode::kConnectionLost);
}

}  // namespace zelkor::client
