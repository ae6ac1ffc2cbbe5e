/*
 * Supplies the default behaviour of the transport interfaces, expressed through the methods a
 * concrete transport must implement: batches go through send_batch, raw receives through recv,
 * incoming connections through accept. A transport that has something better, such as sending
 * compressed buffers as they are, overrides the default. ReadyIncoming wraps a connection that is
 * already usable, so that it fits the two-step accept. Errors from the underlying call are passed
 * on to the caller.
 */
#include "comm/comm.hpp"

#include "comm/compression/containers.hpp"
#include "comm/data_frame.hpp"
#include "comm/spans.hpp"

namespace zelkor::comm {

Comm::~Comm() = default;
Listener::~Listener() = default;
Incoming::~Incoming() = default;
Transport::~Transport() = default;

// Port 0 has the system choose a free port at bind time.
std::string Transport::new_address() { return "127.0.0.1:0"; }

namespace {

class ReadyIncoming final : public Incoming {
 public:
  ReadyIncoming(std::unique_ptr<Comm> comm, std::string peer_host)
      : comm_(std::move(comm)), peer_host_(std::move(peer_host)) {}
  // Moves the connection out, so it can be taken once; a second call would yield a null pointer.
  Async<CommResult<std::unique_ptr<Comm>>> establish() override { co_return std::move(comm_); }
  std::string peer_host() const override { return peer_host_; }

 private:
  std::unique_ptr<Comm> comm_;
  std::string peer_host_;
};

}  // namespace

std::unique_ptr<Incoming> ready_incoming(std::unique_ptr<Comm> comm, std::string peer_host) {
  return std::make_unique<ReadyIncoming>(std::move(comm), std::move(peer_host));
}

Async<CommResult<void>> Comm::read_first_message(std::uint64_t) { co_return CommResult<void>{}; }

Async<std::expected<std::unique_ptr<Incoming>, AcceptError>> Listener::accept_incoming() {
  auto comm = co_await accept();
  if (!comm) co_return std::unexpected(AcceptError{comm.error(), false});
  co_return ready_incoming(std::move(*comm));
}

Async<CommResult<void>> Comm::send_batches(std::vector<std::vector<Message>> batches) {
  for (auto& batch : batches) {
    // Each batch is moved away as it is sent, so after a failure the caller has nothing left to
    // resend from.
    auto sent = co_await send_batch(std::move(batch));
    if (!sent) co_return sent;
  }
  co_return CommResult<void>{};
}

Async<CommResult<RawMessage>> Comm::recv_raw() {
  auto message = co_await recv();
  if (!message) co_return comm_fail(message.error());
  co_return RawMessage(std::move(*message));
}

Async<CommResult<WriteTimes>> Comm::send_precompressed(std::string target,
                                                       std::span<const OutgoingKey> keys,
                                                       std::string from_worker,
                                                       std::uint64_t send_start_ns,
                                                       const PreCompressedReceiveData& pre) {
  // Taken before the decompression, so the reported write time includes it. The same value goes
  // into the message and into the returned WriteTimes.
  const std::uint64_t write_start = spans::now_ns();
  // The loop below uses one index for both lists, so unequal counts would read past the end of the
  // shorter containers list or drop entries.
  if (keys.size() != pre.containers.size()) {
    co_return comm_fail(key_count_mismatch(keys.size(), pre.containers.size()));
  }
  core::to_worker::ReceiveData data;
  data.keys.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    core::SerializedValue value;
    value.header = keys[i].value.header;
    for (const auto& container : pre.containers[i]) {
      // Each container becomes one buffer, in the same order. A single bad container fails the
      // whole transfer before anything is sent.
      auto decoded = compression::decompress(container.flatten());
      if (!decoded) {
        co_return comm_fail(CommError::serialization("LZ4 decompress: " + decoded.error().to_text()));
      }
      value.buffers.push_back(std::move(*decoded));
    }
    data.keys.push_back(core::to_worker::ReceivedValue{keys[i].key, std::move(value), keys[i].nbytes, keys[i].run});
  }
  data.from_worker = core::WorkerAddress(from_worker);
  data.send_start_ns = send_start_ns;
  data.write_start_ns = write_start;
  // Built before the co_await: g++ 12 mishandles aggregate temporaries in one.
  Message message(core::ToWorker{core::WorkerAddress(target), std::move(data)});
  auto sent = co_await send(std::move(message));
  if (!sent) co_return comm_fail(sent.error());
  co_return WriteTimes{write_start, spans::now_ns()};
}

}  // namespace zelkor::comm
