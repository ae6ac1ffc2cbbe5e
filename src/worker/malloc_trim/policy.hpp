#pragma once
// When a worker asks its allocator to give free memory back to the system,
// and when it asks the interpreter to collect garbage. The heartbeat hands
// over the facts of each tick; the policy answers which jobs to start. It
// keeps three clocks (last trim request, last collection, idle since) and
// reads no clock itself: time comes in as an argument.
//
// Owned by the heartbeat loop; one policy per worker.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::worker::malloc_trim {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t kDefaultIntervalSecs = 10;
inline constexpr std::uint64_t kDefaultIdleSecs = 10;
inline constexpr std::uint64_t kDefaultMinRssExcessBytes = 268435456;
inline constexpr std::uint64_t kDefaultMinFreeBytes = 536870912;
// For a worker with a memory limit, the free and excess bytes an automatic
// trim needs are at most this share of the limit.
inline constexpr std::uint64_t kLimitShare = 4;

// An unsigned 64-bit decimal with at most one leading "+"; `fallback` for
// absent text and anything else.
std::uint64_t bytes_from_env(const std::optional<std::string>& text, std::uint64_t fallback);

// Read once each time a worker runs (MallocSettings).
struct TrimSettings {
  bool trim_on_spill = false;   // ZELKOR_MALLOC_TRIM_ON_SPILL exactly "1"
  bool auto_trim = true;        // ZELKOR_MALLOC_TRIM_AUTO not 0/off/false/disable
  bool gc_on_pressure = false;  // ZELKOR_PYTHON_GC_ON_PRESSURE exactly "1"
  Clock::duration interval = std::chrono::seconds(kDefaultIntervalSecs);  // at least 1 s
  Clock::duration idle = std::chrono::seconds(kDefaultIdleSecs);          // at least 1 s
  std::uint64_t min_rss_excess_bytes = kDefaultMinRssExcessBytes;
  std::uint64_t min_free_bytes = kDefaultMinFreeBytes;

  // `lookup` gives a variable's text, nothing when it is unset or not UTF-8.
  static TrimSettings parse(const std::function<std::optional<std::string>(const char*)>& lookup);
};

enum class TrimReason { Idle, Pressure, Release };
// "idle" / "pressure" / "release".
std::string_view reason_text(TrimReason reason) noexcept;

// What the heartbeat saw this tick. Allocator figures are 0 when it has none.
struct TickFacts {
  bool pressure = false;   // the I/O check was kicked for memory
  bool idle = false;       // no task ready, executing, waiting or waiting on disk
  bool io_active = false;  // a spill, unspill or receive straight to disk in flight
  std::uint64_t inbound_in_flight_bytes = 0;
  std::uint64_t rss_bytes = 0;
  std::uint64_t managed_bytes = 0;
  std::uint64_t allocated_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t mmap_bytes = 0;
  std::uint64_t memory_limit = 0;  // 0: none
};

struct TrimDecision {
  // Start a garbage collection; holds the managed bytes to report with it.
  std::optional<std::uint64_t> collect_garbage;
  std::optional<TrimReason> trim;
};

class TrimPolicy {
 public:
  explicit TrimPolicy(TrimSettings settings) : settings_(settings) {}

  // Once per tick. At most one collection and one trim per interval, but
  // for a trim after a large release.
  TrimDecision decide(const TickFacts& facts, Clock::time_point now);

  const TrimSettings& settings() const noexcept { return settings_; }

 private:
  bool interval_passed(const std::optional<Clock::time_point>& last, Clock::time_point now) const {
    return !last || now - *last >= settings_.interval;
  }
  std::optional<TrimReason> wanted_trim(const TickFacts& facts, std::optional<Clock::duration> idle_for) const;

  TrimSettings settings_;
  std::optional<Clock::time_point> last_trim_;
  std::optional<Clock::time_point> last_gc_;
  std::optional<Clock::time_point> idle_since_;
  // The highest managed memory since the last trim: a fall from it is a
  // release.
  std::uint64_t managed_high_ = 0;
};

}  // namespace zelkor::worker::malloc_trim
