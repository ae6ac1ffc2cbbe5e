#pragma once
// The pieces of instruction execution that need no part of a running worker
// beyond its queues, shared by the Dispatcher and the heartbeat's own lists.

#include <string>

#include "core/worker/instructions.hpp"
#include "runtime/queue.hpp"
#include "worker/base/outbound.hpp"
#include "worker/execution/executor.hpp"

namespace zelkor::worker::dispatch {

// The order a list is carried out in: every kind but Unspill and SpillToDisk
// in list order, then the Unspills, then the SpillToDisks, so that values
// leave memory only after everything that reads them was started.
core::worker::Instructions execution_order(core::worker::Instructions list);

// The executor threads' form of an Execute.
ExecuteTask execute_task(core::worker::Execute&& execute);

// Execute (to the executor threads), SendToScheduler and DeleteSpillFile
// (removed on the blocking pool, not awaited); any other kind is refused with
// a warning.
void execute_common_instruction(const TaskSender& tasks, const runtime::Sender<OutboundMessage>& outbound,
                                core::worker::WorkerInstruction instruction);

// "Discriminant(5)": an instruction kind as the refusal names it.
std::string instruction_kind(const core::worker::WorkerInstruction& instruction);

}  // namespace zelkor::worker::dispatch
