#pragma once
// The worker's peer transfers: each push is a send task on the worker's loop
// feeding the destination's send pipeline (one manager of pipelines per
// worker, made on the first push), and each received batch lands in memory
// or straight on disk.

#include <memory>
#include <string>
#include <vector>

#include "worker/spill/spill_settings.hpp"
#include "worker/transfer/peer_transfers.hpp"
#include "worker/transfer/pipeline_manager.hpp"
#include "worker/transfer/transfer_settings.hpp"

namespace zelkor::worker::transfer {

class PipelinedPeerTransfers final : public PeerTransfers {
 public:
  PipelinedPeerTransfers(TransferSettings settings, spill::SpillSettings spill)
      : settings_(settings), spill_(spill) {}

  void send_data_to_worker(const TransferPorts& worker, std::vector<core::TaskKey> keys,
                           core::WorkerAddress to_worker) override;
  // The key is looked up again, so a value read back meanwhile is sent
  // from memory.
  void send_spilled_to_worker(const TransferPorts& worker, std::string path, core::TaskKey key,
                              core::WorkerAddress to_worker) override;
  runtime::Async<void> land(const TransferPorts& worker, ReceivedBatch batch) override;

 private:
  const std::shared_ptr<SendPipelineManager>& manager(const TransferPorts& worker);

  const TransferSettings settings_;
  const spill::SpillSettings spill_;
  // Made on the first push; the worker's loop is its only user.
  std::shared_ptr<SendPipelineManager> manager_;
};

}  // namespace zelkor::worker::transfer
