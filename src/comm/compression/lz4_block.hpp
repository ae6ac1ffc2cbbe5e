#pragma once
// LZ4 blocks: the size-prepended block (u32 little-endian decoded length,
// then one block in the LZ4 block format) and a decoder that says why a
// block failed. liblz4 does the work; when it rejects a block, a small safe
// decoder of our own decodes it again to name the fault (and accepts the
// few well-formed blocks that liblz4's stricter end-of-block rules refuse).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "comm/compression/bytes.hpp"

namespace zelkor::comm::compression {

struct Lz4BlockError {
  enum class Kind : std::uint8_t {
    OutputTooSmall,      // the data needs more output than is available
    LiteralOutOfBounds,  // a literal run reaches past the input
    ExpectedAnotherByte, // the input ends inside a sequence
    OffsetOutOfBounds,   // a match refers to bytes before the output start
  };
  Kind kind = Kind::ExpectedAnotherByte;
  std::size_t expected = 0;  // OutputTooSmall: the size the data needs
  std::size_t actual = 0;    // OutputTooSmall: the output size available

  std::string description() const;
  friend bool operator==(const Lz4BlockError&, const Lz4BlockError&) = default;
};

// The most bytes an LZ4 block of `block_len` bytes can decode to.
constexpr std::uint64_t lz4_max_decoded(std::uint64_t block_len) noexcept { return block_len * 255; }

// Appends the size-prepended block of `data` (at most kMaxChunkSize bytes).
void append_size_prepended_block(Bytes& out, ByteView data);
// Writes the size-prepended block of `data` to `dst`, which has room for
// size_prepended_bound(data.size()) bytes; returns the bytes written.
std::size_t write_size_prepended_block(ByteView data, std::uint8_t* dst);
std::size_t size_prepended_bound(std::size_t len) noexcept;

// Decodes one block into dst[0, capacity): the decoded length, or why the
// block is malformed or needs more room.
std::expected<std::size_t, Lz4BlockError> lz4_decode_block(ByteView block, std::uint8_t* dst,
                                                           std::size_t capacity);
// Walks the block without writing: the length it decodes to within
// `capacity`, or its fault. Costs far less than decoding.
std::expected<std::size_t, Lz4BlockError> lz4_measure_block(ByteView block, std::size_t capacity);

// Blocks made of one literal run and nothing else: what LZ4 writes for
// data in which it finds no match. The token and length bytes that open
// such a block of `len` bytes:
Bytes literal_run_header(std::size_t len);
// The literals of `block` when it is such a block decoding to exactly `len`
// bytes; nothing otherwise.
std::optional<ByteView> literal_run(ByteView block, std::size_t len) noexcept;

}  // namespace zelkor::comm::compression
