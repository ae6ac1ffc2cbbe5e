#pragma once
// Spans as they travel in messages, and the span query filter.
// Fields are in wire order.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/types.hpp"

namespace zelkor::core {

struct SpanEvent;

struct SpanEventWire {
  std::uint64_t trace_id = 0;
  std::uint64_t span_id = 0;
  std::uint64_t parent_span_id = 0;
  std::string name;
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
  std::optional<std::uint64_t> count;
  std::vector<TaskKey> keys;
  std::vector<std::pair<std::string, std::string>> metadata;
  friend bool operator==(const SpanEventWire&, const SpanEventWire&) = default;
};

// Every field optional; a filter with nothing set matches every span.
struct SpanFilter {
  std::optional<std::string> name_prefix;
  std::optional<std::uint64_t> min_duration_ns;
  std::optional<TaskKey> task_key;
  std::optional<std::uint64_t> start_ns;  // span must end strictly after this
  std::optional<std::uint64_t> end_ns;    // span must start strictly before this
  std::optional<std::uint64_t> limit;     // not a test: most spans a query returns
  std::optional<std::uint64_t> min_span_id;

  // Whether the span passes every test that is set (see core/tracing.hpp).
  bool matches(const SpanEvent& span) const noexcept;
  friend bool operator==(const SpanFilter&, const SpanFilter&) = default;
};

}  // namespace zelkor::core
