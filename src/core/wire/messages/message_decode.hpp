#pragma once
// Decoding a message into a Message that already exists, so a reader can
// decode it where it will be kept instead of moving it there afterwards.

#include <cstdint>
#include <span>

#include "core/base/error.hpp"
#include "core/wire/messages/message.hpp"

namespace zelkor::core {

// Decodes one message from the start of `input` into `out`; bytes after it
// are not examined. Succeeds and fails exactly as Message::deserialize does,
// with the same error text; after a failure `out` holds some valid message.
Result<void> decode_message_into(std::span<const std::uint8_t> input, Message& out);

// The two messages a worker sends for each finished task (TaskFinished and
// DataForClient to the scheduler), read straight from their bytes rather
// than through the general decoder's dispatch. True when `input` starts with
// one of them, well formed: `out` then holds what the general decoder would
// give. False otherwise, with `out` changed: the general decoder then reads
// the input and gives the error, if there is one.
bool decode_hot_message(std::span<const std::uint8_t> input, Message& out);

}  // namespace zelkor::core
