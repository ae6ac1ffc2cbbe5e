// Pausing and resuming with hysteresis on the fraction of memory in use.

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/observe/log.hpp"
#include "core/worker/detail.hpp"
#include "core/worker/state.hpp"

namespace zelkor::core::worker {

namespace {

constexpr std::uint64_t kMinPauseSpanNs = 1'000'000;

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1'000'000.0; }

std::string limit_text(const std::optional<std::uint64_t>& bytes, std::string_view absent) {
  if (!bytes) return std::string(absent);
  return fmt::format("{:.0f}MB", megabytes(*bytes));
}

}  // namespace

std::optional<double> WorkerStateData::memory_fraction(std::uint64_t extra) const {
  std::optional<double> f;
  if (memory_limit && *memory_limit != 0) {
    f = static_cast<double>(sat_add(std::max(managed_bytes, process_memory_bytes), extra)) /
        static_cast<double>(*memory_limit);
  }
  if (cgroup_memory_max && *cgroup_memory_max != 0) {
    const double c =
        static_cast<double>(sat_add(cgroup_nonreclaimable_bytes, extra)) / static_cast<double>(*cgroup_memory_max);
    f = f ? std::fmax(*f, c) : c;  // fmax ignores a NaN operand
  }
  return f;
}

bool WorkerStateData::update_pause_state(std::uint64_t now) {
  const std::optional<double> fraction = memory_fraction(0);
  // Neither limit: never pauses, and a pause a limit made ends once the
  // limit is gone (a container's may be lifted while the worker runs).
  if (!fraction && !paused) return false;
  const double f = fraction.value_or(0.0);

  // Pausing gives spills time to make room. While they fail it would only
  // hold back work the memory still has room for: pause at the limit.
  const double pause_at = spill_failing() ? std::max(pause_fraction, 1.0) : pause_fraction;
  const double resume_at = pause_at - (pause_fraction - resume_fraction);
  const bool now_paused = paused ? f >= resume_at : f > pause_at;
  if (now_paused == paused) return false;
  paused = now_paused;

  if (paused) {
    ++pause_count;
    paused_since = now;
    ZLOG_WARN("memory",
              "Worker paused ({:.1f}%): managed={:.1f}MB process={:.1f}MB limit={} | cgroup nonreclaim={:.1f}MB "
              "current={:.1f}MB max={} | pause #{}, data={}, ready={}, exec={}",
              f * 100.0, megabytes(managed_bytes), megabytes(process_memory_bytes), limit_text(memory_limit, "none"),
              megabytes(cgroup_nonreclaimable_bytes), megabytes(cgroup_current_bytes),
              limit_text(cgroup_memory_max, "max"), pause_count, data.size(), ready.size(), executing.size());
  } else {
    const auto since = std::exchange(paused_since, std::nullopt);
    if (since && sub_floor0(now, *since) > kMinPauseSpanNs) {
      record_untraced_span("worker.paused", *since, now);
    }
    ZLOG_INFO("memory", "Worker resumed: memory {:.1f}% < {:.0f}% threshold", f * 100.0, resume_at * 100.0);
  }
  return true;
}

}  // namespace zelkor::core::worker
