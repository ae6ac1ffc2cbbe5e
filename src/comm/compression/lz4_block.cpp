/*
 * Encodes and decodes LZ4 blocks, with liblz4 on the fast path and a hand-written sequence walker
 * behind it. The walker serves two callers: the decoder, when liblz4 rejects a block or its sizes
 * exceed an int, and the measuring call, which passes no output buffer. Blocks that are one
 * literal run have their own pair of functions, one building the header and one recognising it,
 * and both must compute the same header length.
 */
#include "comm/compression/lz4_block.hpp"

#include <lz4.h>

#include <climits>
#include <cstring>

#include <fmt/format.h>

namespace zelkor::comm::compression {
namespace {

using Kind = Lz4BlockError::Kind;

std::unexpected<Lz4BlockError> fault(Kind kind) { return std::unexpected(Lz4BlockError{kind}); }

// The walk stops at the first run that does not fit, so `expected` is the output size at the end
// of that run.
std::unexpected<Lz4BlockError> too_small(std::size_t expected, std::size_t actual) {
  return std::unexpected(Lz4BlockError{Kind::OutputTooSmall, expected, actual});
}

// The reference decoding rules, bounds-checked at every step. With dst null
// nothing is written (the walk only measures).
std::expected<std::size_t, Lz4BlockError> safe_decode(ByteView block, std::uint8_t* dst,
                                                      std::size_t capacity) {
  const std::uint8_t* ip = block.data();
  const std::uint8_t* const end = ip + block.size();
  std::size_t op = 0;
  // Adds extension bytes until one is below 255: a nibble of 15 followed by 255 and 10 gives 280.
  // A length of exactly 15 still needs a zero byte.
  auto read_length = [&](std::size_t& length) -> bool {
    std::uint8_t b;
    do {
      if (ip == end) return false;
      b = *ip++;
      length += b;
    } while (b == 255);
    return true;
  };
  for (;;) {
    if (ip == end) return fault(Kind::ExpectedAnotherByte);
    const std::uint8_t token = *ip++;
    std::size_t literals = token >> 4;
    if (literals == 15 && !read_length(literals)) return fault(Kind::ExpectedAnotherByte);
    if (literals > static_cast<std::size_t>(end - ip)) return fault(Kind::LiteralOutOfBounds);
    // `op` never exceeds `capacity`, so the subtraction cannot wrap; adding to `op` before the
    // check could.
    if (literals > capacity - op) return too_small(op + literals, capacity);
    if (dst != nullptr) std::memcpy(dst + op, ip, literals);
    ip += literals;
    op += literals;
    // The one successful exit: a block must end right after literals, so an empty block or one
    // ending in a match is an error.
    if (ip == end) return op;  // the last sequence holds only literals
    if (end - ip < 2) return fault(Kind::ExpectedAnotherByte);
    const std::size_t offset = std::size_t(ip[0]) | std::size_t(ip[1]) << 8;
    ip += 2;
    // A match may reach back only into output already produced, also when measuring, where `op`
    // stands in for the written bytes.
    if (offset == 0 || offset > op) return fault(Kind::OffsetOutOfBounds);
    std::size_t match = token & 15;
    if (match == 15 && !read_length(match)) return fault(Kind::ExpectedAnotherByte);
    // The format stores match lengths less 4, the shortest match.
    match += 4;
    if (match > capacity - op) return too_small(op + match, capacity);
    // The copy runs forward one byte at a time because source and target may overlap: offset 1 and
    // length 6 repeat the last byte six times, which memcpy would not guarantee.
    if (dst != nullptr) {
      // Overlapping copies repeat the last `offset` bytes.
      for (std::size_t i = 0; i < match; ++i) dst[op + i] = dst[op - offset + i];
    }
    op += match;
  }
}

}  // namespace

std::string Lz4BlockError::description() const {
  switch (kind) {
    case Kind::OutputTooSmall:
      return fmt::format(
          "provided output is too small for the decompressed data, actual {}, expected {}", actual,
          expected);
    case Kind::LiteralOutOfBounds:
      return "literal is out of bounds of the input";
    case Kind::ExpectedAnotherByte:
      return "expected another byte, found none";
    case Kind::OffsetOutOfBounds:
      return "the offset to copy is not contained in the decompressed buffer";
  }
  return "expected another byte, found none";
}

std::size_t size_prepended_bound(std::size_t len) noexcept {
  return 4 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(len)));
}

std::size_t write_size_prepended_block(ByteView data, std::uint8_t* dst) {
  const int len = static_cast<int>(data.size());
  store_u32le(dst, static_cast<std::uint32_t>(data.size()));
  const int written = LZ4_compress_default(reinterpret_cast<const char*>(data.data()),
                                           reinterpret_cast<char*>(dst + 4), len,
                                           LZ4_compressBound(len));
  // Within the bound and kMaxChunkSize, compression cannot fail.
  return 4 + static_cast<std::size_t>(written);
}

void append_size_prepended_block(Bytes& out, ByteView data) {
  const std::size_t base = out.size();
  // Grows to the worst case, then trims to the bytes written. The data pointer is taken after this
  // resize, which may move the buffer.
  out.resize(base + size_prepended_bound(data.size()));
  out.resize(base + write_size_prepended_block(data, out.data() + base));
}

std::expected<std::size_t, Lz4BlockError> lz4_decode_block(ByteView block, std::uint8_t* dst,
                                                           std::size_t capacity) {
  // liblz4 takes int sizes; anything larger goes straight to the walker.
  if (block.size() <= INT_MAX && capacity <= INT_MAX) {
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                      reinterpret_cast<char*>(dst), static_cast<int>(block.size()),
                                      static_cast<int>(capacity));
    if (n >= 0) return static_cast<std::size_t>(n);
  }
  // The failure path: decode again to learn why (dst may hold partial output).
  return safe_decode(block, dst, capacity);
}

std::expected<std::size_t, Lz4BlockError> lz4_measure_block(ByteView block, std::size_t capacity) {
  return safe_decode(block, nullptr, capacity);
}

Bytes literal_run_header(std::size_t len) {
  // The token's high half holds lengths below 15; longer ones go on in the
  // bytes after it, 255 each, then what is left. No match follows.
  Bytes out;
  if (len < 15) {
    out.push_back(static_cast<std::uint8_t>(len << 4));
    return out;
  }
  // For 300 bytes, 285 is left after the token: F0, FF, 1E, three bytes in all. The closing byte
  // is written even when it is zero, since it ends the length.
  out.reserve(2 + (len - 15) / 255);
  out.push_back(0xF0);
  out.insert(out.end(), (len - 15) / 255, 0xFF);
  out.push_back(static_cast<std::uint8_t>((len - 15) % 255));
  return out;
}

std::optional<ByteView> literal_run(ByteView block, std::size_t len) noexcept {
  const std::size_t head = len < 15 ? 1 : 2 + (len - 15) / 255;
  // Checked first, so that the header indexes below stay inside the block.
  if (block.size() != head + len) return std::nullopt;
  if (len < 15) {
    if (block[0] != len << 4) return std::nullopt;
  } else {
    if (block[0] != 0xF0 || block[head - 1] != (len - 15) % 255) return std::nullopt;
    for (std::size_t i = 1; i + 1 < head; ++i) {
      if (block[i] != 0xFF) return std::nullopt;
    }
  }
  // The result points into `block`, so it is valid only as long as those bytes are.
  return block.subspan(head);
}

}  // namespace zelkor::comm::compression
