#include "worker/malloc_trim/policy.hpp"

#include <algorithm>
#include <cctype>

#include "core/base/arith.hpp"
#include "core/base/env.hpp"

namespace zelkor::worker::malloc_trim {

namespace {

bool exactly_one(const std::optional<std::string>& text) { return text && *text == "1"; }

bool switched_off(const std::optional<std::string>& text) {
  if (!text) return false;
  std::string lower = *text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "0" || lower == "off" || lower == "false" || lower == "disable";
}

Clock::duration whole_seconds(const std::optional<std::string>& text, std::uint64_t fallback) {
  // Below one second the rules would fire on every tick.
  const std::uint64_t secs = std::max<std::uint64_t>(bytes_from_env(text, fallback), 1);
  // Far beyond any worker's life; keeps the duration from overflowing.
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 32;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kLongest)));
}

}  // namespace

std::uint64_t bytes_from_env(const std::optional<std::string>& text, std::uint64_t fallback) {
  if (!text) return fallback;
  return core::parse_u64_decimal(*text).value_or(fallback);
}

TrimSettings TrimSettings::parse(const std::function<std::optional<std::string>(const char*)>& lookup) {
  TrimSettings s;
  s.trim_on_spill = exactly_one(lookup("ZELKOR_MALLOC_TRIM_ON_SPILL"));
  s.auto_trim = !switched_off(lookup("ZELKOR_MALLOC_TRIM_AUTO"));
  s.gc_on_pressure = exactly_one(lookup("ZELKOR_PYTHON_GC_ON_PRESSURE"));
  s.interval = whole_seconds(lookup("ZELKOR_MALLOC_TRIM_INTERVAL_SECS"), kDefaultIntervalSecs);
  s.idle = whole_seconds(lookup("ZELKOR_MALLOC_TRIM_IDLE_SECS"), kDefaultIdleSecs);
  s.min_rss_excess_bytes = bytes_from_env(lookup("ZELKOR_MALLOC_TRIM_MIN_RSS_EXCESS_BYTES"), kDefaultMinRssExcessBytes);
  s.min_free_bytes = bytes_from_env(lookup("ZELKOR_MALLOC_TRIM_MIN_FREE_BYTES"), kDefaultMinFreeBytes);
  return s;
}

std::string_view reason_text(TrimReason reason) noexcept {
  switch (reason) {
    case TrimReason::Idle:
      return "idle";
    case TrimReason::Pressure:
      return "pressure";
    case TrimReason::Release:
      return "release";
  }
  return "idle";
}

std::optional<TrimReason> TrimPolicy::wanted_trim(const TickFacts& f, std::optional<Clock::duration> idle_for) const {
  if (settings_.trim_on_spill && f.pressure) return TrimReason::Pressure;
  if (!settings_.auto_trim) return std::nullopt;
  // What is worth giving back is measured against the worker's limit: a
  // worker limited to 400 MiB that let go of 300 MiB never held the 512 MiB
  // of free memory the defaults ask for.
  std::uint64_t min_free = settings_.min_free_bytes;
  std::uint64_t min_excess = settings_.min_rss_excess_bytes;
  if (f.memory_limit != 0) {
    min_free = std::min(min_free, f.memory_limit / kLimitShare);
    min_excess = std::min(min_excess, f.memory_limit / kLimitShare);
  }
  if (f.free_bytes < min_free) return std::nullopt;
  using core::scheduler::sat_add;
  using core::scheduler::sub_floor0;
  const std::uint64_t excess = sub_floor0(f.rss_bytes, sat_add(f.allocated_bytes, f.mmap_bytes));
  if (excess < min_excess) return std::nullopt;
  // Free memory the allocator keeps, after large values were let go, counts
  // as the worker's own use: over its limit, it is given back at once
  // rather than once the worker has been idle for a while.
  const bool over_limit = f.memory_limit != 0 && f.rss_bytes > f.memory_limit;
  if (f.pressure || over_limit) return TrimReason::Pressure;
  // The same after a large release (the managed memory fell by what is
  // worth giving back), busy or not.
  if (sub_floor0(managed_high_, f.managed_bytes) >= min_free) return TrimReason::Release;
  if (f.inbound_in_flight_bytes == 0 && f.idle && !f.io_active && idle_for && *idle_for >= settings_.idle) {
    return TrimReason::Idle;
  }
  return std::nullopt;
}

TrimDecision TrimPolicy::decide(const TickFacts& f, Clock::time_point now) {
  TrimDecision out;
  if (f.pressure && settings_.gc_on_pressure && interval_passed(last_gc_, now)) {
    last_gc_ = now;
    out.collect_garbage = f.managed_bytes;
  }

  std::optional<Clock::duration> idle_for;
  if (f.idle && !f.io_active && f.inbound_in_flight_bytes == 0) {
    if (!idle_since_) idle_since_ = now;
    idle_for = now - *idle_since_;
  } else {
    idle_since_.reset();
  }

  managed_high_ = std::max(managed_high_, f.managed_bytes);
  // A release waits for no interval: it needs the managed memory to have
  // grown and fallen by a quarter of the limit since the last trim, which
  // bounds how often it fires.
  if (auto reason = wanted_trim(f, idle_for);
      reason && (*reason == TrimReason::Release || interval_passed(last_trim_, now))) {
    last_trim_ = now;
    out.trim = reason;
    managed_high_ = f.managed_bytes;
  }
  return out;
}

}  // namespace zelkor::worker::malloc_trim
