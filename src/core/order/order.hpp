#pragma once
// Static execution priorities for a task graph given as integer-indexed
// dependency rows; a lower priority runs first. A pure computation on the
// caller's thread: the inputs are only read, nothing outlives the call.
//
//   keys           n task keys; task i has node id i
//   dep_ends       n row ends: the dependencies of task i are
//                  dep_targets[dep_ends[i-1] .. dep_ends[i]] (dep_ends[-1] = 0)
//   dep_targets    node ids; id n + j names external_keys[j]
//   is_task        n bytes; bit 0 set marks a real task, clear a piece of data
//                  or an alias
//   external_keys  keys outside the graph that count as available data
//
// Returns one priority per task in task order, or an OrderError for
// malformed input or a dependency cycle. Node ids are 32-bit: n plus the
// number of external keys must stay below 2^32. Throws OrderInternalError
// only if the walk's own invariants break.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "core/order/order_error.hpp"

namespace zelkor::core::order {

std::expected<std::vector<std::int64_t>, OrderError> order_indexed(
    std::span<const std::string_view> keys, std::span<const std::uint32_t> dep_ends,
    std::span<const std::uint32_t> dep_targets, std::span<const std::uint8_t> is_task,
    std::span<const std::string_view> external_keys);

}  // namespace zelkor::core::order
