#pragma once
// The allocator's trim threshold, taken from ZELKOR_MALLOC_TRIM_THRESHOLD_BYTES
// or, when that is unset, MALLOC_TRIM_THRESHOLD_. Applied at module
// initialisation and again when a worker starts; touches only the
// environment and the allocator. The same for its mapping threshold.

#include <cstdint>
#include <string_view>

namespace zelkor::worker {

namespace malloc_trim {
// A byte count in the form of the byte settings (decimal digits, one
// optional leading "+") applied as the threshold; other text is ignored.
// True when the allocator took it.
bool parse_trim_threshold(std::string_view text);
}  // namespace malloc_trim

void configure_malloc_trim_threshold();

// Large blocks are mapped one by one, so that freeing one gives its memory
// back at once. Left alone, the allocator raises its mapping threshold to the
// size of every large block freed: after the first round of large values,
// the next ones are carved from its heaps, which keep the memory once they
// are freed and fragment. ZELKOR_MALLOC_MMAP_THRESHOLD_BYTES sets the size
// (0 leaves the allocator's own rule); a threshold the user gave the C
// library (MALLOC_MMAP_THRESHOLD_, GLIBC_TUNABLES) is kept. Applied when a
// worker starts. 4 MiB: a mapped block is faulted in page by page, which
// tripled the time of graphs of 1 MiB values at a 1 MiB threshold, while the
// values that fragment the heaps are the larger ones.
namespace malloc_trim {
inline constexpr std::uint64_t kDefaultMmapThresholdBytes = 4 << 20;
}  // namespace malloc_trim
void configure_malloc_mmap_threshold();

}  // namespace zelkor::worker
