#pragma once
// One message a worker queues for the scheduler. Completions and values for
// clients are kept as their records so that consecutive ones leave merged in
// one TasksFinished or DataForClients.

#include <variant>

#include "core/wire/messages/records.hpp"
#include "core/wire/messages/scheduler_message.hpp"

namespace zelkor::worker {

// Alternative order: a message sent unchanged, a task completion, a value
// for a client.
using OutboundMessage = std::variant<core::SchedulerMessage, core::TaskFinishedSpec, core::DataForClientSpec>;

}  // namespace zelkor::worker
