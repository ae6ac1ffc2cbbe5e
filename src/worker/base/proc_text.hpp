#pragma once
// Reading the text files of /proc and /sys: line by line, and numbers that
// must fill their whole field.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace zelkor::worker {

// A decimal number that is the whole of `text`; nothing for anything else.
inline std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Calls `f` with each line of `text`, without its newline.
template <class F>
void for_each_line(std::string_view text, F f) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) eol = text.size();
    f(text.substr(at, eol - at));
    at = eol + 1;
  }
}

}  // namespace zelkor::worker
