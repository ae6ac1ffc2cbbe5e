#pragma once
// Waiting on a calling thread for the single reply of a request sent over a
// client's connection (a state query, a restart, an expression submission).
// The wait runs in slices and checks the connection after each, so a lost
// connection ends it within one slice instead of leaving it waiting for a
// reply that can no longer come.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "client/backend.hpp"
#include "client/shared_state.hpp"
#include "core/base/blocking_queue.hpp"
#include "core/base/error.hpp"
#include "core/wire/messages/query_response.hpp"
#include "core/wire/messages/scheduler_message.hpp"

namespace zelkor::client {

// The longest a waiter sleeps before it looks at the connection again.
inline constexpr std::chrono::milliseconds kWaitSlice{100};

enum class ReplyWaitEnd {
  ChannelClosed,  // the reply channel closed without a reply
  Disconnected,   // the connection was lost (or the client closed)
  TimedOut,       // the deadline passed
};

// Waits in slices of kWaitSlice for the reply. After each empty slice: a
// closed channel, then a lost connection, then a passed deadline end the
// wait, in that order; without a deadline only the first two do.
template <class T>
std::expected<T, ReplyWaitEnd> wait_for_reply(core::BlockingReceiver<T>& reply, const ClientShared& shared,
                                              std::optional<std::chrono::steady_clock::time_point> deadline =
                                                  std::nullopt) {
  for (;;) {
    if (auto item = reply.recv_for(kWaitSlice)) return std::move(*item);
    if (reply.closed()) return std::unexpected(ReplyWaitEnd::ChannelClosed);
    if (!shared.connected()) return std::unexpected(ReplyWaitEnd::Disconnected);
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::unexpected(ReplyWaitEnd::TimedOut);
  }
}

// The lost-connection text of calls that submit tasks.
inline constexpr std::string_view kLostBeforeSubmission = "Connection to scheduler closed before the tasks were submitted";

// Queues `message` for a call whose work needs it to reach the scheduler. A
// lost connection fails the call at once, before a message that could only
// be dropped is queued: `lost_text` with the disconnect suffix and a full
// stop (kConnectionLost). A client closed by its owner fails with the
// queue's text (kFailed).
core::Result<void> send_while_connected(const ClientShared& shared, const ClientBackend& backend,
                                        core::SchedulerMessage message, std::string_view lost_text);

// How long a state query waits for its answer. The scheduler answers every
// query, but an answer it fails to write is lost while the connection stays
// up; without a limit the caller would wait for ever.
inline constexpr std::chrono::seconds kQueryTimeLimit{30};

// One state query's round trip: takes a query id, registers the reply,
// queues the query `make_query(id)` builds and waits for the answer at most
// `time_limit`. Errors: those of send_while_connected when the query cannot
// be queued; "Query
// failed" when the reply channel closes (kFailed); "Connection to
// scheduler closed before query completed" with the disconnect suffix and a
// full stop when the connection is lost meanwhile (kConnectionLost);
// "Scheduler did not answer the query within <seconds>s" when the time runs
// out (kTimedOut). A query that ends without an answer removes its
// entry.
// The caller checks the reply's variant.
core::Result<core::SchedulerQueryResponse> query_scheduler(
    ClientShared& shared, const ClientBackend& backend,
    const std::function<core::SchedulerMessage(std::uint64_t query_id)>& make_query,
    std::chrono::nanoseconds time_limit = kQueryTimeLimit);

}  // namespace zelkor::client
