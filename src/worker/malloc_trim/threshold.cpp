/*
 * Works out the allocator's thresholds from environment text and applies them in a separate step:
 * parsing only fills a ThresholdSettings, which the configure functions later pass to the
 * allocator. The mapping threshold is decided before the paired trim threshold, which is derived
 * from it.
 */
#include "worker/malloc_trim/threshold.hpp"

#include <algorithm>
#include <limits>

#include "core/base/env.hpp"
#include "worker/malloc_trim/allocator.hpp"

namespace zelkor::worker {

bool malloc_trim::parse_trim_threshold(std::string_view text) {
  const auto bytes = core::parse_u64_decimal(text);
  return bytes && set_trim_threshold(*bytes);
}

namespace malloc_trim {

namespace {

// A plain substring search: the name counts as set wherever it appears in the text, whatever value
// follows it.
bool tunes(const std::optional<std::string>& tunables, std::string_view name) {
  return tunables && tunables->find(name) != std::string::npos;
}

std::optional<std::uint64_t> mmap_threshold(const std::function<std::optional<std::string>(const char*)>& lookup) {
  std::uint64_t bytes = kDefaultMmapThresholdBytes;
  // Once this variable is set, the C library's own settings are not consulted, even if its text
  // does not parse and the default stands.
  if (auto text = lookup("ZELKOR_MALLOC_MMAP_THRESHOLD_BYTES")) {
    bytes = core::parse_u64_decimal(*text).value_or(bytes);
  } else if (lookup("MALLOC_MMAP_THRESHOLD_") || tunes(lookup("GLIBC_TUNABLES"), "glibc.malloc.mmap_threshold")) {
    return std::nullopt;
  }
  if (bytes == 0) return std::nullopt;
  return bytes;
}

}  // namespace

ThresholdSettings ThresholdSettings::parse(const std::function<std::optional<std::string>(const char*)>& lookup) {
  ThresholdSettings s;
  std::optional<std::string> zelkor_trim = lookup("ZELKOR_MALLOC_TRIM_THRESHOLD_BYTES");
  std::optional<std::string> libc_trim = lookup("MALLOC_TRIM_THRESHOLD_");
  const bool trim_set =
      zelkor_trim || libc_trim || tunes(lookup("GLIBC_TUNABLES"), "glibc.malloc.trim_threshold");
  // The first variable wins by being set, not by being valid: if its text does not parse, the C
  // library's variable is not tried instead.
  s.trim_text = zelkor_trim ? std::move(zelkor_trim) : std::move(libc_trim);
  s.mmap_bytes = mmap_threshold(lookup);
  // Capping at half the maximum before doubling keeps the product from wrapping. The default
  // 4194304 pairs with 8388608.
  if (s.mmap_bytes && !trim_set)
    s.paired_trim_bytes = std::min(*s.mmap_bytes, std::numeric_limits<std::uint64_t>::max() / 2) * 2;
  return s;
}

}  // namespace malloc_trim

void configure_malloc_trim_threshold(const malloc_trim::ThresholdSettings& settings) {
  if (settings.trim_text) malloc_trim::parse_trim_threshold(*settings.trim_text);
}

void configure_malloc_mmap_threshold(const malloc_trim::ThresholdSettings& settings) {
  if (!settings.mmap_bytes) return;
  malloc_trim::set_mmap_threshold(*settings.mmap_bytes);
  if (settings.paired_trim_bytes) malloc_trim::set_trim_threshold(*settings.paired_trim_bytes);
}

}  // namespace zelkor::worker
