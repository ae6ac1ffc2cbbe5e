#pragma once
// Tuning of the scheduler state machine. Everything is read from ZELKOR_*
// variables into plain values; tests build the values directly.
//
// Two regimes: SchedulerSettings is read each time a state is created;
// SchedulerTuning once per process, by the scheduler server's settings.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::core::scheduler {

// Looks a variable up; absent (or not valid UTF-8) gives nullopt.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, treating values that are not valid UTF-8 as absent.
std::optional<std::string> process_env(std::string_view name);

// Number syntaxes of the variables; unsigned ones use parse_u64_decimal and
// fractional ones parse_float.
std::optional<std::int64_t> parse_signed(std::string_view text) noexcept;

struct SchedulerSettings {
  std::uint64_t event_log_capacity = 200000;
  std::uint64_t speculate_depth = 8;
  std::uint64_t transfer_credit_count = 0;  // 0 = no limit

  // Reads the three variables in order; unusable depth / credit values warn.
  static SchedulerSettings from_env(const EnvLookup& env = process_env);
};

struct SchedulerTuning {
  std::uint64_t speculate_dependent_limit = 5;
  double rootish_multiplier = 8.0;
  double rootish_min_multiplier = 2.0;
  double rootish_unknown_multiplier = 2.0;
  double rootish_target_backlog_secs = 0.8;
  double rootish_gate_fraction = 0.4;
  std::uint64_t senddata_max_keys = 4096;
  std::int64_t senddata_max_bytes = 1048576;
  bool detailed_metrics = false;
  double spill_fraction = 0.5;

  static SchedulerTuning from_env(const EnvLookup& env = process_env);
};

std::uint64_t parse_event_log_capacity(const std::optional<std::string>& raw) noexcept;

}  // namespace zelkor::core::scheduler
