/*
 * Hands out one send pipeline per destination and connects on demand. get_pipeline looks in the
 * registry, takes the destination's own mutex if nothing live is there, looks again, and then
 * connects, sends an opening frame and registers the new pipeline. The maps have no lock of their
 * own, which works because they are touched on the loop thread only.
 */
#include "worker/transfer/pipeline_manager.hpp"

#include <utility>

#include "comm/data_frame.hpp"
#include "core/base/clock.hpp"
#include "core/observe/log.hpp"

namespace zelkor::worker::transfer {

SendPipelineManager::SendPipelineManager(std::shared_ptr<comm::Transport> transport,
                                         std::shared_ptr<WorkerIoMetrics> metrics,
                                         runtime::Sender<OutboundMessage> outbound, core::WorkerAddress address,
                                         TransferSettings settings)
    : transport_(std::move(transport)),
      metrics_(std::move(metrics)),
      outbound_(std::move(outbound)),
      address_(std::move(address)),
      settings_(settings),
      write_limiter_(std::make_shared<runtime::AsyncSemaphore>(settings.write_concurrency)) {}

std::shared_ptr<PeerSendPipeline> SendPipelineManager::live_pipeline(const std::string& peer) {
  auto it = pipelines_.find(peer);
  if (it == pipelines_.end()) return nullptr;
  // Death is noticed only here, at the next lookup. Senders that still hold the evicted pipeline
  // keep it alive through their shared_ptr.
  if (!it->second->dead()) return it->second;
  ZLOG_INFO("zelkor_worker::transfer", "Evicting dead send pipeline to {}, reconnecting", peer);
  pipelines_.erase(it);
  return nullptr;
}

runtime::Async<core::Result<std::shared_ptr<PeerSendPipeline>>> SendPipelineManager::get_pipeline(
    const core::WorkerAddress& to) {
  // `to` is a reference and is not read after the first suspension; this copy serves the rest of
  // the coroutine.
  const std::string peer = to.str();
  if (auto live = live_pipeline(peer)) co_return live;
  auto& lock = connect_locks_[peer];
  if (!lock) lock = std::make_shared<runtime::AsyncMutex>();
  // Held across the connect: one attempt per destination at a time.
  auto connecting = lock;
  auto guard = co_await connecting->lock();
  // Needed after the wait: if two sends to a new peer start together, the second gets the mutex
  // once the first has registered its pipeline, and takes that one.
  if (auto live = live_pipeline(peer)) co_return live;
  auto connect = transport_->connect(peer);
  auto connected = co_await std::move(connect);
  // A failure registers nothing, so the next sender in line for the mutex makes its own attempt.
  if (!connected) {
    co_return core::fail("Failed to connect to " + peer + ": " + connected.error().debug_text(),
                         core::ErrorCode::kConnectionLost);
  }
  std::shared_ptr<comm::Comm> connection(std::move(*connected));
  // A listener serves a connection once its first message has come, and
  // takes only a small one: a frame of no values, naming the sender, goes
  // ahead of the first (maybe very large) value.
  auto opening = connection->send_precompressed(peer, {}, address_.str(), core::now_ns(), comm::PreCompressedReceiveData{});
  auto opened = co_await std::move(opening);
  if (!opened) {
    co_return core::fail("Failed to connect to " + peer + ": " + opened.error().debug_text(),
                         core::ErrorCode::kConnectionLost);
  }
  // Pipelines share one write_limiter_, made with write_concurrency, so that limit spans
  // destinations instead of applying to each.
  auto pipeline = PeerSendPipeline::start(PipelineParams{.connection = std::move(connection),
                                                         .metrics = metrics_,
                                                         .outbound = outbound_,
                                                         .address = address_,
                                                         .write_limiter = write_limiter_,
                                                         .send_timeout = settings_.send_timeout,
                                                         .merge_bytes = settings_.merge_bytes,
                                                         .net_bandwidth_override = settings_.net_bandwidth_override});
  // Registered only after the opening frame went out, so other senders never find a half-opened
  // connection.
  pipelines_.insert_or_assign(peer, pipeline);
  co_return pipeline;
}

}  // namespace zelkor::worker::transfer
