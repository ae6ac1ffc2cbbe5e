/*
 * Reads the write chunk size from the environment and keeps it above zero.
 */
#include "comm/ws/write_chunk.hpp"

#include "core/base/env.hpp"

namespace zelkor::comm::ws {

std::uint64_t write_chunk_from(std::optional<std::string_view> text) noexcept {
  if (!text) return kDefaultWriteChunk;
  auto value = core::parse_u64_decimal(*text);
  // "0" parses, yet gives 8388608 just as unparsable text does; "1" stays 1.
  if (!value || *value == 0) return kDefaultWriteChunk;
  return *value;
}

std::uint64_t ws_write_chunk() {
  auto text = core::env_text("ZELKOR_WS_WRITE_CHUNK_BYTES");
  if (!text) return kDefaultWriteChunk;
  return write_chunk_from(std::string_view(*text));
}

}  // namespace zelkor::comm::ws
