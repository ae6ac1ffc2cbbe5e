#pragma once
// SendPipelineManager: a worker's registry of send pipelines, one live
// pipeline (and connection) per destination, made on the first send to it
// and kept for the worker's life. A pipeline whose write failed is evicted
// by the next send to its destination, which connects again. Sends that
// start together to a new destination open one connection: the first
// connects under the destination's own lock, the others wait and take its
// pipeline.
//
// Loop thread only: the worker's send tasks share it on the worker's loop.

#include <map>
#include <memory>
#include <string>

#include "comm/comm.hpp"
#include "core/base/error.hpp"
#include "core/base/types.hpp"
#include "runtime/async.hpp"
#include "runtime/queue.hpp"
#include "runtime/semaphore.hpp"
#include "worker/base/io_metrics.hpp"
#include "worker/base/outbound.hpp"
#include "worker/transfer/send_pipeline.hpp"
#include "worker/transfer/transfer_settings.hpp"

namespace zelkor::worker::transfer {

class SendPipelineManager {
 public:
  SendPipelineManager(std::shared_ptr<comm::Transport> transport, std::shared_ptr<WorkerIoMetrics> metrics,
                      runtime::Sender<OutboundMessage> outbound, core::WorkerAddress address,
                      TransferSettings settings);

  // The live pipeline to `peer`, connecting first when there is none; the
  // error is kConnectionLost, "Failed to connect to <peer>: <error>".
  runtime::Async<core::Result<std::shared_ptr<PeerSendPipeline>>> get_pipeline(
      const core::WorkerAddress& peer);

  const core::WorkerAddress& address() const noexcept { return address_; }
  const std::shared_ptr<WorkerIoMetrics>& metrics() const noexcept { return metrics_; }
  const runtime::Sender<OutboundMessage>& outbound() const noexcept { return outbound_; }

 private:
  // The live pipeline to `peer` if there is one; a dead one is evicted.
  std::shared_ptr<PeerSendPipeline> live_pipeline(const std::string& peer);

  const std::shared_ptr<comm::Transport> transport_;
  const std::shared_ptr<WorkerIoMetrics> metrics_;
  const runtime::Sender<OutboundMessage> outbound_;
  const core::WorkerAddress address_;
  const TransferSettings settings_;
  const std::shared_ptr<runtime::AsyncSemaphore> write_limiter_;
  std::map<std::string, std::shared_ptr<PeerSendPipeline>> pipelines_;
  // Entries are made on the first send to an address and kept.
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>> connect_locks_;
};

}  // namespace zelkor::worker::transfer
