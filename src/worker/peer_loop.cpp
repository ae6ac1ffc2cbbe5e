// The peer loop: accepts the connections of other workers' send pipelines
// and serves each in a task of its own. A connection's data frames are
// decompressed on the blocking pool and landed by a task per frame (at most
// 8 of one connection at once) while the connection reads on; uncompressed
// values are landed before the next read; GetData is answered from the
// values held in memory.
//
// The connection and landing tasks end with the loop: a worker that has
// stopped serves no peers.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "comm/data_frame.hpp"
#include "comm/server/accept_loop.hpp"
#include "core/base/arith.hpp"
#include "core/base/clock.hpp"
#include "core/observe/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task_set.hpp"
#include "worker/base/outbound.hpp"
#include "worker/loop_bodies.hpp"

namespace zelkor::worker {

namespace {

namespace tw = core::to_worker;
using transfer::InboundShare;
using transfer::ReceivedBatch;

constexpr std::string_view kLoopsTarget = "zelkor_worker::loops";

// Frames of one connection landing at once.
constexpr std::size_t kLandingsPerConnection = 8;

// Tasks of the peer loop, stopped when it ends.
struct PeerTasks {
  explicit PeerTasks(runtime::Executor executor) : set(std::make_shared<runtime::TaskSet>(std::move(executor))) {}
  PeerTasks(const PeerTasks&) = delete;
  ~PeerTasks() { set->abort_all(); }
  std::shared_ptr<runtime::TaskSet> set;
};

struct Decompressed {
  std::expected<core::Message, comm::ReceiveDataDecompressError> message;
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
};

// The parts a peer connection's tasks reach; they keep the worker alive.
struct PeerSide {
  std::shared_ptr<const TransferPorts> ports;
  std::shared_ptr<PeerTransfers> transfers;
};

// Lands a batch read from a peer, its serialized bytes counted as received.
runtime::Async<void> land(const PeerSide& w, ReceivedBatch batch) {
  std::uint64_t bytes = 0;
  for (const auto& v : batch.values) bytes = core::scheduler::sat_add(bytes, transfer::serialized_size(v.value));
  w.ports->metrics->bytes_received.fetch_add(bytes, std::memory_order_relaxed);
  auto landing = w.transfers->land(*w.ports, std::move(batch));
  co_await std::move(landing);
}

void report_receive_failure(const TransferPorts& w, const comm::CompressedReceiveData& head, std::vector<core::TaskKey> keys,
                            std::uint64_t wire_bytes, const std::string& what, const std::string& error) {
  ZLOG_ERROR("transfers", "{} {} -> {} (keys={}, wire_bytes={}): {}", what, head.source, head.target, keys.size(),
             wire_bytes, error);
  // Reported as a failure to land here, whatever address the frame names.
  queue_for_scheduler(w.outbound,
                                core::to_scheduler::TransferFailed{.keys = std::move(keys),
                                                                   .from_worker = core::WorkerAddress(head.source),
                                                                   .to_worker = w.address,
                                                                   .reason = what + ": " + error});
}

runtime::Async<void> land_frame(PeerSide w, comm::CompressedReceiveData frame,
                                std::uint64_t received_ns, std::uint64_t wire_bytes,
                                std::shared_ptr<runtime::AsyncSemaphore> limiter, InboundShare in_flight) {
  auto permit = co_await limiter->acquire();
  comm::CompressedReceiveData head;
  head.source = frame.source;
  head.target = frame.target;
  std::vector<core::TaskKey> keys;
  keys.reserve(frame.keys.size());
  for (const auto& k : frame.keys) keys.push_back(k.key);
  auto job = runtime::run_blocking([frame = std::move(frame)]() mutable {
    Decompressed out{.message = std::unexpected(comm::ReceiveDataDecompressError{}), .start_ns = core::now_ns()};
    out.message = comm::decompress_receive_data(std::move(frame));
    out.end_ns = core::now_ns();
    return out;
  });
  auto done = co_await std::move(job);
  if (!done || !done->message) {
    // Its bytes will not land: they leave the in-flight count now.
    in_flight.give_back();
    if (!done) {
      report_receive_failure(*w.ports, head, std::move(keys), wire_bytes, "peer receive decompress task failed",
                             done.error().message);
    } else {
      report_receive_failure(*w.ports, head, std::move(keys), wire_bytes, "peer receive decompress failed",
                             done->message.error().to_text());
    }
    co_return;
  }
  auto& data = std::get<tw::ReceiveData>(std::get<core::ToWorker>(*done->message).msg);
  ReceivedBatch batch;
  batch.values = std::move(data.keys);
  batch.from_worker = std::move(data.from_worker);
  batch.send_start_ns = data.send_start_ns;
  batch.write_start_ns = data.write_start_ns;
  batch.received_ns = received_ns;
  batch.wire_bytes = wire_bytes;
  batch.queue_ns = core::scheduler::sub_floor0(done->start_ns, received_ns);
  batch.decompress_ns = core::scheduler::sub_floor0(done->end_ns, done->start_ns);
  batch.in_flight = std::move(in_flight);
  auto landing = land(w, std::move(batch));
  co_await std::move(landing);
}

// Answers from the values in memory: values only on disk and keys not held
// are left out. Each value travels whole, as the wire encoding of its
// serialized form (header and buffers).
runtime::Async<bool> answer_get_data(const TransferPorts& w, comm::Comm& connection, const std::vector<core::TaskKey>& keys) {
  core::PeerDataMap data;
  {
    auto st = co_await w.state->lock();
    for (const core::TaskKey& key : keys) {
      auto it = st->view().data().find(key);
      if (it == st->view().data().end()) continue;
      auto serialized = w.serialize->serialize(it->second);
      if (!serialized) {
        ZLOG_ERROR("zelkor_worker::dispatch", "GetData from a peer: value of {} could not be serialized: {}",
                   key.view(), serialized.error().message);
        continue;
      }
      serialized->materialize_buffers();
      data.insert_or_assign(key, core::wire_encode(*serialized));
    }
  }
  // Sent without the state lock: a peer that does not read holds up only
  // its own connection.
  core::Message reply(core::PeerData{core::WorkerDataMessage(core::peer_data::GetDataResponse{std::move(data)})});
  auto send = connection.send(std::move(reply));
  auto sent = co_await std::move(send);
  if (!sent) {
    ZLOG_DEBUG("zelkor_worker::dispatch", "Failed to send peer response: {}", sent.error().debug_text());
    co_return false;
  }
  co_return true;
}

runtime::Async<void> handle_peer_request(PeerSide w, std::shared_ptr<comm::Comm> connection,
                                         std::shared_ptr<runtime::TaskSet> tasks) {
  auto limiter = std::make_shared<runtime::AsyncSemaphore>(kLandingsPerConnection);
  for (;;) {
    auto read = connection->recv_raw();
    auto raw = co_await std::move(read);
    if (!raw) {
      if (raw.error().is_closed()) {
        ZLOG_DEBUG("transfers", "peer receive connection closed");
      } else {
        ZLOG_WARN("transfers", "peer receive failed: {}", raw.error().debug_text());
      }
      co_return;
    }
    if (auto* frame = std::get_if<comm::CompressedReceiveData>(&*raw)) {
      // A sender opens its connection with a frame of no values, which the
      // listener admits it on: nothing lands.
      if (frame->keys.empty()) continue;
      const std::uint64_t received_ns = core::now_ns();
      std::uint64_t wire_bytes = 0;
      std::vector<std::int64_t> nbytes;
      for (const auto& k : frame->keys) {
        wire_bytes += k.header.size();
        for (const auto& b : k.buffers) wire_bytes += b.size();
        nbytes.push_back(k.nbytes);
      }
      // The reader counted the frame's value bytes in flight; whatever
      // becomes of the frame gives them back.
      InboundShare in_flight(nbytes);
      tasks->spawn(land_frame(w, std::move(*frame), received_ns, wire_bytes, limiter, std::move(in_flight)));
      continue;
    }
    auto& message = std::get<core::Message>(*raw);
    if (auto* to_worker = std::get_if<core::ToWorker>(&message)) {
      if (auto* data = std::get_if<tw::ReceiveData>(&to_worker->msg)) {
        if (data->keys.empty()) continue;  // an opening frame, as above
        ReceivedBatch batch;
        batch.received_ns = core::now_ns();
        batch.values = std::move(data->keys);
        batch.from_worker = std::move(data->from_worker);
        batch.send_start_ns = data->send_start_ns;
        batch.write_start_ns = data->write_start_ns;
        auto landing = land(w, std::move(batch));
        co_await std::move(landing);
        continue;
      }
    } else if (auto* peer = std::get_if<core::PeerData>(&message)) {
      if (auto* get = std::get_if<core::peer_data::GetData>(&peer->msg)) {
        auto answer = answer_get_data(*w.ports, *connection, get->keys);
        if (!co_await std::move(answer)) co_return;
        continue;
      }
      ZLOG_WARN("zelkor_worker::dispatch", "Received GetDataResponse on listener - unexpected");
      continue;
    }
    ZLOG_WARN("zelkor_worker::dispatch", "Received unexpected message type on peer connection");
  }
}

}  // namespace

runtime::Async<void> peer_loop(std::shared_ptr<const TransferPorts> worker, std::shared_ptr<PeerTransfers> transfers,
                               LoopInputs& in) {
  auto executor = co_await boost::asio::this_coro::executor;
  PeerTasks tasks(executor);
  PeerSide self{std::move(worker), std::move(transfers)};
  // Each peer's handshake (TLS) and first message run in that peer's own
  // task under a deadline and a size limit, and a transient accept failure
  // (no descriptors left, a connection reset before it was taken) pauses
  // accepting: neither stops the worker.
  comm::server::AcceptSettings settings = in.peer_accept;
  settings.log_target = kLoopsTarget;
  comm::server::ServeConnection serve = [self, set = tasks.set](std::shared_ptr<comm::Comm> connection) {
    return handle_peer_request(self, std::move(connection), set);
  };
  // Built apart from the co_await: g++ 12 destroys its temporaries twice.
  auto accepting = comm::server::accept_connections(*in.listener, settings, std::move(serve), tasks.set);
  auto failure = co_await std::move(accepting);
  ZLOG_DEBUG(kLoopsTarget, "Peer listener closed: {}", failure.debug_text());
}

}  // namespace zelkor::worker
