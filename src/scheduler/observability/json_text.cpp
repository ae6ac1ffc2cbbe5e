/*
 * Appends JSON pieces to the end of a caller's string, without building a tree first. The list
 * overloads share two templates, one for unsigned integers and one for texts. The JsonObject
 * members go through raw, which writes the separator and key, and then append their value to the
 * string it returns. Since the output is the shared state, calls must come in document order.
 */
#include "scheduler/observability/json_text.hpp"

#include <fmt/format.h>

#include <cmath>

namespace zelkor::scheduler::observability {

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const std::size_t start = out.size();
  fmt::format_to(std::back_inserter(out), "{}", value);
  if (out.find_first_of(".eE", start) == std::string::npos) out += ".0";
}

namespace {

template <class Int>
void append_unsigned_list(std::string& out, const std::vector<Int>& numbers) {
  out.push_back('[');
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i != 0) out.push_back(',');
    // Formatted on the stack: a long list is written digit runs at a time.
    const fmt::format_int digits(static_cast<std::uint64_t>(numbers[i]));
    out.append(digits.data(), digits.size());
  }
  out.push_back(']');
}

template <class Text>
void append_text_list(std::string& out, const std::vector<Text>& texts) {
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_json_string(out, std::string_view(texts[i]));
  }
  out.push_back(']');
}

}  // namespace

void append_json_list(std::string& out, const std::vector<std::uint8_t>& numbers) {
  append_unsigned_list(out, numbers);
}
void append_json_list(std::string& out, const std::vector<std::uint32_t>& numbers) {
  append_unsigned_list(out, numbers);
}
void append_json_list(std::string& out, const std::vector<std::uint64_t>& numbers) {
  append_unsigned_list(out, numbers);
}

void append_json_list(std::string& out, const std::vector<std::string>& texts) { append_text_list(out, texts); }
void append_json_list(std::string& out, const std::vector<core::SharedText>& texts) {
  append_text_list(out, texts);
}

// The caller must append exactly one value before the next member. After {"a":1 a call for b
// leaves {"a":1,"b": in the output.
std::string& JsonObject::raw(std::string_view key) {
  if (!first_) out_.push_back(',');
  first_ = false;
  append_json_string(out_, key);
  out_.push_back(':');
  return out_;
}

JsonObject& JsonObject::u64(std::string_view key, std::uint64_t value) {
  fmt::format_to(std::back_inserter(raw(key)), "{}", value);
  return *this;
}

JsonObject& JsonObject::i64(std::string_view key, std::int64_t value) {
  fmt::format_to(std::back_inserter(raw(key)), "{}", value);
  return *this;
}

JsonObject& JsonObject::f64(std::string_view key, double value) {
  append_json_double(raw(key), value);
  return *this;
}

JsonObject& JsonObject::text(std::string_view key, std::string_view value) {
  append_json_string(raw(key), value);
  return *this;
}

// An empty optional still writes its key, with null, so the set of keys does not depend on the
// data.
JsonObject& JsonObject::optional_text(std::string_view key, const std::optional<std::string>& value) {
  if (value) return text(key, *value);
  raw(key) += "null";
  return *this;
}

JsonObject& JsonObject::optional_u64(std::string_view key, const std::optional<std::uint64_t>& value) {
  if (value) return u64(key, *value);
  raw(key) += "null";
  return *this;
}

JsonObject& JsonObject::boolean(std::string_view key, bool value) {
  raw(key) += value ? "true" : "false";
  return *this;
}

}  // namespace zelkor::scheduler::observability
