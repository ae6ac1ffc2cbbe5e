#pragma once
// The allocator's trim and mapping thresholds: which values the environment's
// text asks for (a pure parse, read by MallocSettings), and applying them.
// The trim threshold is applied at module initialisation and again when a
// worker starts, the mapping threshold when a worker starts; applying
// touches only the allocator.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::worker::malloc_trim {

// A byte count in the form of the byte settings (decimal digits, one
// optional leading "+") applied as the threshold; other text is ignored.
// True when the allocator took it.
bool parse_trim_threshold(std::string_view text);

// Large blocks are mapped one by one, so that freeing one gives its memory
// back at once. Left alone, the allocator raises its mapping threshold to the
// size of every large block freed: after the first round of large values,
// the next ones are carved from its heaps, which keep the memory once they
// are freed and fragment. 4 MiB: a mapped block is faulted in page by page,
// which tripled the time of graphs of 1 MiB values at a 1 MiB threshold,
// while the values that fragment the heaps are the larger ones.
inline constexpr std::uint64_t kDefaultMmapThresholdBytes = 4 << 20;

struct ThresholdSettings {
  // ZELKOR_MALLOC_TRIM_THRESHOLD_BYTES or, when that is unset,
  // MALLOC_TRIM_THRESHOLD_: the text handed to parse_trim_threshold.
  std::optional<std::string> trim_text;
  // The mapping threshold to fix: ZELKOR_MALLOC_MMAP_THRESHOLD_BYTES (a byte
  // count; other text gives the default). Nothing leaves the allocator's own
  // rule: the variable is 0, or the user gave the C library a threshold
  // (MALLOC_MMAP_THRESHOLD_, GLIBC_TUNABLES), which is kept.
  std::optional<std::uint64_t> mmap_bytes;
  // A fixed mapping threshold also freezes the trim threshold at 128 KiB, so
  // every freed block below the threshold at the heap's top would be given
  // back and faulted in again. So with a mapping threshold the trim
  // threshold keeps the allocator's own pairing, twice that, unless the user
  // set one (either trim variable, whatever its text, or GLIBC_TUNABLES).
  std::optional<std::uint64_t> paired_trim_bytes;

  friend bool operator==(const ThresholdSettings&, const ThresholdSettings&) = default;

  // `lookup` gives a variable's text, nothing when it is unset or not UTF-8.
  static ThresholdSettings parse(const std::function<std::optional<std::string>(const char*)>& lookup);
};

}  // namespace zelkor::worker::malloc_trim

namespace zelkor::worker {

// Applies the user's trim threshold, if any.
void configure_malloc_trim_threshold(const malloc_trim::ThresholdSettings& settings);

// Fixes the mapping threshold and its paired trim threshold, if any.
void configure_malloc_mmap_threshold(const malloc_trim::ThresholdSettings& settings);

}  // namespace zelkor::worker
