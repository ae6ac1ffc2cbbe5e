#pragma once
// Column layout of plain-text reports.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelkor::core {

// `text` padded with spaces to `width` characters (UTF-8 code points, not
// bytes: labels may hold arrows); longer texts are kept whole.
inline std::string pad_right(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace zelkor::core
