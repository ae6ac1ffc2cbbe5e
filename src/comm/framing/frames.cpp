/*
 * Converts between messages and frame bodies, compressing encodings that reach
 * kFrameCompressThreshold. encode_frame returns type and body separately, append_frame writes a
 * whole frame at the end of a buffer, and frame_batch goes through FramedBatches, which in turn
 * calls append_frame for its small messages. decode_frame_body reverses the body step once the
 * caller has split off type and length.
 */
#include "comm/framing/frames.hpp"

#include <cassert>

#include <fmt/format.h>

#include "comm/compression/adaptive.hpp"
#include "comm/compression/containers.hpp"
#include "comm/compression/settings.hpp"
#include "comm/framing/framed_batches.hpp"
#include "core/wire/messages/message_decode.hpp"
#include "core/wire/messages/message_encode.hpp"

namespace zelkor::comm::framing {

CommError frame_body_too_large(std::size_t len) {
  return CommError::serialization(
      fmt::format("frame body of {} bytes does not fit the 32-bit length field", len));
}

compression::WireContainer compress_frame_body_lent(std::span<const std::uint8_t> encoding) {
  auto priors = compression::CompressionRatios::uniform(compression::cold_ratio());
  return compression::compress_buffer_lent(encoding, tcp::tcp_compression_policy(), 1, priors, 0.0).container;
}

core::Bytes compress_frame_body(std::span<const std::uint8_t> encoding) {
  return compress_frame_body_lent(encoding).flatten();
}

CommResult<EncodedFrame> encode_frame(const core::Message& message) {
  core::Bytes encoding = core::encode_message(message);
  // The frame type follows this size test alone, not whether the container came out smaller.
  if (encoding.size() < kFrameCompressThreshold) {
    return EncodedFrame{FrameType::Message, std::move(encoding)};
  }
  core::Bytes body = compress_frame_body(encoding);
  if (body.size() > kMaxBodyField) return comm_fail(frame_body_too_large(body.size()));
  return EncodedFrame{FrameType::CompressedMessage, std::move(body)};
}

CommResult<void> append_frame(const core::Message& message, std::size_t encoded, core::Bytes& out) {
  const std::size_t start = out.size();
  // With 10 bytes in `out` and a 20-byte encoding, the buffer grows to 35: type at 10, length at
  // 11 to 14, body from 15. `encoded` must be exact, as it is all the room the encoder gets.
  out.resize(start + 5 + encoded);
  out[start] = static_cast<std::uint8_t>(FrameType::Message);
  [[maybe_unused]] const std::uint8_t* end = core::encode_message_to(message, out.data() + start + 5);
  assert(end == out.data() + out.size());
  std::size_t len = encoded;
  if (len >= kFrameCompressThreshold) {
    // Takes the flattened form, since the encoding lies in the tail of `out` that is cut off and
    // overwritten below.
    core::Bytes body = compress_frame_body(std::span<const std::uint8_t>(out.data() + start + 5, len));
    if (body.size() > kMaxBodyField) {
      out.resize(start);
      return comm_fail(frame_body_too_large(body.size()));
    }
    out.resize(start + 5);
    out[start] = static_cast<std::uint8_t>(FrameType::CompressedMessage);
    out.insert(out.end(), body.begin(), body.end());
    len = body.size();
  }
  // Stored last, when the final length is known; an uncompressed one is below 4096 and needs no
  // limit check.
  store_u32be(out.data() + start + 1, static_cast<std::uint32_t>(len));
  return {};
}

CommResult<void> frame_batch(std::span<const core::Message> messages, core::Bytes& out) {
  FramedBatches framed;
  // Framing finishes before `out` is touched, so an error leaves it unchanged.
  auto ok = framed.append(messages);
  if (!ok) return ok;
  framed.append_to(out);
  return {};
}

CommResult<void> decode_frame_body(FrameType type, std::span<const std::uint8_t> body, core::Message& out,
                                   std::optional<std::uint64_t> max_decoded) {
  // Declared outside the branch because `body` is pointed at it and read afterwards.
  core::Bytes decoded;
  if (type == FrameType::CompressedMessage) {
    auto d = max_decoded ? compression::decompress_at_most(body, *max_decoded) : compression::decompress(body);
    if (!d) return comm_fail(CommError::serialization("LZ4 decompress: " + d.error().to_text()));
    decoded = std::move(*d);
    body = decoded;
  }
  auto message = core::decode_message_into(body, out);
  if (!message) return comm_fail(CommError::serialization(message.error().message));
  return {};
}

}  // namespace zelkor::comm::framing
