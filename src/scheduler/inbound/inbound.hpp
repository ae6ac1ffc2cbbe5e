#pragma once
// The inbound chunk handler: every chunk a worker or client sends reaches the
// scheduler here, through the connection server. A chunk is coalesced, and
// each message goes through one switch that keeps what needs input or output
// and hands the rest to the core's dispatch (in one synchronous step, so no
// other scheduler task runs in between); everything the state says in return
// is handed to the outbound senders in one call. Expression submissions and
// the answers to state queries leave as tasks of their own, started after the
// chunk.

#include <memory>
#include <vector>

#include "comm/server/connection_manager.hpp"
#include "core/base/shared_text.hpp"
#include "core/wire/messages/message.hpp"
#include "scheduler/inbound/inbound_parts.hpp"

namespace zelkor::scheduler {

// The handler the connection server calls once per chunk; it holds its own
// references to the parts.
comm::server::MessageBatchHandler create_batch_handler(InboundParts parts);

// The handler's body: applies one chunk from `peer`.
void handle_message_batch(const InboundParts& parts, const core::SharedText& peer, std::vector<core::Message> chunk,
                          comm::server::ConnectionManager& connections);

}  // namespace zelkor::scheduler
