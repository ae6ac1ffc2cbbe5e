#include "client/submission_rules.hpp"

#include <limits>

#include <fmt/format.h>

#include "client/failure.hpp"
#include "core/base/env.hpp"

namespace zelkor::client {

std::size_t map_batch_size(std::optional<std::string_view> text) noexcept {
  if (!text) return kDefaultMapBatchSize;
  std::optional<std::uint64_t> value = core::parse_u64_decimal(*text);
  if (!value || *value == 0 || *value > std::numeric_limits<std::size_t>::max()) return kDefaultMapBatchSize;
  return static_cast<std::size_t>(*value);
}

std::size_t map_batch_size_from_env() {
  std::optional<std::string> text = core::env_text(kMapBatchSizeVariable);
  return text ? map_batch_size(std::string_view(*text)) : kDefaultMapBatchSize;
}

core::Result<std::int32_t> priority_order_i32(std::uint64_t counter, std::uint64_t added) {
  if (added > std::numeric_limits<std::uint64_t>::max() - counter) {
    return core::fail("task priority is outside the supported i32 range", kOverflowError);
  }
  const std::uint64_t n = counter + added;
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return core::fail(fmt::format("task priority {} is outside the supported i32 range", n), kOverflowError);
  }
  return static_cast<std::int32_t>(n);
}

namespace {

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20) {
          out += fmt::format("\\u{:04x}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string map_group_metadata(std::string_view function, std::uint64_t ntasks) {
  std::string out = "{\"function\":";
  append_json_string(out, function);
  out += fmt::format(",\"ntasks\":{},\"op\":\"map\"}}", ntasks);
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace zelkor::client
