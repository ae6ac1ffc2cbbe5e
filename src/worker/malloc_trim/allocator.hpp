#pragma once
// The C library allocator's own figures and controls (glibc: mallinfo2,
// malloc_trim, mallopt). Elsewhere the figures are absent and the controls do
// nothing and say so. Safe from any thread.

#include <cstdint>
#include <optional>

namespace zelkor::worker::malloc_trim {

struct AllocatorStats {
  std::uint64_t arena_bytes = 0;           // taken from the system outside mmap
  std::uint64_t allocated_bytes = 0;       // in use by the program
  std::uint64_t free_bytes = 0;            // held free inside the arenas
  std::uint64_t mmap_bytes = 0;            // in blocks mapped one by one
  std::uint64_t releasable_top_bytes = 0;  // free at the top of the main arena
  friend bool operator==(const AllocatorStats&, const AllocatorStats&) = default;
};

// Summed over every arena. Walks the free lists under each arena's lock, so
// it is called at most once a second, off the event loop.
std::optional<AllocatorStats> allocator_stats();

// Whether the allocator can give free memory back to the system.
bool trim_available() noexcept;
// Gives free memory back to the system; true when some was released.
bool trim_allocator();

// Free memory at the top of an arena above this is given back by the
// allocator itself. False when the value is refused or there is no such
// setting.
bool set_trim_threshold(std::uint64_t bytes);

// Blocks of at least this size are mapped one by one and unmapped when
// freed. Setting it also stops the allocator from raising it by itself.
// False when the value is refused or there is no such setting.
bool set_mmap_threshold(std::uint64_t bytes);

}  // namespace zelkor::worker::malloc_trim
