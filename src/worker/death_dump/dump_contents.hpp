#pragma once
// The termination dump's contents: one JSON object describing a worker at
// the moment it was asked to terminate. The full form reads the worker
// state (the caller holds its lock); the minimal form, for when the lock
// could not be had, reads only the figures copied when the signal arrived.
// The writer adds "dump_path" and serializes with sorted keys.
//
// Both builders run on the worker's event-loop thread and only read.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/base/clock.hpp"
#include "core/base/types.hpp"
#include "core/worker/state.hpp"

namespace zelkor::worker::death_dump {

inline constexpr std::string_view kDumpKind = "zelkor_worker_sigterm_dump";
inline constexpr std::uint64_t kStateLockTimeoutMs = 50;
// Shared by the top-list scans and the spillable estimate of the full form.
inline constexpr std::uint64_t kScanBudgetNs = 20'000'000;
inline constexpr std::size_t kTopCount = 20;
inline constexpr std::size_t kSampleCount = 50;

// The allocator's own figures, where a platform offers them.
struct AllocatorSnapshot {
  std::uint64_t arena_bytes = 0, mmap_regions = 0, mmap_bytes = 0, allocated_bytes = 0, free_bytes = 0,
                releasable_top_bytes = 0;
};

// The control group's memory figures, where a platform offers them.
struct CgroupSample {
  std::optional<std::uint64_t> memory_max;
  std::uint64_t current_bytes = 0;
  std::uint64_t nonreclaimable_bytes = 0;
};

// Process figures copied once when the signal arrives. This platform takes
// no allocator, control-group or fresh resident figure.
struct DumpSnapshot {
  std::optional<AllocatorSnapshot> allocator{};
  std::optional<CgroupSample> cgroup{};
  std::uint64_t timestamp_ns = 0;  // wall clock, since the UNIX epoch
  std::uint64_t fresh_rss_bytes = 0;
  std::int64_t inbound_in_flight_bytes = 0;  // never negative
  std::uint32_t pid = 0;
};

// The worker's transfer counters copied when the signal arrives. The
// gauges are the six in-flight byte gauges in their fixed order.
struct DumpCounters {
  std::uint64_t send_serialize_ns = 0, send_bytes = 0, counter_bytes_received = 0, send_count = 0, send_ns = 0;
  std::array<std::uint64_t, 6> gauges{};
  std::uint64_t gauge_sum = 0;
};

// Monotonic nanoseconds; the scans of the full form check it against their
// budget.
using MonotonicNs = std::function<std::uint64_t()>;

// The full form. `lock_wait_ns` is how long the caller waited for the lock.
boost::json::value build_locked_dump(core::worker::WorkerStateView state, const DumpSnapshot& snapshot,
                                     const DumpCounters& counters, std::uint64_t lock_wait_ns,
                                     const MonotonicNs& clock = core::steady_ns);

// The minimal form: nothing of the worker state but its address.
boost::json::value build_minimal_dump(std::string_view address, const DumpSnapshot& snapshot,
                                      const DumpCounters& counters, std::uint64_t lock_wait_ns);

// null, or the allocator's eight-member object.
boost::json::value allocator_json(const DumpSnapshot& snapshot);

// Keys of the first 50 tasks in `state` (table order), sorted by bytes.
boost::json::array sorted_sample(const core::TextMap<core::worker::WorkerTaskData>& tasks,
                                 core::WorkerTaskState state);

}  // namespace zelkor::worker::death_dump
