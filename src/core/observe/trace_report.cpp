/*
 * Groups span durations by name, sorts each group and prints one line of statistics per name.
 */
#include "core/observe/trace_report.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "core/base/text_layout.hpp"

namespace zelkor::core {

std::string trace_report(std::vector<SpanEvent> spans) {
  if (spans.empty()) return "No spans collected. Call enable_tracing() before running tasks.";
  std::map<std::string, std::vector<std::uint64_t>, std::less<>> by_name;
  for (const SpanEvent& span : spans) by_name[std::string(span.name.view())].push_back(span.duration_ns());
  std::string out = fmt::format("=== Trace Analysis ({} spans) ===\n\nSpan Timings (μs):\n", spans.size());
  fmt::format_to(std::back_inserter(out), "{:30} {:>10} {:>10} {:>10} {:>10}\n", "", "avg", "p50", "p99", "max");
  for (auto& [name, durations] : by_name) {
    std::sort(durations.begin(), durations.end());
    std::size_t n = durations.size();
    // A floating-point sum cannot wrap the way a 64-bit integer total could.
    long double sum = 0;
    for (std::uint64_t d : durations) sum += static_cast<long double>(d);
    auto us = [](long double ns) { return static_cast<double>(ns / 1000.0L); };
    // Each group holds at least one duration, so both indexes stay below n. Sorted durations of 1,
    // 2, 3 and 10 μs give p50 at index 2, which is 3.0, and p99 at index 396 / 100 = 3, which is
    // 10.0.
    fmt::format_to(std::back_inserter(out), "{} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f}\n", pad_right(name, 30),
                   us(sum / static_cast<long double>(n)), us(durations[n / 2]), us(durations[n * 99 / 100]),
                   us(durations.back()));
  }
  return out;
}

}  // namespace zelkor::core
