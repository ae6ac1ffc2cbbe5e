#include "core/base/utf8.hpp"

#include <cstring>

#include <fmt/format.h>

namespace zelkor::core {

std::string Utf8Fault::text() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

namespace {

inline bool is_continuation(std::uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

// Length a lead byte announces; 0 for bytes that never start a sequence
// (continuations, the overlong leads C0/C1, and F5..FF).
inline int sequence_width(std::uint8_t b) noexcept {
  if (b < 0x80) return 1;
  if (b < 0xC2) return 0;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF5) return 4;
  return 0;
}

// Whether the second byte of a 3- or 4-byte sequence is allowed after `lead`:
// the narrowed ranges exclude overlongs (E0, F0), surrogates (ED) and code
// points above U+10FFFF (F4).
inline bool second_ok(std::uint8_t lead, std::uint8_t b) noexcept {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return is_continuation(b);
  }
}

}  // namespace

std::optional<Utf8Fault> check_utf8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const std::uint8_t lead = s[i];
    if (lead < 0x80) {
      // Fewer than eight bytes are left: the last eight of the text, read
      // as one word, settle them when they are all ASCII (the bytes before
      // them were checked already).
      if (n >= 8 && n - i < 8) {
        std::uint64_t word;
        std::memcpy(&word, s + n - 8, 8);
        if ((word & 0x8080808080808080ull) == 0) break;
      }
      ++i;
      continue;
    }
    const std::size_t start = i;
    auto bad = [&](std::uint8_t len) { return Utf8Fault{start, len}; };
    auto incomplete = [&] { return Utf8Fault{start, std::nullopt}; };
    switch (sequence_width(lead)) {
      case 2:
        if (i + 1 >= n) return incomplete();
        if (!is_continuation(s[i + 1])) return bad(1);
        i += 2;
        break;
      case 3:
        if (i + 1 >= n) return incomplete();
        if (!second_ok(lead, s[i + 1])) return bad(1);
        if (i + 2 >= n) return incomplete();
        if (!is_continuation(s[i + 2])) return bad(2);
        i += 3;
        break;
      case 4:
        if (i + 1 >= n) return incomplete();
        if (!second_ok(lead, s[i + 1])) return bad(1);
        if (i + 2 >= n) return incomplete();
        if (!is_continuation(s[i + 2])) return bad(2);
        if (i + 3 >= n) return incomplete();
        if (!is_continuation(s[i + 3])) return bad(3);
        i += 4;
        break;
      default:
        return bad(1);
    }
  }
  return std::nullopt;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  while (auto fault = check_utf8(bytes)) {
    out.append(bytes.substr(0, fault->valid_up_to));
    out.append(kReplacement);
    if (!fault->error_len) return out;
    bytes.remove_prefix(fault->valid_up_to + *fault->error_len);
  }
  out.append(bytes);
  return out;
}

}  // namespace zelkor::core
