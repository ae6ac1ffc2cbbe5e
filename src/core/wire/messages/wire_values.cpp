/*
 * Draws the text hash seed on first use and keeps it, so equal keys hash alike throughout the
 * process.
 */
#include "core/wire/messages/wire_values.hpp"

namespace zelkor::core {

std::uint64_t SeededTextHash::process_seed() noexcept {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

}  // namespace zelkor::core
