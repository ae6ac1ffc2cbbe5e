#pragma once
// Encoding a message straight into memory made ready for it, so a sender can
// frame it where it will be written from.

#include <cstdint>

#include "core/wire/messages/message.hpp"

namespace zelkor::core {

// Writes the encoding of `message` from `at` on, which must have room for
// encoded_size(message) bytes; returns the end of what was written.
std::uint8_t* encode_message_to(const Message& message, std::uint8_t* at) noexcept;

}  // namespace zelkor::core
