/*
 * Runs the allocator trim and the interpreter's garbage collection, each timed and set between two
 * readings of the memory figures for its log line. The functions that log do the work on the
 * calling thread; the others hand it to the blocking pool and return without waiting. The jobs
 * share one process-wide flag, in release_then_trim, which keeps releases from piling up.
 */
#include "worker/malloc_trim/jobs.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <utility>

#include "core/observe/log.hpp"
#include "core/observe/process_metrics.hpp"
#include "runtime/blocking_pool.hpp"
#include "worker/base/cgroup.hpp"
#include "worker/malloc_trim/allocator.hpp"

namespace zelkor::worker::malloc_trim {

namespace {

// The figures a job's log line compares before and after; 0 where there is
// no reading.
struct MemoryFigures {
  std::uint64_t rss = 0;
  std::uint64_t cgroup_nonreclaimable = 0;
  std::uint64_t cgroup_current = 0;
  std::uint64_t allocator_free = 0;
  std::uint64_t allocator_arena = 0;
  std::uint64_t allocator_mmap = 0;

  // The sources are read one after another, not as one snapshot, so the figures of a reading can
  // be slightly apart.
  static MemoryFigures now() {
    MemoryFigures f;
    f.rss = core::current_rss_bytes().value_or(0);
    if (auto cgroup = read_cgroup_memory("/")) {
      f.cgroup_nonreclaimable = cgroup->nonreclaimable_bytes;
      f.cgroup_current = cgroup->current_bytes;
    }
    if (auto stats = allocator_stats()) {
      f.allocator_free = stats->free_bytes;
      f.allocator_arena = stats->arena_bytes;
      f.allocator_mmap = stats->mmap_bytes;
    }
    return f;
  }
};

// Decimal megabytes: 268435456 bytes are logged as 268.4, not 256.0.
double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

core::Result<std::uint64_t> NoInterpreterCollector::collect() const {
  return core::fail("no interpreter in this process");
}

void trim_and_log(TrimReason reason) {
  if (!trim_available()) {
    ZLOG_DEBUG("memory", "malloc_trim_on_{} requested but unavailable on this platform", reason_text(reason));
    return;
  }
  const MemoryFigures before = MemoryFigures::now();
  // The clock starts after the first reading and stops before the second, so elapsed_ms covers the
  // trim alone and not the gathering of figures.
  const auto start = std::chrono::steady_clock::now();
  const bool released = trim_allocator();
  const double elapsed_ms = ms_since(start);
  const MemoryFigures after = MemoryFigures::now();
  ZLOG_DEBUG("memory", "malloc_trim_on_{} released={} elapsed_ms={:.1f} rss={:.1f}->{:.1f}MB arena_free={:.1f}->{:.1f}MB",
             reason_text(reason), released, elapsed_ms, mb(before.rss), mb(after.rss), mb(before.allocator_free),
             mb(after.allocator_free));
}

void maybe_trim(TrimReason reason) {
  runtime::spawn_blocking([reason] { trim_and_log(reason); });
}

void release_then_trim(std::shared_ptr<const GarbageCollector> collector, std::optional<TrimReason> trim) {
  // One flag for the whole process: calls with different collectors share it too.
  static std::atomic<bool> releasing{false};
  // The exchange is reached only with a collector, so a call without one leaves the flag alone. Of
  // two calls at once, the one that reads false runs the release; the other reads true and starts
  // just its trim, without waiting for the releases under way.
  if (!collector || releasing.exchange(true, std::memory_order_acq_rel)) {
    if (trim) maybe_trim(*trim);
    return;
  }
  runtime::spawn_blocking([collector = std::move(collector), trim] {
    collector->give_back_releases();
    // Cleared before the trim, so that another release can start while this job is still trimming.
    releasing.store(false, std::memory_order_release);
    // Called directly rather than through maybe_trim: this is already a pool thread, and the trim
    // has to follow the release.
    if (trim) trim_and_log(*trim);
  });
}

void collect_python_gc_and_log(const GarbageCollector& collector, std::uint64_t managed_bytes) {
  const MemoryFigures before = MemoryFigures::now();
  const auto start = std::chrono::steady_clock::now();
  const auto collected = collector.collect();
  const double elapsed_ms = ms_since(start);
  // A failed collection ends here, without a second reading of the figures.
  if (!collected) {
    ZLOG_WARN("memory", "python_gc_on_pressure failed: {}", collected.error().message);
    return;
  }
  const MemoryFigures after = MemoryFigures::now();
  ZLOG_INFO("memory",
            "python_gc_on_pressure collected={} elapsed_ms={:.1f} managed={:.1f}MB rss={:.1f}->{:.1f}MB "
            "cgroup_nonreclaim={:.1f}->{:.1f}MB cgroup_current={:.1f}->{:.1f}MB arena_free={:.1f}->{:.1f}MB "
            "arena={:.1f}->{:.1f}MB mmap={:.1f}->{:.1f}MB",
            *collected, elapsed_ms, mb(managed_bytes), mb(before.rss), mb(after.rss), mb(before.cgroup_nonreclaimable),
            mb(after.cgroup_nonreclaimable), mb(before.cgroup_current), mb(after.cgroup_current),
            mb(before.allocator_free), mb(after.allocator_free), mb(before.allocator_arena), mb(after.allocator_arena),
            mb(before.allocator_mmap), mb(after.allocator_mmap));
}

void start_garbage_collection(std::shared_ptr<const GarbageCollector> collector, std::uint64_t managed_bytes) {
  // A null collector starts nothing and logs nothing, whereas NoInterpreterCollector would get as
  // far as the warning.
  if (!collector) return;
  runtime::spawn_blocking(
      [collector = std::move(collector), managed_bytes] { collect_python_gc_and_log(*collector, managed_bytes); });
}

}  // namespace zelkor::worker::malloc_trim
