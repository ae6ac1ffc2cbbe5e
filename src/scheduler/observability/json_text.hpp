#pragma once
// Compact JSON written straight into a text, members in the order they are
// added: the reports fix their key order, and no tree is needed for that.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_string.hpp"
#include "core/base/shared_text.hpp"

namespace zelkor::scheduler::observability {

using core::append_json_string;

// A finite number in its shortest form that reads back the same, with a
// fraction part so that readers see a float; null when not finite.
void append_json_double(std::string& out, double value);

// [n,...]: lists of unsigned integers, and [text,...].
void append_json_list(std::string& out, const std::vector<std::uint8_t>& numbers);
void append_json_list(std::string& out, const std::vector<std::uint32_t>& numbers);
void append_json_list(std::string& out, const std::vector<std::uint64_t>& numbers);
void append_json_list(std::string& out, const std::vector<std::string>& texts);
void append_json_list(std::string& out, const std::vector<core::SharedText>& texts);
// A JSON array of `items`, each written by write(out, item).
template <class Items, class Write>
void append_list(std::string& out, const Items& items, Write&& write) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    write(out, item);
  }
  out.push_back(']');
}

class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) { out_.push_back('{'); }
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;

  JsonObject& u64(std::string_view key, std::uint64_t value);
  JsonObject& i64(std::string_view key, std::int64_t value);
  JsonObject& f64(std::string_view key, double value);
  JsonObject& text(std::string_view key, std::string_view value);
  JsonObject& optional_text(std::string_view key, const std::optional<std::string>& value);
  JsonObject& optional_u64(std::string_view key, const std::optional<std::uint64_t>& value);
  JsonObject& boolean(std::string_view key, bool value);
  // One member written by its C++ type, for rows whose members come from a
  // list; any other type is refused at compile time.
  JsonObject& member(std::string_view key, std::uint64_t value) { return u64(key, value); }
  JsonObject& member(std::string_view key, double value) { return f64(key, value); }
  JsonObject& member(std::string_view key, bool value) { return boolean(key, value); }
  JsonObject& member(std::string_view key, const std::string& value) { return text(key, value); }
  JsonObject& member(std::string_view key, const std::optional<std::string>& value) {
    return optional_text(key, value);
  }
  JsonObject& member(std::string_view key, const std::optional<std::uint64_t>& value) {
    return optional_u64(key, value);
  }
  template <class T>
  JsonObject& member(std::string_view key, const T& value) = delete;
  // The key, ready for a value the caller appends itself.
  std::string& raw(std::string_view key);
  // Closes the object; nothing may be added afterwards.
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

// {"timestamp_ms":..,"total":..,"returned":..,"tasks":[..]}: a report of
// rows cut to a limit.
template <class Rows, class Write>
std::string counted_rows_json(std::uint64_t timestamp_ms, std::uint64_t total, std::uint64_t returned,
                              const Rows& rows, Write&& write) {
  std::string out;
  JsonObject o(out);
  o.u64("timestamp_ms", timestamp_ms).u64("total", total).u64("returned", returned);
  append_list(o.raw("tasks"), rows, write);
  o.close();
  return out;
}

}  // namespace zelkor::scheduler::observability
