/*
 * Takes failed sends off a queue and clears up after each in one synchronous step. Whether the
 * connection manager still held the failed connection decides how far that goes: if so, the peer's
 * sender is dropped and the state handles the loss, its resulting messages going out through the
 * remaining senders; if not, only a sender still bound to the old connection goes.
 */
#include "scheduler/outbound/send_failures.hpp"

#include <utility>

#include "core/observe/log.hpp"
#include "core/scheduler/dispatch.hpp"
#include "scheduler/parts/state_time.hpp"

namespace zelkor::scheduler {

void handle_send_failure(SchedulerState& state, OutboundSenders& senders,
                         comm::server::ConnectionManager& connections, SendFailure failure) {
  const core::SharedText& peer = failure.peer;
  failure.connection->close();
  if (!connections.remove_connection(peer, failure.connection.get())) {
    senders.remove_if_bound(peer, failure.connection.get());
    ZLOG_DEBUG("lifecycle", "Ignoring stale outbound send failure for {}", peer.view());
    return;
  }
  // By now the peer has neither connection nor sender, so a message the state still addresses to
  // it below is dropped instead of landing on the queue of an ended task.
  senders.remove_peer(peer);
  MessageMaps out;
  if (state.view().is_worker(peer)) {
    out = core::scheduler::handle_worker_send_failure(state, peer, time_now());
  } else if (core::scheduler::SchedulerStateView(state).clients().contains(peer)) {
    // Its connection is gone for good: what it asked for is let go.
    out = core::scheduler::handle_scheduler_message(
        state, core::SchedulerMessage(core::to_scheduler::PeerDisconnected{peer, "scheduler outbound send failed"}),
        time_now());
  }
  if (!out.empty()) senders.queue_messages(connections, std::move(out));
}

Async<void> run_send_failure_handler(runtime::Receiver<SendFailure> failures, std::weak_ptr<SchedulerState> state,
                                     std::weak_ptr<OutboundSenders> senders,
                                     std::weak_ptr<comm::server::ConnectionManager> connections) {
  for (;;) {
    auto failure = co_await failures.recv();
    if (!failure) co_return;
    // Locked anew for each failure and released at the end of the turn, so the handler keeps none
    // of the three alive while it waits for the next one.
    auto s = state.lock();
    auto o = senders.lock();
    auto c = connections.lock();
    if (!s || !o || !c) co_return;
    handle_send_failure(*s, *o, *c, std::move(*failure));
  }
}

}  // namespace zelkor::scheduler
