/*
 * Turns environment text into the plain values of SchedulerSettings and SchedulerTuning. Each
 * from_env passes variable names to the lookup it is given, parses the text that comes back and
 * keeps a default where the text is absent or unusable, so a mistyped variable does not stop the
 * scheduler from being set up. Only the speculate depth and the transfer credit count log a
 * warning when that happens; the other variables fall back silently.
 */
#include "core/scheduler/settings.hpp"

#include <charconv>
#include <cmath>

#include "core/base/env.hpp"
#include "core/observe/log.hpp"
#include "core/base/shared_text.hpp"

namespace zelkor::core::scheduler {

std::optional<std::string> process_env(std::string_view name) { return env_text(std::string(name).c_str()); }

std::optional<std::int64_t> parse_signed(std::string_view text) noexcept {
  bool neg = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    neg = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // std::from_chars takes a leading '-' but no '+', so only the minus is put back: "+5" is parsed
  // as "5". Parsing the sign with the digits also lets the smallest int64 through, whose magnitude
  // alone would overflow.
  std::string buf = neg ? "-" : "";
  buf.append(text);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), v);
  // Digits that overflow int64 end here as nullopt, not as a clamped value.
  if (ec != std::errc() || p != buf.data() + buf.size()) return std::nullopt;
  return v;
}

// Surrounding whitespace and all underscores are dropped before parsing, so " 1_000 " gives 1000.
// Zero counts as unusable and gives the default.
std::uint64_t parse_event_log_capacity(const std::optional<std::string>& raw) noexcept {
  constexpr std::uint64_t kDefault = 200000;
  if (!raw) return kDefault;
  std::string_view t(*raw);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(t.size());
  for (char c : t)
    if (c != '_') cleaned.push_back(c);
  auto v = parse_u64_decimal(cleaned);
  return v && *v != 0 ? *v : kDefault;
}

namespace {

// Zero is a valid value here and is returned as it is; only text that does not parse warns.
std::uint64_t read_warned_unsigned(const EnvLookup& env, std::string_view name, std::uint64_t dflt) {
  auto raw = env(name);
  if (!raw) return dflt;
  if (auto v = parse_u64_decimal(*raw)) return *v;
  ZLOG_WARN("zelkor_core::scheduler::state", "{}={} is not a valid usize; using default {}", name,
            quote_text(*raw), dflt);
  return dflt;
}

std::optional<double> read_float(const EnvLookup& env, std::string_view name) {
  auto raw = env(name);
  if (!raw) return std::nullopt;
  auto v = parse_float(*raw);
  if (!v || std::isnan(*v)) return std::nullopt;
  return v;
}

double positive_or(const EnvLookup& env, std::string_view name, double dflt) {
  auto v = read_float(env, name);
  return v && *v > 0 ? *v : dflt;
}

// Both ends are excluded: 0 and 1 themselves give the default.
double fraction_or(const EnvLookup& env, std::string_view name, double dflt) {
  auto v = read_float(env, name);
  return v && *v > 0 && *v < 1 ? *v : dflt;
}

}  // namespace

SchedulerSettings SchedulerSettings::from_env(const EnvLookup& env) {
  SchedulerSettings s;
  s.event_log_capacity = parse_event_log_capacity(env("ZELKOR_EVENT_LOG_CAPACITY"));
  s.speculate_depth = read_warned_unsigned(env, "ZELKOR_SPECULATE_DEPTH", 8);
  s.transfer_credit_count = read_warned_unsigned(env, "ZELKOR_TRANSFER_CREDIT_COUNT", 0);
  return s;
}

SchedulerTuning SchedulerTuning::from_env(const EnvLookup& env) {
  SchedulerTuning t;
  if (auto raw = env("ZELKOR_SPECULATE_DEPENDENT_LIMIT"))
    if (auto v = parse_u64_decimal(*raw)) t.speculate_dependent_limit = *v;
  t.rootish_multiplier = positive_or(env, "ZELKOR_ROOTISH_MULTIPLIER", 8.0);
  t.rootish_min_multiplier = positive_or(env, "ZELKOR_ROOTISH_MIN_MULTIPLIER", 2.0);
  t.rootish_unknown_multiplier = positive_or(env, "ZELKOR_ROOTISH_UNKNOWN_MULTIPLIER", 2.0);
  // Must follow the read of rootish_multiplier, as the default derives from it: 8.0 gives 0.8
  // seconds, 20 gives 2.0.
  t.rootish_target_backlog_secs =
      positive_or(env, "ZELKOR_ROOTISH_TARGET_BACKLOG_SECS", t.rootish_multiplier * 0.1);
  t.rootish_gate_fraction = fraction_or(env, "ZELKOR_ROOTISH_GATE_FRACTION", 0.4);
  // Zero keeps the member's default of 4096, whereas speculate_dependent_limit above accepts it.
  if (auto raw = env("ZELKOR_SENDDATA_MAX_KEYS"))
    if (auto v = parse_u64_decimal(*raw); v && *v != 0) t.senddata_max_keys = *v;
  if (auto raw = env("ZELKOR_SENDDATA_MAX_BYTES"))
    if (auto v = parse_signed(*raw); v && *v > 0) t.senddata_max_bytes = *v;
  // Only the exact text "1" switches this on; "true" sets it to false.
  if (auto raw = env("ZELKOR_DETAILED_METRICS")) t.detailed_metrics = *raw == "1";
  t.spill_fraction = fraction_or(env, "ZELKOR_SPILL_FRACTION", 0.5);
  return t;
}

}  // namespace zelkor::core::scheduler
