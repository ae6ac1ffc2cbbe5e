#pragma once
// The spans the worker's storage and transfer paths record: trace id 0 and
// no parent. Those of the spill and unspill pipelines carry their task key
// as their only key; those of peer transfers the keys they moved.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/types.hpp"
#include "core/observe/tracing.hpp"

namespace zelkor::worker::spill {

// Nothing while span recording is off.
void record_keys_span(core::SpanName name, std::uint64_t start_ns, std::uint64_t end_ns,
                      std::optional<std::uint64_t> count, std::vector<core::TaskKey> keys,
                      std::vector<std::pair<std::string, std::string>> metadata = {});

void record_key_span(core::SpanName name, std::uint64_t start_ns, std::uint64_t end_ns,
                     std::optional<std::uint64_t> count, const core::TaskKey& key,
                     std::vector<std::pair<std::string, std::string>> metadata = {});

// a - b, 0 when b is larger.
inline std::uint64_t sub0(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

}  // namespace zelkor::worker::spill
