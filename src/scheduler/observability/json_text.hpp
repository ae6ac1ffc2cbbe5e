#pragma once
// Compact JSON written straight into a text, members in the order they are
// added: the reports fix their key order, and no tree is needed for that.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_string.hpp"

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
  // The key, ready for a value the caller appends itself.
  std::string& raw(std::string_view key);
  // Closes the object; nothing may be added afterwards.
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace zelkor::scheduler::observability
