#pragma once
// StreamComm: the framed connection over any byte stream (TCP, TLS,
// WebSocket). Senders serialise on the writer lock and receivers on the
// reader lock, so one task may send while another receives, and frames of
// concurrent senders never interleave.
//
// A connection whose frame stream has been left in an unknown place (a read
// or write failed, or was abandoned, in the middle of a frame; a frame was
// malformed) is broken: every later receive (or send) fails at once with the
// error that broke it, rather than reading payload bytes as headers.

#include <cstdint>
#include <memory>

#include "comm/async_stream.hpp"
#include "comm/comm.hpp"
#include "comm/framing/frames.hpp"

namespace zelkor::comm {

struct StreamCommSettings {
  // The largest frame body a peer may announce (message frames), and the
  // largest sum of key, header and buffer lengths of one data frame.
  std::uint64_t max_frame_body = framing::kDefaultMaxFrameBody;
};

class StreamComm final : public Comm {
 public:
  explicit StreamComm(std::shared_ptr<AsyncStream> stream, StreamCommSettings settings = {});
  ~StreamComm() override;

  Async<CommResult<void>> send(Message message) override;
  Async<CommResult<Message>> recv() override;
  Async<CommResult<void>> send_batch(std::vector<Message> messages) override;
  // Over TCP, a batch the socket takes whole is written here, in one system
  // call and without a coroutine.
  SendStart start_send_batch(std::vector<Message> messages) override;
  // The batches' frames in one buffer, each batch a write of its own, all
  // handed to the stream at once (one system call over TCP).
  Async<CommResult<void>> send_batches(std::vector<std::vector<Message>> batches) override;
  Async<CommResult<std::vector<Message>>> recv_batch(std::size_t max) override;
  void close() override;
  std::uint64_t bytes_written() const noexcept override;
  Async<CommResult<RawMessage>> recv_raw() override;
  Async<CommResult<void>> read_first_message(std::uint64_t max_bytes) override;
  std::optional<CommResult<RawMessage>> recv_raw_buffered() override;
  Async<CommResult<WriteTimes>> send_precompressed(std::string target,
                                                   std::span<const OutgoingKey> keys,
                                                   std::string from_worker,
                                                   std::uint64_t send_start_ns,
                                                   const PreCompressedReceiveData& pre) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace zelkor::comm
