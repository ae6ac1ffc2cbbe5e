/*
 * Reads environment variables as checked UTF-8 and parses trimmed text, integers and
 * floating-point numbers. The parsers signal bad input with an empty optional instead of throwing,
 * and the integer and float parsers do not trim, so a caller that allows surrounding space calls
 * trim_white_space first.
 */
#include "core/base/env.hpp"

#include <charconv>
#include <cstdlib>

#include "core/base/utf8.hpp"

namespace zelkor::core {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // A result here describes a fault, so a true value means malformed text.
  if (check_utf8(text)) return std::nullopt;
  return text;
}

namespace {

// The length of the white-space character `s` starts with, 0 for none.
std::size_t space_prefix(std::string_view s) noexcept {
  // Plain char may be signed, and a negative value would never equal 0xc2 or the other lead bytes.
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = u(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (s.size() >= 2 && c == 0xc2 && (u(1) == 0x85 || u(1) == 0xa0)) return 2;
  if (s.size() >= 3 && c == 0xe1 && u(1) == 0x9a && u(2) == 0x80) return 3;
  if (s.size() >= 3 && c == 0xe2 && u(1) == 0x80 &&
      ((u(2) >= 0x80 && u(2) <= 0x8a) || u(2) == 0xa8 || u(2) == 0xa9 || u(2) == 0xaf)) {
    return 3;
  }
  if (s.size() >= 3 && c == 0xe2 && u(1) == 0x81 && u(2) == 0x9f) return 3;
  if (s.size() >= 3 && c == 0xe3 && u(1) == 0x80 && u(2) == 0x80) return 3;
  return 0;
}

// The length of the white-space character `s` ends with, 0 for none.
std::size_t space_suffix(std::string_view s) noexcept {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    // The match must span the whole tail: for a final U+00A0 the lone byte 0xa0 is no space, but
    // the two bytes c2 a0 are.
    if (space_prefix(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  for (std::size_t n; (n = space_prefix(text)) > 0;) text.remove_prefix(n);
  for (std::size_t n; (n = space_suffix(text)) > 0;) text.remove_suffix(n);
  return text;
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, which would wrap: at 1844674407370955161 a next digit of 5 gives
    // exactly UINT64_MAX, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<double> parse_float(std::string_view text) noexcept {
  bool neg = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    neg = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars takes a minus of its own, so "+-1" would otherwise parse as -1.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  for (char c : text)
    if (c == 'x' || c == 'X' || c == ' ' || c == '\t' || c == '\n') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // Parsing may stop early without an error, as on "1.5s"; only a number that uses up the text
  // counts.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return neg ? -v : v;
}

}  // namespace zelkor::core
