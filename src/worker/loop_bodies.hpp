#pragma once
// The bodies of the raced loops, each running until its ending condition:
// - scheduler loop: the scheduler connection fails or sends Close;
// - sender loop: the outbound queue ends or a batch cannot be sent;
// - result, spill and unspill loops: their result queue ends;
// - I/O-check loop: the kick queue ends;
// - peer loop: the peer listener fails;
// - stop loop: the worker is asked to stop (request_stop, or a fatal state
//   error through Worker::fail).
// Every loop also ends on a fatal state error of its own step.

#include <cstddef>
#include <vector>

#include "core/base/types.hpp"
#include "core/wire/messages/message.hpp"
#include "core/wire/messages/worker_message.hpp"
#include "runtime/async.hpp"
#include "worker/base/client_reads.hpp"
#include "worker/base/io_metrics.hpp"
#include "worker/base/outbound.hpp"
#include "worker/base/ports.hpp"
#include "worker/loops.hpp"
#include "worker/transfer/landing.hpp"
#include "worker/transfer/peer_transfers.hpp"

namespace zelkor::worker {

// Most messages in one batch to the scheduler.
inline constexpr std::size_t kMaxSchedulerBatch = 20;

// Each loop takes its own input from `in` and reaches only the parts of the
// worker it names.
// The scheduler loop lands the values it is sent through `transfers`.
runtime::Async<void> scheduler_loop(const TransferPorts& worker, PeerTransfers& transfers, LoopInputs& in);
runtime::Async<void> sender_loop(ClientReadBudget& client_reads, LoopInputs& in);
runtime::Async<void> result_loop(Stepper stepper, LoopInputs& in);
runtime::Async<void> unspill_loop(Stepper stepper, LoopInputs& in);
// Spill writes also feed the disk-bandwidth estimate of `metrics`.
runtime::Async<void> spill_loop(Stepper stepper, WorkerIoMetrics& metrics, LoopInputs& in);
runtime::Async<void> io_check_loop(Stepper stepper, LoopInputs& in);
runtime::Async<void> stop_loop(LoopInputs& in);

// The peer connections' tasks hold `worker` and `transfers` while they run.
runtime::Async<void> peer_loop(std::shared_ptr<const TransferPorts> worker, std::shared_ptr<PeerTransfers> transfers,
                               LoopInputs& in);

// Handles one scheduler request; true when it asks the worker to close.
// False also when the state failed for good (the worker is stopping).
// `in_flight`: the value bytes the connection counted in flight for it.
runtime::Async<bool> handle_message(const TransferPorts& worker, PeerTransfers& transfers, core::WorkerMessage message,
                                    transfer::InboundShare in_flight = {});

// One batch for the scheduler, in queue order: consecutive completions
// become one TasksFinished from `worker`, consecutive values for clients one
// DataForClients; any other message goes out as it is and ends a run.
// `queued` is left empty with its capacity, for the next batch.
std::vector<core::Message> fold_outbound(std::vector<OutboundMessage>& queued, const core::WorkerAddress& worker);

}  // namespace zelkor::worker
