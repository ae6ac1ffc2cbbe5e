#pragma once
// One error vocabulary: fallible operations return Result<T>, an expected
// value or an Error carrying its text and a code that says what the caller
// should do about it. One enum for every layer, so codes of different modules
// cannot collide; the binding maps each code to its Python exception in one
// place.

#include <concepts>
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
  // Give up and mend the call: a value of the wrong kind (one that cannot
  // be pickled, an argument of another type).
  kWrongType,
  // Give up: an option or a form of call this system does not carry out.
  kUnsupported,
  // Give up: a structure nested deeper than the bound.
  kTooDeep,
  // Stop waiting: the work was cancelled.
  kCancelled,
};

struct Error {
  std::string message;
  ErrorCode code = ErrorCode::kFailed;

  Error() = default;
  explicit Error(std::string msg, ErrorCode c = ErrorCode::kFailed) : message(std::move(msg)), code(c) {}
  friend bool operator==(const Error&, const Error&) = default;
};

// An expected value or an Error. A class rather than an alias so that the
// compiler flags a result left unread: a failure is acted on, or discarded
// on purpose with a cast to void and the reason beside it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // A plain std::expected<T, Error>, as generic code may build one.
  Result(const Base& base) : Base(base) {}
  Result(Base&& base) : Base(std::move(base)) {}

  // Spelled out: std::expected's comparison with any other value would take
  // a Result for that value and recurse.
  template <class A, class B>
    requires std::same_as<A, Result> && std::same_as<B, Result>
  friend bool operator==(const A& a, const B& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  template <class A, class U>
    requires std::same_as<A, Result> && std::same_as<U, std::unexpected<Error>>
  friend bool operator==(const A& a, const U& u) {
    return static_cast<const Base&>(a) == u;
  }
};

inline std::unexpected<Error> fail(std::string message, ErrorCode code = ErrorCode::kFailed) {
  return std::unexpected<Error>(Error(std::move(message), code));
}

}  // namespace zelkor::core
