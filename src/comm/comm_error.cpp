/*
 * Turns an error's kind and text into a readable message or a quoted debug form; an out-of-range
 * kind reads as io, and a closed channel shows no text.
 */
#include "comm/comm_error.hpp"

#include "core/base/shared_text.hpp"

namespace zelkor::comm {


std::string CommError::to_text() const {
  switch (kind_) {
    case Kind::ChannelClosed: return "channel closed";
    case Kind::Serialization: return "serialization error: " + text_;
    case Kind::Io:
    default: return "io error: " + text_;
  }
}

std::string CommError::debug_text() const {
  switch (kind_) {
    case Kind::ChannelClosed: return "ChannelClosed";
    case Kind::Serialization: return "Serialization(" + core::quote_text(text_) + ")";
    case Kind::Io:
    default: return "Io(" + core::quote_text(text_) + ")";
  }
}

}  // namespace zelkor::comm
