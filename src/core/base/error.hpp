#pragma once
// One error vocabulary: fallible operations return Result<T>, an expected
// value or an Error carrying its text (and a small code where callers branch).

#include <expected>
#include <string>
#include <utility>

namespace zelkor::core {

struct Error {
  std::string message;
  int code = 0;

  Error() = default;
  explicit Error(std::string msg, int c = 0) : message(std::move(msg)), code(c) {}
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, int code = 0) {
  return std::unexpected<Error>(Error(std::move(message), code));
}

}  // namespace zelkor::core
