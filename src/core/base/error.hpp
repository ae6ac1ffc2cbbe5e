#pragma once
// One error vocabulary: fallible operations return Result<T>, an expected
// value or an Error carrying its text and a code that says what the caller
// should do about it. One enum for every layer, so codes of different modules
// cannot collide; the binding maps each code to its Python exception in one
// place.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace zelkor::core {

enum class ErrorCode : std::uint8_t {
  // Report the text: nothing the caller can act on (a closed queue, an
  // unexpected answer, a graph that cannot be ordered).
  kFailed,
  // Retry or give up on the peer: the connection is gone or was never made.
  kConnectionLost,
  // Retry with more time: a wait ran out.
  kTimedOut,
  // Give up and mend the call: an argument outside what it may be.
  kInvalidArgument,
  // Give up: a number beyond what the wire or the format can carry.
  kOutOfRange,
};

struct Error {
  std::string message;
  ErrorCode code = ErrorCode::kFailed;

  Error() = default;
  explicit Error(std::string msg, ErrorCode c = ErrorCode::kFailed) : message(std::move(msg)), code(c) {}
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorCode code = ErrorCode::kFailed) {
  return std::unexpected<Error>(Error(std::move(message), code));
}

}  // namespace zelkor::core
