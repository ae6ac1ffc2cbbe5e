#pragma once
// PeerSendPipeline: one worker's transfers to one destination over one
// connection, in two stages on the worker's event loop joined by queues of
// 8: the compressor turns each prepared transfer into compression containers
// on the blocking pool (priors learnt per key prefix), the writer merges the
// transfers already waiting (up to the merge size), takes a permit of the
// worker's write limiter and writes them as one data frame within the send
// time-out, then does the write's bookkeeping.
//
// The pipeline never retries. A write that fails or times out closes the
// connection and marks the pipeline failed for good; its keys, and those of
// every transfer that reaches the writer afterwards, are reported to the
// scheduler as TransferFailed. So is a transfer whose compression fails.
//
// Loop thread only. Dropping the last handle closes the input queue: the
// stages finish what is queued and end by themselves.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "comm/comm.hpp"
#include "core/base/types.hpp"
#include "runtime/async.hpp"
#include "runtime/queue.hpp"
#include "runtime/semaphore.hpp"
#include "worker/base/io_metrics.hpp"
#include "worker/base/outbound.hpp"
#include "worker/transfer/transfers.hpp"

namespace zelkor::worker::transfer {

// Transfers waiting between two stages of a pipeline.
inline constexpr std::size_t kPipelineQueueCapacity = 8;

struct PipelineParams {
  std::shared_ptr<comm::Comm> connection;
  std::shared_ptr<WorkerIoMetrics> metrics;
  runtime::Sender<OutboundMessage> outbound;
  // This worker's address: the sender of every TransferFailed.
  core::WorkerAddress address;
  // Shared by the writers of every pipeline of the worker.
  std::shared_ptr<runtime::AsyncSemaphore> write_limiter;
  std::chrono::nanoseconds send_timeout{0};
  std::uint64_t merge_bytes = 0;
  // Replaces the measured link bandwidth when set (bytes per second).
  std::optional<double> net_bandwidth_override;
};

class PeerSendPipeline {
 public:
  // Starts both stages on the calling task's loop.
  static std::shared_ptr<PeerSendPipeline> start(PipelineParams params);

  PeerSendPipeline(const PeerSendPipeline&) = delete;
  PeerSendPipeline& operator=(const PeerSendPipeline&) = delete;

  // Queues a transfer, waiting while 8 are queued. False when the
  // compressor stage has ended; the transfer is dropped then.
  runtime::Async<bool> submit(PreparedTransfer transfer) const;

  // A write failed: the pipeline is to be replaced.
  bool dead() const noexcept { return failed_->load(std::memory_order_acquire); }

 private:
  PeerSendPipeline(runtime::Sender<PreparedTransfer> queue, std::shared_ptr<std::atomic<bool>> failed)
      : queue_(std::move(queue)), failed_(std::move(failed)) {}

  runtime::Sender<PreparedTransfer> queue_;
  std::shared_ptr<std::atomic<bool>> failed_;
};

// Takes the transfers already waiting in `waiting` into `write`, in queue
// order, until the write holds `merge_bytes` logical bytes or more (0: the
// write stays alone).
void merge_waiting(CompressedTransfer& write, runtime::Receiver<CompressedTransfer>& waiting,
                   std::uint64_t merge_bytes);

// Reasons the writer reports with TransferFailed.
inline constexpr const char* kPipelineAlreadyFailed = "peer send pipeline already failed";
inline constexpr const char* kConnectionAlreadyClosed = "peer send pipeline connection already closed";
inline constexpr const char* kWriteLimiterClosed = "peer write limiter closed";

}  // namespace zelkor::worker::transfer
