#pragma once
// Helpers shared by the worker state machine's sources.

#include <cstdint>
#include <limits>
#include <utility>

#include "core/tracing.hpp"

namespace zelkor::core::worker {

// Saturating byte totals: only positive sizes count, additions stop at the
// largest u64 and subtractions at 0.
inline void add_size(std::uint64_t& total, std::int64_t nbytes) noexcept {
  if (nbytes <= 0) return;
  auto n = static_cast<std::uint64_t>(nbytes);
  total = n > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                 : total + n;
}

inline void sub_size(std::uint64_t& total, std::int64_t nbytes) noexcept {
  if (nbytes <= 0) return;
  auto n = static_cast<std::uint64_t>(nbytes);
  total = n > total ? 0 : total - n;
}

inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// A span with no trace, parent, keys or attributes.
inline void record_untraced_span(SpanName name, std::uint64_t start_ns, std::uint64_t end_ns) {
  SpanEvent span;
  span.span_id = new_span_id();
  span.name = std::move(name);
  span.start_ns = start_ns;
  span.end_ns = end_ns;
  record_span(std::move(span));
}

}  // namespace zelkor::core::worker
