#pragma once
// The two memory jobs the heartbeat starts on the blocking pool and never
// awaits: an allocator trim and a garbage collection in the embedded
// interpreter. Each logs what it did, with memory figures taken before and
// after, under the target "memory".

#include <cstdint>
#include <memory>
#include <optional>

#include "core/base/error.hpp"
#include "worker/malloc_trim/policy.hpp"

namespace zelkor::worker::malloc_trim {

// Collects the interpreter's garbage: the number of objects collected, or
// the interpreter's error. The embedding module installs one that takes the
// interpreter lock for the collection; called on a blocking-pool thread.
class GarbageCollector {
 public:
  virtual ~GarbageCollector() = default;
  virtual core::Result<std::uint64_t> collect() const = 0;
  // Whether references to interpreter objects were let go of on threads
  // without the interpreter lock and wait for it to be given back: until
  // then the objects, values the worker freed among them, stay alive. Cheap,
  // any thread.
  virtual bool releases_pending() const noexcept { return false; }
  // Gives them back under the interpreter lock. Blocks.
  virtual void give_back_releases() const {}
};

// The built-in one, for a worker without an interpreter: always an error.
class NoInterpreterCollector final : public GarbageCollector {
 public:
  core::Result<std::uint64_t> collect() const override;
};

// Asks the allocator to give free memory back and logs the outcome (at
// DEBUG; where the allocator cannot, "malloc_trim_on_<reason> requested but
// unavailable on this platform"). Blocks.
void trim_and_log(TrimReason reason);
// Runs trim_and_log on the blocking pool.
void maybe_trim(TrimReason reason);
// On the blocking pool: gives back the collector's pending releases, then
// trims when `trim` is set, so that what the releases free is given back
// too. At most one such job at a time; while one runs, only the trim starts.
void release_then_trim(std::shared_ptr<const GarbageCollector> collector, std::optional<TrimReason> trim);

// Runs one collection and logs it: INFO with the count, the time taken and
// the memory figures before and after, or WARN "python_gc_on_pressure failed:
// <error>". `managed_bytes` is the worker's managed memory, for the log
// line. Blocks.
void collect_python_gc_and_log(const GarbageCollector& collector, std::uint64_t managed_bytes);
// Runs collect_python_gc_and_log on the blocking pool.
void start_garbage_collection(std::shared_ptr<const GarbageCollector> collector, std::uint64_t managed_bytes);

}  // namespace zelkor::worker::malloc_trim
