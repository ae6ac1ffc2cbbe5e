#include "worker/malloc_trim/threshold.hpp"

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

}  // namespace zelkor::worker
