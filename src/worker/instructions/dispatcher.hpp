#pragma once
// Dispatcher: carries out a running worker's state instructions, on the
// worker's loop and without the state lock held. Each failure is logged,
// reported to the scheduler or turned into a pipeline result; nothing is
// returned. It reaches only the parts it is given: the state cell, the
// queues to the executor threads and to the scheduler, the client-read
// budget, the spill and unspill pipelines, the peer transfers and the ports
// a push is made with.

#include <memory>
#include <utility>
#include <vector>

#include "core/base/types.hpp"
#include "core/worker/instructions.hpp"
#include "runtime/async.hpp"
#include "runtime/queue.hpp"
#include "worker/base/outbound.hpp"
#include "worker/base/ports.hpp"
#include "worker/execution/executor.hpp"
#include "worker/spill/unspill_pipeline.hpp"

namespace zelkor::worker {

class ClientReadBudget;
class PeerTransfers;
namespace spill {
class SpillPipeline;
}

// Fixed with the worker; the referenced parts outlive the Dispatcher.
struct DispatchParts {
  WorkerStateCell& state;
  TaskSender tasks;
  runtime::Sender<OutboundMessage> outbound;
  // An Unspill that cannot be submitted is reported here, as failed.
  runtime::Sender<spill::UnspillResult> unspill_results;
  core::WorkerAddress address;
  ClientReadBudget& client_reads;
  spill::SpillPipeline& spill;
};

class Dispatcher final : public InstructionRunner {
 public:
  explicit Dispatcher(DispatchParts parts) : parts_(std::move(parts)) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // What may change until the worker runs, installed again on each change:
  // the transfer ports (values are serialized with their serializer; they
  // outlive the Dispatcher) and the peer transfers pushes go through.
  void install(const TransferPorts& ports, std::shared_ptr<PeerTransfers> transfers) {
    ports_ = &ports;
    transfers_ = std::move(transfers);
  }
  // The unspill pipeline, made when the worker runs; an Unspill before then
  // is reported as failed.
  void install_unspill(spill::UnspillPipeline& pipeline) { unspill_ = &pipeline; }

  // See InstructionRunner.
  runtime::Async<void> execute_instructions(core::worker::Instructions instructions) override;
  bool execute_at_once(core::worker::Instructions& instructions) override;
  bool at_once(const core::worker::Instructions& instructions) const override;

 private:
  void execute_without_waiting(core::worker::WorkerInstruction instruction);
  // Hands the Executes gathered since the last call to the executor threads
  // in one send, which wakes a sleeping thread once for all of them.
  void flush_tasks();
  runtime::Async<void> send_data_for_clients(std::vector<core::TaskKey> keys, core::ClientId client);
  runtime::Async<void> submit_unspill(core::worker::Unspill unspill);
  runtime::Async<void> submit_spill(core::worker::SpillToDisk spill);

  DispatchParts parts_;
  const TransferPorts* ports_ = nullptr;
  std::shared_ptr<PeerTransfers> transfers_;
  spill::UnspillPipeline* unspill_ = nullptr;
  // The Executes of the list being carried out (kept for its capacity).
  std::vector<ExecuteTask> pending_tasks_;
};

}  // namespace zelkor::worker
