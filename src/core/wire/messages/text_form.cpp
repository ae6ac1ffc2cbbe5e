/*
 * Appends doubles to the caller's string: append_f64 writes non-finite values itself and adds ".0"
 * where append_shortest_f64 left a bare integer.
 */
#include "core/wire/messages/text_form.hpp"

namespace zelkor::core::text_detail {

void append_shortest_f64(std::string& out, double v) {
  const std::size_t at = out.size();
  fmt::format_to(std::back_inserter(out), "{}", v);
  const auto e = out.find('e', at);
  if (e == std::string::npos) return;
  // "1e+20" -> "1e20", "1e-07" -> "1e-7"
  std::size_t digits = e + 1;
  // Either way `digits` ends on the exponent's first digit, where zero stripping starts.
  if (digits < out.size() && (out[digits] == '+' || out[digits] == '-')) {
    if (out[digits] == '+') out.erase(digits, 1);
    else ++digits;
  }
  while (digits + 1 < out.size() && out[digits] == '0') out.erase(digits, 1);
}

void append_f64(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Searching from here ignores any '.' or 'e' already in `out`.
  const std::size_t at = out.size();
  append_shortest_f64(out, v);
  if (out.find_first_of(".e", at) == std::string::npos) out += ".0";
}

}  // namespace zelkor::core::text_detail
