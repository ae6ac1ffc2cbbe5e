/*
 * Encodes and decodes the top-level message. Decoding tries the hot reader first and falls back to
 * the general Reader; encoding goes through the family codec, into a growing buffer, a new one or
 * memory the caller has sized.
 */
#include "core/wire/messages/message.hpp"

#include "core/wire/messages/message_decode.hpp"
#include "core/wire/messages/message_encode.hpp"
#include "core/wire/span_writer.hpp"

namespace zelkor::core {

ZELKOR_DEFINE_FAMILY_MEMBERS(Message)
ZELKOR_DEFINE_FAMILY_CODEC(Message)

void Message::serialize(Bytes& out) const { wire_append(out, *this); }

Result<void> decode_message_into(std::span<const std::uint8_t> input, Message& out) {
  // A failed attempt may leave `out` partly filled, so the Reader starts again from the first
  // byte.
  if (decode_hot_message(input, out)) return {};
  Reader reader(input);
  wire::field(reader, out);
  if (!reader.ok()) return std::unexpected(reader.take_error());
  return {};
}

Result<Message> Message::deserialize(std::span<const std::uint8_t> input) {
  // Decoding inside the result saves moving the message; on failure the error replaces it.
  Result<Message> out(std::in_place);
  if (auto decoded = decode_message_into(input, *out); !decoded) out = std::unexpected(std::move(decoded.error()));
  return out;
}

std::size_t encoded_size(const Message& message) { return wire_size(message); }

Bytes encode_message(const Message& message) { return wire_encode(message); }

std::uint8_t* encode_message_to(const Message& message, std::uint8_t* at) noexcept {
  SpanWriter writer(at);
  wire::field(writer, const_cast<Message&>(message));  // archives that do not read never modify
  return writer.position();
}

}  // namespace zelkor::core
