/*
 * Decodes the wire primitives that need checks beyond a plain copy: flags, tags, text and byte
 * strings. The fixed-width part comes in through number or count, and a body's length is compared
 * with remaining() before its bytes are touched. Failures go through fail, so callers test ok()
 * before relying on a result.
 */
#include "core/wire/wire.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/base/utf8.hpp"

namespace zelkor::core {

void Reader::fail(std::string text) {
  if (failed_) return;
  failed_ = true;
  error_ = Error(std::move(text));
}

std::string Reader::too_deep_text() { return fmt::format("nesting deeper than {} levels", kWireMaxDepth); }

void Reader::boolean(bool& v) {
  std::uint8_t b = 0;
  number(b);
  v = b == 1;
  // A short read leaves b at 0, so v is false; a byte of 2 also gives false but records a failure.
  if (failed_ || b <= 1) return;
  fail(fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", b));
}

void Reader::marker(bool& present) {
  std::uint8_t m = 0;
  number(m);
  present = m == 1;
  if (failed_ || m <= 1) return;
  fail(fmt::format("tag for enum is not valid, found {}", m));
}

void Reader::tag(std::uint32_t& t, std::uint32_t bound) {
  number(t);
  // This bound keeps read_alternative's table index in range: with three alternatives, tags 0 to 2
  // pass and 3 fails.
  if (failed_ || t < bound) return;
  fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", t, bound));
}

bool Reader::text_body(std::string_view& body) {
  std::uint64_t n = 0;
  count(n);
  if (failed_) return false;
  if (n > remaining()) {
    fail(std::string(kWireShortBodyText));
    return false;
  }
  body = std::string_view(reinterpret_cast<const char*>(pos_), static_cast<std::size_t>(n));
  if (auto fault = check_utf8(body)) {
    fail("string is not valid utf8: " + fault->text());
    return false;
  }
  // Advances only after the UTF-8 check, so a rejected body leaves consumed() just past the 8-byte
  // length.
  pos_ += n;
  return true;
}

void Reader::text(SharedText& t) {
  std::string_view body;
  if (!text_body(body)) return;
  // Shared text holds at most 4 GiB; a longer key or address is refused
  // rather than thrown over.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(fmt::format("io error: text of {} bytes is too long", body.size()));
  }
  t = SharedText::recent(body);
}

void Reader::text(std::string& t) {
  std::string_view body;
  if (text_body(body)) t.assign(body);
}

void Reader::bytes(Bytes& b, bool bulk) {
  std::uint64_t n = 0;
  count(n);
  if (failed_) return;
  if (n > remaining()) {
    // A bulk body is refused outright; any other byte string would have run
    // out at its first missing byte.
    fail(std::string(bulk ? kWireShortBodyText : kWireEofText));
    return;
  }
  b.assign(pos_, pos_ + n);
  pos_ += n;
}

void Reader::bytes(SharedBytes& b) {
  std::uint64_t n = 0;
  count(n);
  if (failed_) return;
  // Comparing n with the bytes left, not adding it to pos_ first, avoids pointer overflow on a
  // huge length.
  if (n > remaining()) {
    fail(std::string(kWireEofText));
    return;
  }
  b = SharedBytes(std::span<const std::uint8_t>(pos_, static_cast<std::size_t>(n)));
  pos_ += n;
}

}  // namespace zelkor::core
