/*
 * Answers both kinds of push with a refusal and turns received data into a state step. Either push
 * method ends in refuse, which logs and then queues one TransferFailed naming the keys. A landing
 * deserializes the values one by one, then puts them into the state together.
 */
#include "worker/peer_transfers.hpp"

#include <utility>

#include "core/observe/log.hpp"
#include "core/worker/driver.hpp"
#include "worker/dispatch.hpp"
#include "worker/state_step.hpp"
#include "worker/worker.hpp"

namespace zelkor::worker {

namespace {

void refuse(Worker& w, std::vector<core::TaskKey> keys, core::WorkerAddress to_worker) {
  // Logged first, because the message built below moves keys and to_worker away.
  ZLOG_ERROR("transfers", "Cannot push {} keys to {}: {}", keys.size(), to_worker.view(), kPeerTransfersUnavailable);
  dispatch::queue_for_scheduler(w.outbound_tx(), core::to_scheduler::TransferFailed{.keys = std::move(keys),
                                                                                   .from_worker = w.address(),
                                                                                   .to_worker = std::move(to_worker),
                                                                                   .reason = kPeerTransfersUnavailable});
}

}  // namespace

void BasicPeerTransfers::send_data_to_worker(Worker& w, std::vector<core::TaskKey> keys,
                                             core::WorkerAddress to_worker) {
  refuse(w, std::move(keys), std::move(to_worker));
}

// The path is ignored, so the spill file is not opened here; the key is reported as a list of one.
void BasicPeerTransfers::send_spilled_to_worker(Worker& w, std::string, core::TaskKey key,
                                                core::WorkerAddress to_worker) {
  refuse(w, {std::move(key)}, std::move(to_worker));
}

runtime::Async<void> BasicPeerTransfers::land_received(Worker& w, core::to_worker::ReceiveData data,
                                                       std::uint64_t received_ns) {
  namespace cw = core::worker;
  cw::inputs::LandInMemory landing;
  landing.received.from_worker = std::move(data.from_worker);
  landing.received.values.reserve(data.keys.size());
  for (auto& entry : data.keys) {
    // Deserializing happens before the state step starts. nbytes is the message's figure, not
    // measured on the result.
    landing.received.values.push_back(
        cw::events::ReceivedValue{w.deserialize_fn()->deserialize(std::move(entry.value)), std::move(entry.key),
                                  entry.nbytes});
  }
  // Starts at the message's send time and ends at arrival: 1000 and 4000 give {1000, 4000}.
  landing.window = cw::inputs::TransferWindow{data.send_start_ns, received_ns};
  // Awaited so the caller resumes only after the step.
  auto stepped = state_step(w, std::move(landing));
  (void)co_await std::move(stepped);
}

}  // namespace zelkor::worker
