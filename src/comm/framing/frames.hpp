#pragma once
// Message frames on a byte stream. Every frame starts with a type byte:
//   0  message frame: u32 body length (big-endian), the message encoding;
//   1  data frame: the fields of a worker-to-worker transfer (data_frame.hpp);
//   2  compressed message frame: u32 body length, one compression container
//      holding the message encoding;
//   3  data frame with runs: a data frame whose keys each carry a u64 run
//      after their nbytes (what a worker sends; 1 is still read).
// A message whose encoding reaches 4096 bytes goes compressed. A stream has
// no header and no padding; a batch is frames back to back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "comm/comm_error.hpp"
#include "comm/compression/wire_container.hpp"
#include "core/wire/messages/message.hpp"

namespace zelkor::comm::framing {

enum class FrameType : std::uint8_t { Message = 0, Data = 1, CompressedMessage = 2, DataWithRuns = 3 };

inline constexpr std::size_t kFrameCompressThreshold = 4096;
inline constexpr std::uint64_t kDefaultMaxFrameBody = std::uint64_t{1} << 30;

// One message as a frame header (type, length) and body.
struct EncodedFrame {
  FrameType type;
  core::Bytes body;
};

// Encodes one message; bodies of 4096 bytes or more are compressed with the
// frame compression settings. A body the length field cannot hold is an error.
CommResult<EncodedFrame> encode_frame(const core::Message& message);

// Appends one frame per message to `out` (as FramedBatches lays them out).
CommResult<void> frame_batch(std::span<const core::Message> messages, core::Bytes& out);
// Appends the frame of one message, whose encoding takes `encoded` bytes
// (core::encoded_size), encoded in place in `out`; on an error `out` is as it
// was.
CommResult<void> append_frame(const core::Message& message, std::size_t encoded, core::Bytes& out);

inline constexpr std::uint64_t kMaxBodyField = 0xffffffffu;
// "frame body of {len} bytes does not fit the 32-bit length field"
CommError frame_body_too_large(std::size_t len);

// The frame compression: compression::compress_buffer_lent with item size 1,
// the cold ratio as every prior and no bandwidth; raw when the policy says
// so. The lent form is valid while `encoding` stays alive and unchanged.
compression::WireContainer compress_frame_body_lent(std::span<const std::uint8_t> encoding);
core::Bytes compress_frame_body(std::span<const std::uint8_t> encoding);

// Decodes the body of a message frame (0) or a compressed message frame (2)
// into `out`. Given `max_decoded`, a compressed body that would decode to
// more bytes is refused before it is decoded (otherwise the compression
// settings' limit holds).
CommResult<void> decode_frame_body(FrameType type, std::span<const std::uint8_t> body, core::Message& out,
                                   std::optional<std::uint64_t> max_decoded = std::nullopt);

inline void store_u32be(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}
inline std::uint32_t load_u32be(const std::uint8_t* p) noexcept {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
         std::uint32_t(p[3]);
}
inline void store_u64be(std::uint8_t* p, std::uint64_t v) noexcept {
  store_u32be(p, std::uint32_t(v >> 32));
  store_u32be(p + 4, std::uint32_t(v));
}
inline std::uint64_t load_u64be(const std::uint8_t* p) noexcept {
  return std::uint64_t(load_u32be(p)) << 32 | load_u32be(p + 4);
}

}  // namespace zelkor::comm::framing
