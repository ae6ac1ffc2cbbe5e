#pragma once
// The allocator's trim threshold, taken from ZELKOR_MALLOC_TRIM_THRESHOLD_BYTES
// or, when that is unset, MALLOC_TRIM_THRESHOLD_. Applied at module
// initialisation and again when a worker starts; touches only the
// environment and the allocator.

#include <string_view>

namespace zelkor::worker {

namespace malloc_trim {
// A byte count in the form of the byte settings (decimal digits, one
// optional leading "+") applied as the threshold; other text is ignored.
// True when the allocator took it.
bool parse_trim_threshold(std::string_view text);
}  // namespace malloc_trim

void configure_malloc_trim_threshold();

}  // namespace zelkor::worker
