/*
 * Writes a JSON value as compact text with sorted member names. serialize_sorted starts
 * append_value, which recurses through arrays and objects and appends everything to one shared
 * string. The first invalid string or name stops the recursion, and the error passes up through
 * every level while the partial text is discarded.
 */
#include "worker/death_dump/sorted_json.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/base/json_string.hpp"
#include "core/base/utf8.hpp"

namespace zelkor::worker::death_dump {

namespace {

core::Result<void> append_string(std::string& out, std::string_view text) {
  // Checked before anything is appended; member names come through here as well as string values.
  if (auto fault = core::check_utf8(text)) return core::fail("string is not valid UTF-8: " + fault->text());
  core::append_json_string(out, text);
  return {};
}

// Shortest text that reads back as the same double, always with a fraction
// or an exponent so that it reads back as a float; null when not finite.
void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // The search below starts at this number, since earlier text in the buffer may already contain a
  // dot or an e.
  const std::size_t start = out.size();
  fmt::format_to(std::back_inserter(out), "{}", d);
  // 3.0 is formatted as "3" and becomes "3.0"; 0.5 and 1e+30 stay as they are.
  if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
}

core::Result<void> append_value(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return {};
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return {};
    case boost::json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", v.get_int64()); return {};
    case boost::json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", v.get_uint64()); return {};
    case boost::json::kind::double_: append_double(out, v.get_double()); return {};
    case boost::json::kind::string: return append_string(out, v.get_string());
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto ok = append_value(out, item); !ok) return ok;
      }
      out.push_back(']');
      return {};
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      // Sorting pointers leaves the const value untouched and copies no members. Names are unique
      // within an object, so the order is fully determined: "b", "a", "B" come out as "B", "a",
      // "b".
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& m : obj) members.push_back(&m);
      // std::string_view compares as unsigned bytes.
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out.push_back('{');
      bool first = true;
      for (const auto* m : members) {
        if (!first) out.push_back(',');
        first = false;
        if (auto ok = append_string(out, m->key()); !ok) return ok;
        out.push_back(':');
        if (auto ok = append_value(out, m->value()); !ok) return ok;
      }
      out.push_back('}');
      return {};
    }
  }
  // Each kind returns inside the switch; this only closes the function.
  return {};
}

}  // namespace

core::Result<std::string> serialize_sorted(const boost::json::value& value) {
  std::string out;
  // For example, {"b":1,"a":[2.0,null]} gives {"a":[2.0,null],"b":1}.
  if (auto ok = append_value(out, value); !ok) return std::unexpected(ok.error());
  return out;
}

// Has no way to report failure, so it makes no UTF-8 check, unlike append_string.
std::string json_quote(std::string_view text) {
  std::string out;
  core::append_json_string(out, text);
  return out;
}

}  // namespace zelkor::worker::death_dump
