/*
 * Sends cluster-wide requests from the calling thread. A restart registers a reply slot under a
 * fresh id, queues the request, waits for the answer and only then resets the client's local
 * state. Closing a worker just queues its request and waits for no reply.
 */
#include "client/cluster_control.hpp"

#include <chrono>
#include <utility>

#include "client/process_ids.hpp"
#include "client/reply_wait.hpp"
#include "client/timeouts.hpp"
#include "core/base/error.hpp"
#include "core/observe/tracing.hpp"

namespace zelkor::client {

core::Result<void> restart_cluster(ClientShared& shared, const ClientBackend& backend, double timeout_seconds) {
  auto timeout = timeout_duration("timeout", timeout_seconds);
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  const std::uint64_t id = next_restart_id();
  // Registered before the request is queued, so a fast reply already finds its entry. Each failure
  // path below must remove the entry again, or it would stay in the pending table.
  auto reply = shared.pending_restarts().register_reply(id);
  constexpr std::string_view kLost = "Connection to scheduler closed before restart completed";
  if (auto queued = send_while_connected(shared, backend, core::to_scheduler::Restart{shared.client_id(), id}, kLost);
      !queued) {
    shared.pending_restarts().remove(id);
    return queued;
  }
  // The deadline counts from here, after the request was queued.
  auto done = wait_for_reply(reply, shared, std::chrono::steady_clock::now() + *timeout);
  if (!done) {
    shared.pending_restarts().remove(id);
    if (done.error() == ReplyWaitEnd::TimedOut) {
      return core::fail("client.restart() did not complete within " + seconds_text(timeout_seconds) + "s",
                        core::ErrorCode::kTimedOut);
    }
    return core::fail(shared.connection_lost_text(kLost), core::ErrorCode::kConnectionLost);
  }
  // Reached only after a completed reply; a timed-out or lost restart leaves the client's current
  // generation in place.
  shared.note_cluster_restart();
  // What was traced so far describes work that no longer exists.
  (void)core::take_spans();
  return {};
}

core::Result<void> request_close_worker(const ClientShared& shared, const ClientBackend& backend,
                                        core::WorkerAddress worker, std::string reason) {
  return send_while_connected(shared, backend, core::to_scheduler::CloseWorker{std::move(worker), std::move(reason)},
                              "Connection to scheduler closed before close_worker was sent");
}

}  // namespace zelkor::client
