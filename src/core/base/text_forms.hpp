#pragma once
// Text forms of key lists and sets for logs, reports and diagnostics: each
// item quoted and escaped, ["a", "b"] for lists and {"a", "b"} for sets.

#include <string>
#include <string_view>

#include "core/base/shared_text.hpp"

namespace zelkor::core {

// Builds one bracketed form item by item.
class QuotedForm {
 public:
  explicit QuotedForm(char open) : out_(1, open) {}
  // "text"
  void item(std::string_view text) {
    separate();
    out_ += quote_text(text);
  }
  // "key": "value"
  void entry(std::string_view key, std::string_view value) {
    separate();
    out_ += quote_text(key);
    out_ += ": ";
    out_ += quote_text(value);
  }
  std::string close(char bracket) && {
    out_ += bracket;
    return std::move(out_);
  }

 private:
  void separate() {
    if (out_.size() > 1) out_ += ", ";
  }
  std::string out_;
};

// ["a", "b"] in the range's order.
template <class Range>
std::string list_form(const Range& items) {
  QuotedForm f('[');
  for (const auto& x : items) f.item(std::string_view(x));
  return std::move(f).close(']');
}

// {"a", "b"} in the set's iteration order.
template <class Range>
std::string set_form(const Range& items) {
  QuotedForm f('{');
  for (const auto& x : items) f.item(std::string_view(x));
  return std::move(f).close('}');
}

}  // namespace zelkor::core
