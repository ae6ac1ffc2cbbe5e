#pragma once
// Helpers shared by the worker state machine's sources.

#include <cstdint>
#include <utility>

#include "core/base/arith.hpp"
#include "core/observe/tracing.hpp"

namespace zelkor::core::worker {

using scheduler::as_u64;
using scheduler::sat_add;
using scheduler::sub_floor0;

// Saturating byte totals: only positive sizes count, additions stop at the
// largest u64 and subtractions at 0.
inline void add_size(std::uint64_t& total, std::int64_t nbytes) noexcept {
  total = sat_add(total, as_u64(nbytes));
}
inline void sub_size(std::uint64_t& total, std::int64_t nbytes) noexcept {
  total = sub_floor0(total, as_u64(nbytes));
}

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
