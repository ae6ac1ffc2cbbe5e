#pragma once
// One embedded front-end file, as the generated table holds it.

#include <array>
#include <span>
#include <string_view>

namespace zelkor::scheduler::dashboard {

struct AssetEntry {
  // Relative, "/"-separated, no leading "/".
  std::string_view path;
  std::string_view bytes;
  // SHA-256 of the bytes.
  std::array<unsigned char, 32> digest;
};

// Every embedded file, sorted by the bytes of its path. Defined by the
// source that the build generates from the front end's output.
std::span<const AssetEntry> embedded_asset_table();

}  // namespace zelkor::scheduler::dashboard
