#pragma once
// The loops of a running worker, raced on the worker's event loop until the
// first one ends. Worker::run takes the receiving ends out of the Worker into
// LoopInputs, hands them here with the parts of the worker the loops share
// (LoopParts), and tears the worker down once this returns.
//
// Every loop that changes the task state takes one input at a time through
// state_step (lock, feed the driver, unlock, carry out the instructions)
// before it takes the next.

#include <cstdint>
#include <memory>
#include <variant>

#include "comm/comm.hpp"
#include "comm/server/accept_loop.hpp"
#include "core/base/types.hpp"
#include "runtime/async.hpp"
#include "runtime/queue.hpp"
#include "worker/base/outbound.hpp"
#include "worker/base/ports.hpp"
#include "worker/base/io_metrics.hpp"
#include "worker/base/state_cell.hpp"
#include "worker/execution/executor.hpp"
#include "worker/malloc_trim/jobs.hpp"
#include "worker/malloc_trim/policy.hpp"
#include "worker/spill/spill_pipeline.hpp"
#include "worker/spill/unspill_pipeline.hpp"

namespace zelkor::worker {

class ClientReadBudget;
class PeerTransfers;

struct LoopInputs {
  std::shared_ptr<comm::Comm> scheduler_comm;
  std::unique_ptr<comm::Listener> listener;
  runtime::Receiver<OutboundMessage> outbound_rx;
  runtime::Receiver<Kick> io_check_rx;
  runtime::Receiver<Kick> stop_rx;
  runtime::Receiver<spill::SpillResult> spill_result_rx;
  runtime::Receiver<spill::UnspillResult> unspill_result_rx;
  // Run's own handle of the task queue; each executor thread gets a clone.
  TaskReceiver task_rx;
  // Results of the executor threads.
  ResultReceiver result_rx;
  core::WorkerAddress address;
  std::uint64_t nthreads = 0;
  // The heartbeat's trim rules, read when the run started.
  malloc_trim::TrimSettings trim_settings;
  // The limits on a peer's connection before its first message.
  comm::server::AcceptSettings peer_accept;
};

// The parts of the worker that its loops share; the worker outlives the race,
// and so does the caller's LoopParts.
struct LoopParts {
  Stepper stepper;
  std::shared_ptr<const TransferPorts> ports;
  std::shared_ptr<PeerTransfers> peer_transfers;
  ClientReadBudget& client_reads;
  std::shared_ptr<WorkerIoMetrics> shared_metrics;
  runtime::Sender<OutboundMessage> outbound_tx;
  std::shared_ptr<const malloc_trim::GarbageCollector> collector;
  std::shared_ptr<WorkerStateCell> state;
  bool networked = false;
};

// Completes when the first loop ends; the others are cancelled where they
// stand. A loop's exception is rethrown.
runtime::Async<void> race_worker_loops(const LoopParts& parts, LoopInputs& inputs);

}  // namespace zelkor::worker
