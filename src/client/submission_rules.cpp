/*
 * Works out values that go with a submission: a map's batch size, a task's priority and a map
 * group's metadata. An unusable batch size quietly becomes the default. A priority that does not
 * fit is an error instead.
 */
#include "client/submission_rules.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/base/env.hpp"
#include "core/base/error.hpp"
#include "core/base/json_string.hpp"

namespace zelkor::client {

std::size_t map_batch_size(std::optional<std::string_view> text) noexcept {
  if (!text) return kDefaultMapBatchSize;
  std::optional<std::uint64_t> value = core::parse_u64_decimal(*text);
  // The upper bound matters where size_t is narrower than 64 bits; the cast below would cut off
  // the high bits there.
  if (!value || *value == 0 || *value > std::numeric_limits<std::size_t>::max()) return kDefaultMapBatchSize;
  return static_cast<std::size_t>(*value);
}

std::size_t map_batch_size_from_env() {
  std::optional<std::string> text = core::env_text(kMapBatchSizeVariable);
  return text ? map_batch_size(std::string_view(*text)) : kDefaultMapBatchSize;
}

core::Result<std::int32_t> priority_order_i32(std::uint64_t counter, std::uint64_t added) {
  // Compares by subtraction because the sum could wrap: the 64-bit maximum plus 1 would give 0 and
  // pass the check below.
  if (added > std::numeric_limits<std::uint64_t>::max() - counter) {
    return core::fail("task priority is outside the supported i32 range", core::ErrorCode::kOutOfRange);
  }
  const std::uint64_t n = counter + added;
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return core::fail(fmt::format("task priority {} is outside the supported i32 range", n), core::ErrorCode::kOutOfRange);
  }
  return static_cast<std::int32_t>(n);
}

std::string map_group_metadata(std::string_view function, std::uint64_t ntasks) {
  std::string out = "{\"function\":";
  core::append_json_string(out, function);
  // For 3 tasks this appends ,"ntasks":3,"op":"map"} since a doubled brace is how fmt writes a
  // single one.
  out += fmt::format(",\"ntasks\":{},\"op\":\"map\"}}", ntasks);
  return out;
}

}  // namespace zelkor::client
