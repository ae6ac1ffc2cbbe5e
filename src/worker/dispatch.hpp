#pragma once
// Carrying out the worker state's instructions. Worker::execute_instructions
// (in dispatch.cpp) runs one step's list; the pieces here need nothing of the
// Worker and are shared with other paths that hold lists of their own.

#include <string>

#include "core/worker/instructions.hpp"
#include "core/wire/messages/scheduler_message.hpp"
#include "runtime/queue.hpp"
#include "worker/executor.hpp"
#include "worker/outbound.hpp"

namespace zelkor::worker::dispatch {

// The reason the scheduler reads as "this holder lost the value".
inline constexpr const char* kDataNotFound = "data not found on source worker";

// The order a list is carried out in: every kind but Unspill and SpillToDisk
// in list order, then the Unspills, then the SpillToDisks, so that values
// leave memory only after everything that reads them was started.
core::worker::Instructions execution_order(core::worker::Instructions list);

// Queues a message for the scheduler, counting it as sent; a TaskFinished
// travels as its record so that the sender loop can merge completions.
// Dropped silently when the sender loop is gone.
void queue_for_scheduler(const runtime::Sender<OutboundMessage>& outbound, core::SchedulerMessage message);

// Queues a value for a client, counting it as sent.
void queue_for_client(const runtime::Sender<OutboundMessage>& outbound, core::DataForClientSpec value);

// Execute (to the executor threads), SendToScheduler and DeleteSpillFile
// (removed on the blocking pool, not awaited); any other kind is refused with
// a warning.
void execute_common_instruction(const TaskSender& tasks, const runtime::Sender<OutboundMessage>& outbound,
                                core::worker::WorkerInstruction instruction);

// "Discriminant(5)": an instruction kind as the refusal names it.
std::string instruction_kind(const core::worker::WorkerInstruction& instruction);

}  // namespace zelkor::worker::dispatch
