#pragma once
// The readings of every process-wide performance counter (the scheduler's,
// the worker's and the Python client's) as the module's metrics functions
// show them: named values per section, and a printed summary.

#include <string>
#include <vector>

namespace zelkor::core {

struct PerfValue {
  std::string key;
  double value = 0;
};

struct PerfSection {
  std::string name;  // "scheduler", "worker" or "python"
  std::vector<PerfValue> values;
};

// A timing with total T ns over N operations reads as "<name>_count" N,
// "<name>_ms" T / 1e6 (not every timing has it) and "<name>_us" T / N / 1000
// (0 when N is 0); an event counter under its name.
std::vector<PerfSection> perf_values();

// The summary: per section its timings with a count above 0 and its event
// counters, aligned in columns (widths count characters, not bytes).
std::string perf_summary();

// Zeroes every counter, the scheduler's internal ones and its first-progress
// stamp included.
void reset_perf_counters() noexcept;

}  // namespace zelkor::core
