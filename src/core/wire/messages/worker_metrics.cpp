#include "core/wire/messages/worker_metrics.hpp"

#include <cstring>

namespace zelkor::core {

namespace {
// Container magics: the magic text, zero-padded to 16 bytes.
constexpr std::size_t kMagicLen = 16;
bool starts_with_magic(std::span<const std::uint8_t> buf, std::string_view magic) noexcept {
  if (buf.size() < kMagicLen) return false;
  for (std::size_t i = 0; i < kMagicLen; ++i) {
    const auto want = i < magic.size() ? static_cast<std::uint8_t>(magic[i]) : std::uint8_t{0};
    if (buf[i] != want) return false;
  }
  return true;
}
}  // namespace

CodecSlot classify_container(std::span<const std::uint8_t> container) noexcept {
  // LZ4 containers carry no magic; anything unrecognised is LZ4 too.
  if (container.size() < kMagicLen) return CodecSlot::Lz4;
  if (starts_with_magic(container, "ZELKOR_ZSTD_V1")) return CodecSlot::Zstd;
  if (starts_with_magic(container, "ZELKOR_SHUF_V1")) {
    const bool zstd = container.size() > kMagicLen && container[kMagicLen] == 1;
    return zstd ? CodecSlot::ZstdShuffle : CodecSlot::Lz4Shuffle;
  }
  if (starts_with_magic(container, "ZELKOR_RAW_V3")) return CodecSlot::Raw;
  return CodecSlot::Lz4;
}

}  // namespace zelkor::core
