#pragma once
// The spans of the spill and unspill pipelines: each carries its task key
// as its only key, trace id 0 and no parent.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/types.hpp"
#include "core/observe/tracing.hpp"

namespace zelkor::worker::spill {

void record_key_span(core::SpanName name, std::uint64_t start_ns, std::uint64_t end_ns,
                     std::optional<std::uint64_t> count, const core::TaskKey& key,
                     std::vector<std::pair<std::string, std::string>> metadata = {});

// a - b, 0 when b is larger.
inline std::uint64_t sub0(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

}  // namespace zelkor::worker::spill
