#pragma once
// Compression containers: self-describing byte strings that one reader,
// decompress(), recognises from the bytes alone.
//
//   RAW   "ZELKOR_RAW_V3" magic (16 bytes), u64 length, u32 CRC-32, data
//   LZ4   no magic: one size-prepended block, or u32 chunk count followed by
//         records (u32 length, size-prepended block of one chunk)
//   ZSTD  "ZELKOR_ZSTD_V1" magic, chunked zstd body: u32 chunk count, then
//         records (u32 length, u32 chunk length, one zstd frame)
//   SHUF  "ZELKOR_SHUF_V1" magic, codec byte (1 zstd body, else LZ4
//         container), item size, payload of the byte-shuffled data
//
// Integers are little-endian. Large inputs are cut into chunks coded in
// parallel on the compression pool. Every operation is stateless and may be
// called from any thread; readers never return partial output, and never
// trust a declared size for an allocation beyond what the data can decode to.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "comm/compression/bytes.hpp"
#include "comm/compression/lz4_block.hpp"
#include "comm/compression/settings.hpp"
#include "comm/compression/wire_container.hpp"

namespace zelkor::comm::compression {

inline constexpr std::size_t kMagicLen = 16;
inline constexpr std::size_t kRawHeaderLen = 28;
inline constexpr std::uint32_t kMaxLz4Chunks = 10000;
inline constexpr std::uint32_t kMaxZstdChunks = 100000;
// The largest zstd window our writers use (4 MiB) and the reader accepts
// when it cannot decode a chunk in one call: a frame header cannot make it
// set aside more than that before the data proves itself.
inline constexpr int kZstdWindowLog = 22;

// The 16-byte magic fields (text padded with zero bytes).
ByteView raw_magic() noexcept;
ByteView zstd_magic() noexcept;
ByteView shuf_magic() noexcept;

// A container that declares more decoded bytes than the reader may produce.
struct PastLimit {
  std::uint64_t declared = 0;
  std::uint64_t limit = 0;
  friend bool operator==(const PastLimit&, const PastLimit&) = default;
};

class DecompressError {
 public:
  static DecompressError lz4(Lz4BlockError error) { return DecompressError(error); }
  static DecompressError invalid_data(std::string text) { return DecompressError(std::move(text)); }
  static DecompressError past_limit(std::uint64_t declared, std::uint64_t limit) {
    return DecompressError(PastLimit{declared, limit});
  }

  const Lz4BlockError* lz4_error() const noexcept { return std::get_if<Lz4BlockError>(&payload_); }
  const std::string* invalid_data_text() const noexcept { return std::get_if<std::string>(&payload_); }
  const PastLimit* past_limit_info() const noexcept { return std::get_if<PastLimit>(&payload_); }

  // "LZ4 decompression failed: ...", "invalid compressed data: ..." or
  // "decoded size of N bytes exceeds the limit of M bytes".
  std::string to_text() const;
  // The variant name with its payload in parentheses.
  std::string debug_text() const;

  friend bool operator==(const DecompressError&, const DecompressError&) = default;

 private:
  explicit DecompressError(Lz4BlockError e) : payload_(e) {}
  explicit DecompressError(std::string text) : payload_(std::move(text)) {}
  explicit DecompressError(PastLimit p) : payload_(p) {}
  std::variant<Lz4BlockError, std::string, PastLimit> payload_;
};

template <class T>
using DecompressResult = std::expected<T, DecompressError>;

// The settings the coders use; defaults() reads the process-wide ones.
struct CodecParams {
  std::size_t chunk_size = 131072;  // 1 ..= kMaxChunkSize
  int zstd_level = 3;
  // The most bytes one container may decode to.
  std::uint64_t max_decoded = kDefaultMaxDecoded;
  static CodecParams defaults();
};

// Writers. None fails: a zstd failure degrades to LZ4, and an input too
// large for the chunk limits of the readers (tens of terabytes) to RAW.
Bytes raw(ByteView data);
Bytes compress_parallel(ByteView data);
Bytes compress_parallel(ByteView data, const CodecParams& params);
// Nothing when a chunk fails to compress.
std::optional<Bytes> zstd_chunked(ByteView data);
std::optional<Bytes> zstd_chunked(ByteView data, const CodecParams& params);
Bytes compress_zstd(ByteView data);
Bytes compress_zstd(ByteView data, const CodecParams& params);
// codec 0: LZ4 payload; anything else: zstd payload (LZ4 if zstd fails).
Bytes compress_shuffled(ByteView data, std::uint8_t item_size, std::uint8_t codec);
Bytes compress_shuffled(ByteView data, std::uint8_t item_size, std::uint8_t codec,
                        const CodecParams& params);

// The same writers, the container left in the pieces it was coded in (one
// per chunk, in a block the container shares): sending it costs no copy.
WireContainer compress_parallel_wire(ByteView data, const CodecParams& params);
WireContainer compress_zstd_wire(ByteView data, const CodecParams& params);
WireContainer compress_shuffled_wire(ByteView data, std::uint8_t item_size, std::uint8_t codec,
                                     const CodecParams& params);

// A RAW container whose data is lent by `data`.
WireContainer raw_lent(ByteView data);

// An LZ4 container (chunked form, `data` longer than one chunk) whose
// blocks are single literal runs lent by `data`: what LZ4 writes for data in
// which it finds nothing to match, made without the search. Nothing when the
// input is too long for the reader's chunk limit.
std::optional<WireContainer> lz4_literal_lent(ByteView data, std::size_t chunk_size);

// Readers. A container that declares more than `max_decoded` bytes is
// refused (PastLimit) before anything is decoded; the default is the
// settings' limit.
DecompressResult<Bytes> decompress(ByteView container);
// As decompress, with ZELKOR_NO_COMPRESS given instead of read (it decides
// whether the legacy length-prefixed form is accepted).
DecompressResult<Bytes> decompress(ByteView container, bool legacy_allowed);
DecompressResult<Bytes> decompress(ByteView container, bool legacy_allowed, std::uint64_t max_decoded);
// As decompress(container), refusing past `max_decoded` bytes instead of
// the settings' limit.
DecompressResult<Bytes> decompress_at_most(ByteView container, std::uint64_t max_decoded);
DecompressResult<Bytes> decompress_compressed(ByteView lz4_container,
                                              std::uint64_t max_decoded = kDefaultMaxDecoded);
// The payload of a RAW container, checked: the stored length must be exactly
// what follows the header, and the checksum must match.
DecompressResult<ByteView> raw_payload(ByteView raw_container);
DecompressResult<Bytes> decompress_zstd_chunked(ByteView body,
                                                std::uint64_t max_decoded = kDefaultMaxDecoded);

}  // namespace zelkor::comm::compression
