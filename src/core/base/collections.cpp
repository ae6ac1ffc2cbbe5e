/*
 * Builds the hash seed from two random_device draws on the first call, then reuses it.
 */
#include "core/base/collections.hpp"

namespace zelkor::core {

std::uint64_t random_hash_seed() noexcept {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

}  // namespace zelkor::core
