/*
 * Turns push requests into detached send tasks and hands received batches to the landing code.
 * Both push methods share the manager made on first use, so a later push finds the pipelines of
 * earlier ones. A spilled key takes the ordinary route: its path is ignored, since the task looks
 * the key up itself.
 */
#include "worker/transfer/pipelined_transfers.hpp"

#include <utility>

#include "runtime/event_loop.hpp"
#include "worker/transfer/send_task.hpp"

namespace zelkor::worker::transfer {

const std::shared_ptr<SendPipelineManager>& PipelinedPeerTransfers::manager(const TransferPorts& w) {
  if (!manager_) {
    manager_ = std::make_shared<SendPipelineManager>(w.peer_transport, w.metrics, w.outbound, w.address, settings_);
  }
  return manager_;
}

void PipelinedPeerTransfers::send_data_to_worker(const TransferPorts& w, std::vector<core::TaskKey> keys,
                                                 core::WorkerAddress to_worker) {
  // The task takes over the keys and address and shares the manager, so it can outlive this call.
  // Failures surface inside the task, not here.
  runtime::spawn(*runtime::current_executor(),
                 execute_send_data_to_worker_pipelined(manager(w), std::move(keys), std::move(to_worker), w.state,
                                                       w.serialize));
}

void PipelinedPeerTransfers::send_spilled_to_worker(const TransferPorts& w, std::string, core::TaskKey key,
                                                    core::WorkerAddress to_worker) {
  send_data_to_worker(w, {std::move(key)}, std::move(to_worker));
}

runtime::Async<void> PipelinedPeerTransfers::land(const TransferPorts& w, ReceivedBatch batch) {
  auto landing = process_received_keys(w, std::move(batch), spill_);
  co_await std::move(landing);
}

}  // namespace zelkor::worker::transfer
