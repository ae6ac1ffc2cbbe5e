#include "core/wire/messages/message.hpp"

namespace zelkor::core {

ZELKOR_DEFINE_FAMILY_MEMBERS(Message)
ZELKOR_DEFINE_FAMILY_CODEC(Message)

void Message::serialize(Bytes& out) const { wire_append(out, *this); }

Result<Message> Message::deserialize(std::span<const std::uint8_t> input) { return wire_decode<Message>(input); }

std::size_t encoded_size(const Message& message) { return wire_size(message); }

Bytes encode_message(const Message& message) { return wire_encode(message); }

}  // namespace zelkor::core
