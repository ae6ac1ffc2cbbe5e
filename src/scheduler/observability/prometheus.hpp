#pragma once
// The page "/metrics": the scheduler's figures in the Prometheus text
// exposition format 0.0.4, written from one look at the state.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/scheduler/state_view.hpp"

namespace zelkor::scheduler::observability {

inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4";

// Backslashes doubled, then newlines as "\n", then double quotes escaped.
std::string prometheus_label_value(std::string_view text);

// `value` in plain decimal, the fewest digits that read back the same, never
// an exponent ("0", "3", "0.25", "0.0000001").
std::string prometheus_plain_decimal(double value);

std::string prometheus_page(core::scheduler::SchedulerStateView state);

}  // namespace zelkor::scheduler::observability
