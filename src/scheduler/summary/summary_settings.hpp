#pragma once
// The settings of the scheduler's reports, from the raw texts of
// ZELKOR_SUMMARY and ZELKOR_STALL_TIMEOUT: whether and how often the run
// summary prints, whether the completion report prints, and the stall
// detector's time-out. The reporting threads (server/reporting_threads.hpp)
// run with them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace zelkor::scheduler::summary
