#pragma once
// CommError: the one error of every connection operation. A closed
// connection is ChannelClosed; a failure of the byte stream (its end in the
// middle of a read included) is Io; a frame that cannot be decoded is
// Serialization.

#include <cstdint>
#include <expected>
#include <string>

namespace zelkor::comm {

class CommError {
 public:
  enum class Kind : std::uint8_t { ChannelClosed, Serialization, Io };

  static CommError channel_closed() { return CommError(Kind::ChannelClosed, {}); }
  static CommError serialization(std::string text) {
    return CommError(Kind::Serialization, std::move(text));
  }
  static CommError io(std::string text) { return CommError(Kind::Io, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  bool is_closed() const noexcept { return kind_ == Kind::ChannelClosed; }

  // "channel closed", "serialization error: <text>", "io error: <text>".
  std::string to_text() const;
  // ChannelClosed, Serialization("<text>"), Io("<text>") with escapes.
  std::string debug_text() const;

  friend bool operator==(const CommError&, const CommError&) = default;

 private:
  CommError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using CommResult = std::expected<T, CommError>;

inline std::unexpected<CommError> comm_fail(CommError error) {
  return std::unexpected<CommError>(std::move(error));
}

}  // namespace zelkor::comm
