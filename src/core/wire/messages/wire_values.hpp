#pragma once
// The value types messages carry, and the map type of decoded peer data.

#include <cstdint>
#include <random>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/wire/values.hpp"
#include "core/base/shared_bytes.hpp"
#include "core/base/shared_text.hpp"

namespace zelkor::core {

// Hash for maps filled from untrusted input: seeded once per process at
// random, so a sender cannot aim keys at one bucket.
struct SeededTextHash {
  using is_transparent = void;
  using is_avalanching = void;
  static std::uint64_t process_seed() noexcept;
  std::size_t operator()(const SharedText& t) const noexcept { return fast_hash(t.data(), t.size(), process_seed()); }
  std::size_t operator()(std::string_view t) const noexcept { return fast_hash(t.data(), t.size(), process_seed()); }
};

// Key to value bytes, as a peer answers GetData.
using PeerDataMap = boost::unordered_flat_map<SharedText, Bytes, SeededTextHash, SharedTextEq>;

}  // namespace zelkor::core
