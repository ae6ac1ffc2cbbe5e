#pragma once
// The send-failure handler: a sender whose batch send failed or timed out
// reports (peer, connection) here and ends. The connection is closed either
// way, since a half-written frame may be on it. While it is still the peer's
// current connection, the peer's entry and sender go too and the state
// forgets the peer: a registered worker is removed; a client is let go as if
// its connection had ended, so that nothing is left waiting on it. A failure
// on a connection the peer has since replaced touches nothing else.

#include <memory>

#include "comm/server/connection_manager.hpp"
#include "core/scheduler/tables.hpp"
#include "runtime/queue.hpp"
#include "scheduler/outbound/outbound.hpp"

namespace zelkor::scheduler {

using core::scheduler::SchedulerState;

// Handles one failure; the messages the state produces are queued.
void handle_send_failure(SchedulerState& state, OutboundSenders& senders,
                         comm::server::ConnectionManager& connections, SendFailure failure);

// Takes failures until the queue ends or one of the three is gone.
Async<void> run_send_failure_handler(runtime::Receiver<SendFailure> failures, std::weak_ptr<SchedulerState> state,
                                     std::weak_ptr<OutboundSenders> senders,
                                     std::weak_ptr<comm::server::ConnectionManager> connections);

}  // namespace zelkor::scheduler
