/*
 * Binds the allocator interface to glibc's mallinfo2, malloc_trim and mallopt where the build has
 * them, and otherwise to stubs that give no figures and answer false. The preprocessor makes the
 * choice once, so callers need no platform checks of their own. No state is kept here: the
 * thresholds live in the C library and hold for the whole process.
 */
#include "worker/malloc_trim/allocator.hpp"

#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zelkor::worker::malloc_trim {

// Under AddressSanitizer the C library's allocator is not the one in use:
// its figures and controls would describe an idle heap.
#if defined(__SANITIZE_ADDRESS__)
#define ZELKOR_ALLOCATOR_REPLACED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELKOR_ALLOCATOR_REPLACED 1
#endif
#endif

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33)) && \
    !defined(ZELKOR_ALLOCATOR_REPLACED)
// mallinfo2 came with glibc 2.33; the older mallinfo counts in int, too narrow for large heaps.
#define ZELKOR_GLIBC_ALLOCATOR 1
#endif

#if defined(ZELKOR_GLIBC_ALLOCATOR)

std::optional<AllocatorStats> allocator_stats() {
  const struct mallinfo2 info = ::mallinfo2();
  return AllocatorStats{.arena_bytes = info.arena,
                        .allocated_bytes = info.uordblks,
                        .free_bytes = info.fordblks,
                        .mmap_bytes = info.hblkhd,
                        .releasable_top_bytes = info.keepcost};
}

bool trim_available() noexcept { return true; }

// The 0 is the pad: no extra free space is asked to stay at the top of the heap.
bool trim_allocator() { return ::malloc_trim(0) == 1; }

bool set_trim_threshold(std::uint64_t bytes) {
  // mallopt takes an int, and the cast below would narrow a larger value: 4294967296 would arrive
  // as 0. Anything above 2147483647 is refused instead.
  if (bytes > static_cast<std::uint64_t>(INT_MAX)) return false;
  return ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes)) == 1;
}

bool set_mmap_threshold(std::uint64_t bytes) {
  if (bytes > static_cast<std::uint64_t>(INT_MAX)) return false;
  return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)) == 1;
}

#else

std::optional<AllocatorStats> allocator_stats() { return std::nullopt; }
bool trim_available() noexcept { return false; }
bool trim_allocator() { return false; }
bool set_trim_threshold(std::uint64_t) { return false; }
bool set_mmap_threshold(std::uint64_t) { return false; }

#endif

}  // namespace zelkor::worker::malloc_trim
