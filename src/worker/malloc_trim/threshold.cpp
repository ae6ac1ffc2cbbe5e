#include "worker/malloc_trim/threshold.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "core/base/env.hpp"
#include "worker/malloc_trim/allocator.hpp"

namespace zelkor::worker {

bool malloc_trim::parse_trim_threshold(std::string_view text) {
  const auto bytes = core::parse_u64_decimal(text);
  return bytes && set_trim_threshold(*bytes);
}

void configure_malloc_trim_threshold() {
  auto text = core::env_text("ZELKOR_MALLOC_TRIM_THRESHOLD_BYTES");
  if (!text) text = core::env_text("MALLOC_TRIM_THRESHOLD_");
  if (text) malloc_trim::parse_trim_threshold(*text);
}

void configure_malloc_mmap_threshold() {
  std::uint64_t bytes = malloc_trim::kDefaultMmapThresholdBytes;
  if (auto text = core::env_text("ZELKOR_MALLOC_MMAP_THRESHOLD_BYTES")) {
    bytes = core::parse_u64_decimal(*text).value_or(bytes);
  } else if (core::env_text("MALLOC_MMAP_THRESHOLD_")) {
    return;
  } else if (auto tunables = core::env_text("GLIBC_TUNABLES");
             tunables && tunables->find("glibc.malloc.mmap_threshold") != std::string::npos) {
    return;
  }
  if (bytes == 0) return;
  malloc_trim::set_mmap_threshold(bytes);
  // A fixed mapping threshold also freezes the trim threshold at 128 KiB,
  // so every freed block below the threshold at the heap's top was given back
  // and faulted in again. Keep the allocator's own pairing (twice the mapping
  // threshold) unless the user set one.
  auto tunables = core::env_text("GLIBC_TUNABLES");
  const bool trim_set = core::env_text("ZELKOR_MALLOC_TRIM_THRESHOLD_BYTES") ||
                        core::env_text("MALLOC_TRIM_THRESHOLD_") ||
                        (tunables && tunables->find("glibc.malloc.trim_threshold") != std::string::npos);
  if (!trim_set) malloc_trim::set_trim_threshold(std::min(bytes, std::numeric_limits<std::uint64_t>::max() / 2) * 2);
}

}  // namespace zelkor::worker
