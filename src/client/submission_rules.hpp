#pragma once
// The rules a submission follows that need no Python: the size of a map's
// batches, the task numbers that fit a priority, the group record of a map
// and the escaping of texts put into HTML.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace zelkor::client {

inline constexpr std::size_t kDefaultMapBatchSize = 1000;
inline constexpr const char* kMapBatchSizeVariable = "ZELKOR_MAP_BATCH_SIZE";

// The batch size a map uses for the variable's text: a decimal above 0 (an
// optional leading "+", nothing around the digits), else 1000.
std::size_t map_batch_size(std::optional<std::string_view> text) noexcept;
// The same, read from the environment now.
std::size_t map_batch_size_from_env();

// The task number `counter` + `added`, the second element of a task's
// priority. OverflowError texts (kOutOfRange): "task priority is outside
// the supported i32 range" when the sum overflows 64 bits, "task priority
// <n> is outside the supported i32 range" when it does not fit an i32.
core::Result<std::int32_t> priority_order_i32(std::uint64_t counter, std::uint64_t added);

// {"function":<function>,"ntasks":<ntasks>,"op":"map"}, compact JSON.
std::string map_group_metadata(std::string_view function, std::uint64_t ntasks);

}  // namespace zelkor::client
