#pragma once
// Reading frames from a byte stream: a buffer over the stream, and the loop
// that feeds what it reads to a FrameDecoder.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "comm/async_stream.hpp"
#include "comm/framing/frame_decoder.hpp"

namespace zelkor::comm::framing {

inline constexpr std::size_t kReadBufferSize = kFieldRoomStep;

// Before a connection's first bytes arrive its buffer is this small: a
// peer that connects and says nothing costs no more.
inline constexpr std::size_t kFirstReadBufferSize = 512;

// The read side of a stream connection: a buffer over the stream, grown to
// kReadBufferSize once the peer has sent something (past a guarded frame,
// when the decoder guards its first).
struct BufferedReader {
  explicit BufferedReader(std::shared_ptr<AsyncStream> s)
      : stream(std::move(s)), buffer(kFirstReadBufferSize) {}
  // Bytes read from the stream and not yet taken by the decoder.
  std::size_t buffered() const noexcept { return end - pos; }

  std::shared_ptr<AsyncStream> stream;
  std::vector<std::uint8_t> buffer;
  std::size_t pos = 0;
  std::size_t end = 0;
  // When the buffered bytes were read (0 unless spans are on): the time a
  // data frame's spans start from, read once per read, not per frame.
  std::uint64_t read_ns = 0;
};

// Feeds the decoder what the reader has buffered, up to the end of a frame:
// that frame (or the error that failed the decoder), or nothing when the
// buffered bytes did not complete one. In that case the decoder holds them
// and read_frame carries on from there. Needs no wait, so a frame already
// read costs no coroutine.
std::optional<CommResult<DecodedFrame>> take_buffered_frame(BufferedReader& reader, FrameDecoder& decoder);

// Reads until the decoder has a whole frame, unless the connection is closed
// first (ChannelClosed; checked before every read of the stream). Bytes past
// the frame stay buffered. The end of the stream is Io "early eof", a failed
// read Io with its text; these and ChannelClosed drop what the decoder held
// of the frame. A cancelled read rethrows the cancellation, leaving that to
// the caller. A large field is read straight into its own buffer once the
// reader's buffer is empty.
runtime::Async<CommResult<DecodedFrame>> read_frame(BufferedReader& reader, FrameDecoder& decoder,
                                                    const std::atomic<bool>& closed);

}  // namespace zelkor::comm::framing
