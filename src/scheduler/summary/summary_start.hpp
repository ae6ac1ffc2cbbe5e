#pragma once
// The scheduler's reporting threads: the periodic run summary, the stall
// detector and the metrics span emitter. They start once per process, when
// the first scheduler binds, and run detached until the process ends; they
// read only process-wide counters and the published stall snapshot, never
// the scheduler state.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::scheduler::summary {

// A shorter interval would keep a core busy printing nothing.
inline constexpr std::chrono::milliseconds kMinSummaryInterval{100};
inline constexpr std::chrono::seconds kDefaultSummaryInterval{5};

struct SummarySettings {
  std::optional<std::chrono::nanoseconds> interval;       // nothing: no summary
  std::optional<std::chrono::nanoseconds> stall_timeout;  // nothing: no detector
  // Lines for standard error about a value that could not be read.
  std::optional<std::string> summary_warning;
  std::optional<std::string> stall_warning;
};

// Whether ZELKOR_SUMMARY's raw text switches the summary (and the
// completion report) off: exactly "0", "false" or "off".
bool is_summary_off(std::string_view raw) noexcept;

// The settings for the raw texts of ZELKOR_SUMMARY and ZELKOR_STALL_TIMEOUT
// (nothing: unset or not UTF-8).
SummarySettings summary_settings_from(std::optional<std::string_view> summary,
                                      std::optional<std::string_view> stall_timeout);

// Starts the threads with `settings`, printing their warnings; only the
// first call in a process does anything (a concurrent caller waits for it),
// later ones return its outcome. Returns an error text when a thread could
// not be started.
std::optional<std::string> start_reporting_once(const SummarySettings& settings);

// Writes each line to standard error in one write of its own.
void write_lines(const std::vector<std::string>& lines);

}  // namespace zelkor::scheduler::summary
