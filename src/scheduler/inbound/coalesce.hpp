#pragma once
// Coalescing of one inbound chunk before it is applied: a run of task
// completions becomes one TasksFinished per worker, a run of client data one
// DataForClients, and consecutive DataReceived of the same transfer pair one
// DataReceived, so that the state machine handles each group in one call.
// Pure: no state, no clock but the process-wide trace-id counters.

#include <vector>

#include "core/wire/messages/message.hpp"

namespace zelkor::scheduler {

// Walks the chunk in order. Three groups are open at a time: the
// completions per worker (emitted per worker, in order of each worker's
// first completion), the client data, and one pending DataReceived. A
// completion closes the other two groups, client data closes the
// completions and the receipt, a receipt closes the completions and the
// client data (and a receipt of another pair), and any other message
// closes all three before it is passed on unchanged. The order between
// kinds is kept, and so is each worker's completion order. Each single
// DataForClient is given a fresh trace context.
std::vector<core::Message> batch_inbound_scheduler_messages(std::vector<core::Message> chunk);

}  // namespace zelkor::scheduler
