/*
 * Turns raw metadata answers into plain strings and tells loopback addresses from others. A
 * response is first made valid UTF-8, then split into head and body, and the body is handed out
 * only if the status line passes. For GCP that body is a resource path, which two further helpers
 * cut down to a region or a machine type. The functions share no state, and the string_view
 * helpers return views into their argument, so public functions copy the result before their local
 * text goes away.
 */
#include "comm/cloud/metadata_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace zelkor::comm::cloud {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view after_last_slash(std::string_view s) {
  auto slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is
// not one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view s) {
  // The cast matters where char is signed: without it, bytes from 0x80 up would compare as
  // negative. cont checks the index first, so a sequence cut off at the end of the text counts as
  // invalid.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // After 0xE0 a second byte below 0xA0 is overlong; after 0xED one above 0x9F would encode a
    // surrogate.
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // After 0xF0 a second byte below 0x90 is overlong; after 0xF4 one above 0x8F lies past
    // U+10FFFF.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Every invalid byte becomes U+FFFD, so a garbled answer still reads as text.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t n = utf8_sequence_length(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping just one byte lets decoding pick up again at the next character: 'A', 0xFF, 'B'
      // becomes 'A', U+FFFD, 'B'.
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

bool is_ipv4_with_first_octet_127(std::string_view host) {
  std::array<unsigned, 4> octets{};
  std::size_t i = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= host.size() || host[i] != '.') return false;
      ++i;
    }
    std::size_t start = i;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9') ++i;
    std::size_t len = i - start;
    if (len == 0 || len > 3) return false;
    // "0" passes but "01" does not, so an octet has one accepted spelling.
    if (len > 1 && host[start] == '0') return false;
    // With one to three digits the value is at most 999, so the conversion cannot fail or overflow
    // and its result needs no check.
    std::from_chars(host.data() + start, host.data() + i, octets[part]);
    if (octets[part] > 255) return false;
  }
  return i == host.size() && octets[0] == 127;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::optional<std::string> response_body(std::span<const std::byte> response) {
  if (response.size() > kMaxResponseBytes) return std::nullopt;
  // Replacing bad bytes leaves ASCII untouched, so the CRLF searches below still find their marks.
  // The size test comes first because a replacement can triple a byte's length.
  std::string text = lossy_utf8({reinterpret_cast<const char*>(response.data()), response.size()});
  std::string_view view = text;
  auto separator = view.find("\r\n\r\n");
  if (separator == std::string_view::npos) return std::nullopt;
  std::string_view head = view.substr(0, separator);
  std::string_view body = view.substr(separator + 4);
  if (head.empty()) return std::nullopt;
  std::string_view status = head.substr(0, head.find('\n'));
  if (!status.empty() && status.back() == '\r') status.remove_suffix(1);
  if (status.find(" 200") == std::string_view::npos) return std::nullopt;
  return std::string(trim(body));
}

std::optional<std::string> gcp_zone_to_region(std::string_view text) {
  std::string_view zone = after_last_slash(text);
  auto dash = zone.rfind('-');
  // A dash at position 0, as in "-a", would leave an empty region.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  return std::string(zone.substr(0, dash));
}

std::optional<std::string> gcp_path_tail(std::string_view text) {
  std::string_view tail = trim(after_last_slash(text));
  if (tail.empty()) return std::nullopt;
  return std::string(tail);
}

bool is_loopback(std::string_view address) {
  if (address.starts_with("inproc://")) return true;
  if (auto scheme = address.rfind("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  std::string_view host;
  if (address.starts_with('[')) {
    host = address.substr(1);
    host = host.substr(0, host.find(']'));
  } else {
    host = address.substr(0, address.rfind(':'));
  }
  return equals_ignoring_case(host, "localhost") || is_ipv4_with_first_octet_127(host) || host == "::1";
}

}  // namespace zelkor::comm::cloud
