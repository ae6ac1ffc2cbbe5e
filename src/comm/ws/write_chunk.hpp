#pragma once
// The largest payload one write of a WebSocket byte stream puts into one
// binary message: ZELKOR_WS_WRITE_CHUNK_BYTES, read at every call so a change
// applies to the next write.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelkor::comm::ws {

inline constexpr std::uint64_t kDefaultWriteChunk = 8 * 1024 * 1024;

// The chunk size a setting's text gives: a positive unsigned decimal, else
// the default.
std::uint64_t write_chunk_from(std::optional<std::string_view> text) noexcept;

std::uint64_t ws_write_chunk();

}  // namespace zelkor::comm::ws
