#pragma once
// A text summary of collected spans: duration statistics per span name.

#include <string>
#include <vector>

#include "core/observe/tracing.hpp"

namespace zelkor::core {

// For each span name, in byte order: mean, median (index n/2), p99 (index
// n*99/100) and largest duration in microseconds; a fixed sentence when
// there are no spans.
std::string trace_report(std::vector<SpanEvent> spans);

}  // namespace zelkor::core
