#pragma once
// UTF-8 validation that says where and how a text goes wrong, in the terms the
// wire decoder reports: the index of the first byte of the bad sequence, and
// how many bytes of it are known to be bad (none when the text merely ends
// inside a sequence).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::core {

struct Utf8Fault {
  std::size_t valid_up_to = 0;
  // Length of the invalid prefix (1 to 3); nullopt when the input ends inside
  // a sequence that could still have been valid.
  std::optional<std::uint8_t> error_len;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string text() const;
  friend bool operator==(const Utf8Fault&, const Utf8Fault&) = default;
};

// nullopt when `bytes` is well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
std::optional<Utf8Fault> check_utf8(std::string_view bytes) noexcept;

// `bytes` with every invalid sequence replaced by U+FFFD (an input that ends
// inside a sequence gets one replacement for the rest).
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace zelkor::core
