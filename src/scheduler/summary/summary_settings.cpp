/*
 * Turns the two raw setting texts into intervals plus warning lines, which are returned for the
 * caller to print. An unreadable summary text falls back to the default, but an unreadable stall
 * time-out leaves the detector off.
 */
#include "scheduler/summary/summary_settings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/duration.hpp"

namespace zelkor::scheduler::summary {

bool is_summary_off(std::string_view raw) noexcept { return raw == "0" || raw == "false" || raw == "off"; }

SummarySettings summary_settings_from(std::optional<std::string_view> summary,
                                      std::optional<std::string_view> stall_timeout) {
  SummarySettings s;
  if (!summary) {
    s.interval = kDefaultSummaryInterval;
  } else if (!is_summary_off(*summary)) {
    std::optional<std::chrono::nanoseconds> parsed = core::parse_duration(*summary);
    if (!parsed) {
      s.summary_warning = fmt::format("Warning: Invalid ZELKOR_SUMMARY value '{}', using default 5s\n", *summary);
      parsed = kDefaultSummaryInterval;
    }
    // Raises short intervals to the minimum: a parsed 10 ms becomes 100 ms, while the 5 s default
    // passes unchanged.
    s.interval = std::max<std::chrono::nanoseconds>(*parsed, kMinSummaryInterval);
  }
  if (stall_timeout) {
    s.stall_timeout = core::parse_duration(*stall_timeout);
    if (!s.stall_timeout)
      s.stall_warning = fmt::format("Warning: Invalid ZELKOR_STALL_TIMEOUT value '{}', expected e.g. '30s'\n", *stall_timeout);
  }
  return s;
}

}  // namespace zelkor::scheduler::summary
