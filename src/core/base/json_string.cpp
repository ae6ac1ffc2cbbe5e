/*
 * Writes JSON string literals onto the end of a caller's string. Both entry points add the quotes
 * and share append_escaped; the lossy one first splits the text at each UTF-8 fault, so only
 * well-formed stretches reach the escaper.
 */
#include "core/base/json_string.hpp"

#include <iterator>

#include <fmt/format.h>

#include "core/base/utf8.hpp"

namespace zelkor::core {

namespace {

// U+FFFD.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Without the cast, bytes from 0x80 up would be negative where char is signed and be escaped as
// control characters.
bool plain(char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; }

void append_escaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // The run that needs no escape goes in whole.
    std::size_t run = i;
    while (run < text.size() && plain(text[run])) ++run;
    out.append(text.data() + i, run - i);
    if (run == text.size()) break;
    const char c = text[run];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
    }
    i = run + 1;
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

void append_json_string_lossy(std::string& out, std::string_view text) {
  out.push_back('"');
  for (;;) {
    const auto fault = check_utf8(text);
    if (!fault) {
      append_escaped(out, text);
      break;
    }
    append_escaped(out, text.substr(0, fault->valid_up_to));
    out += kReplacement;
    // A sequence cut by the end of the text is one malformed sequence.
    const std::size_t bad = fault->error_len ? *fault->error_len : text.size() - fault->valid_up_to;
    // Drops the good stretch and the bad bytes, so the next check counts from the new start; a cut
    // sequence leaves empty text, which ends the loop.
    text.remove_prefix(fault->valid_up_to + bad);
  }
  out.push_back('"');
}

}  // namespace zelkor::core
