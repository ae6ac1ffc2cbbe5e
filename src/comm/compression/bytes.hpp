/*
 * Reads, writes and appends little-endian integers byte by byte, so host byte order and alignment
 * do not matter. The loads and stores check no bounds: callers make sure of 4 or 8 bytes first.
 */
#pragma once
// Byte strings of the compression code and the little-endian field helpers
// of the containers.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/base/shared_bytes.hpp"

namespace zelkor::comm::compression {

using Bytes = core::Bytes;  // std::vector<std::uint8_t>
using ByteView = std::span<const std::uint8_t>;

inline std::uint32_t load_u32le(const std::uint8_t* p) noexcept {
  // Widened before shifting: a promoted int would take a high byte into its sign bit.
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

inline std::uint64_t load_u64le(const std::uint8_t* p) noexcept {
  return std::uint64_t(load_u32le(p)) | std::uint64_t(load_u32le(p + 4)) << 32;
}

inline void store_u32le(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

inline void append_u32le(Bytes& out, std::uint32_t v) {
  std::uint8_t b[4];
  store_u32le(b, v);
  out.insert(out.end(), b, b + 4);
}

inline void append_u64le(Bytes& out, std::uint64_t v) {
  // Low half first, the order load_u64le expects.
  append_u32le(out, std::uint32_t(v));
  append_u32le(out, std::uint32_t(v >> 32));
}

// The bytes must not lie inside out, whose storage may move as it grows.
inline void append_bytes(Bytes& out, ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace zelkor::comm::compression
