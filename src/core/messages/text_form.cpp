/*
 * Appends a double as text in which a finite value keeps a point or an exponent.
 */
#include "core/messages/text_form.hpp"

namespace zelkor::core::text_detail {

void append_f64(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  const std::size_t at = out.size();
  fmt::format_to(std::back_inserter(out), "{}", v);
  // Looks only at the new part, as earlier text may hold a "." or "e": 3.0, written "3", becomes
  // "3.0"; "1e+20" stays.
  const std::string_view written(out.data() + at, out.size() - at);
  if (written.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace zelkor::core::text_detail
