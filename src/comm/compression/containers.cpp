// For ZSTD_getCParams: the window a level would use for a chunk.
#define ZSTD_STATIC_LINKING_ONLY
#include "comm/compression/containers.hpp"

#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "comm/compression/fresh_pages.hpp"
#include "comm/compression/pool.hpp"
#include "comm/compression/settings.hpp"
#include "comm/compression/shuffle.hpp"
#include "comm/compression/zstd_context.hpp"

namespace zelkor::comm::compression {
namespace {

constexpr std::uint8_t kRawMagic[kMagicLen] = {'Z', 'E', 'L', 'K', 'O', 'R', '_', 'R',
                                               'A', 'W', '_', 'V', '3', 0,   0,   0};
constexpr std::uint8_t kZstdMagic[kMagicLen] = {'Z', 'E', 'L', 'K', 'O', 'R', '_', 'Z',
                                                'S', 'T', 'D', '_', 'V', '1', 0,   0};
constexpr std::uint8_t kShufMagic[kMagicLen] = {'Z', 'E', 'L', 'K', 'O', 'R', '_', 'S',
                                                'H', 'U', 'F', '_', 'V', '1', 0,   0};

// Output is allocated ahead of decoding only up to the largest of this,
// kInputFactor times the container's length and what has already decoded,
// so a hostile header cannot claim memory that the data does not back.
constexpr std::size_t kMinTrustedLen = std::size_t(4) << 20;
constexpr std::size_t kInputFactor = 4;

std::size_t trusted_len(std::size_t input_len, std::size_t decoded) {
  return std::max({kMinTrustedLen, input_len * kInputFactor, decoded});
}

std::unexpected<DecompressError> invalid(std::string text) {
  return std::unexpected(DecompressError::invalid_data(std::move(text)));
}

bool has_magic(ByteView b, const std::uint8_t (&magic)[kMagicLen]) {
  return b.size() >= kMagicLen && std::memcmp(b.data(), magic, kMagicLen) == 0;
}

std::size_t div_ceil(std::size_t a, std::size_t b) { return a / b + (a % b != 0); }

// The chunk length that keeps the chunk count within the reader's limit,
// or nothing when even the largest chunk would not.
std::optional<std::size_t> chunk_len_for(std::size_t n, std::size_t chunk, std::size_t max_chunks) {
  chunk = std::clamp<std::size_t>(chunk, 1, kMaxChunkSize);
  if (div_ceil(n, chunk) <= max_chunks) return chunk;
  chunk = div_ceil(n, max_chunks);
  if (chunk > kMaxChunkSize) return std::nullopt;
  return chunk;
}

ByteView chunk_of(ByteView data, std::size_t chunk, std::size_t i) {
  const std::size_t start = i * chunk;
  return data.subspan(start, std::min(chunk, data.size() - start));
}

// CRC-32 of inputs past two pieces: the pieces are summed on the pool and
// their sums joined in order, which gives the same value as one pass.
constexpr std::size_t kCrcPiece = std::size_t{1} << 20;

std::uint32_t crc32_of(ByteView data) {
  if (data.size() <= 2 * kCrcPiece) return static_cast<std::uint32_t>(crc32_z(0L, data.data(), data.size()));
  const std::size_t count = div_ceil(data.size(), kCrcPiece);
  std::vector<uLong> sums(count);
  run_chunk_jobs(count, [&](std::size_t i) {
    const ByteView piece = chunk_of(data, kCrcPiece, i);
    sums[i] = crc32_z(0L, piece.data(), piece.size());
  });
  const uLong whole_piece = crc32_combine_gen(static_cast<z_off_t>(kCrcPiece));
  uLong crc = sums[0];
  for (std::size_t i = 1; i + 1 < count; ++i) crc = crc32_combine_op(crc, sums[i], whole_piece);
  const std::size_t last = data.size() - (count - 1) * kCrcPiece;
  return static_cast<std::uint32_t>(crc32_combine(crc, sums.back(), static_cast<z_off_t>(last)));
}

// Jobs of one chunk run on the caller; more go to the pool.
void run_jobs(std::size_t count, const std::function<void(std::size_t)>& job) {
  if (count == 1) {
    job(0);
  } else {
    run_chunk_jobs(count, job);
  }
}

// Codes every chunk into a slot of `slot_len` bytes; the container is
// u32 count, then (u32 length, record) per chunk, each record sent from its
// slot. `code` returns the record length, or nothing on failure.
std::optional<WireContainer> code_chunks(
    ByteView data, std::size_t chunk, std::size_t slot_len,
    const std::function<std::optional<std::size_t>(ByteView, std::uint8_t*)>& code) {
  const std::size_t count = div_ceil(data.size(), chunk);
  // One block for all slots. Its pages are first touched by the jobs, in
  // parallel, and only as far as each record reaches: the slots of data
  // that compresses well stay mostly unmapped.
  std::shared_ptr<std::uint8_t[]> scratch = std::make_shared_for_overwrite<std::uint8_t[]>(count * slot_len);
  std::vector<std::optional<std::size_t>> lens(count);
  run_chunk_jobs(count, [&](std::size_t i) {
    lens[i] = code(chunk_of(data, chunk, i), scratch.get() + i * slot_len);
  });
  WireContainer out;
  std::uint8_t field[4];
  store_u32le(field, static_cast<std::uint32_t>(count));
  out.append_own(field);
  for (std::size_t i = 0; i < count; ++i) {
    if (!lens[i]) return std::nullopt;
    store_u32le(field, static_cast<std::uint32_t>(*lens[i]));
    out.append_own(field);
    out.append_lent(ByteView(scratch.get() + i * slot_len, *lens[i]));
  }
  out.share(std::move(scratch));
  return out;
}

std::optional<WireContainer> lz4_container(ByteView data, const CodecParams& params) {
  if (data.size() <= std::min(params.chunk_size, kMaxChunkSize)) {
    Bytes out;
    append_size_prepended_block(out, data);
    return WireContainer(std::move(out));
  }
  auto chunk = chunk_len_for(data.size(), params.chunk_size, kMaxLz4Chunks);
  if (!chunk) return std::nullopt;
  return code_chunks(data, *chunk, size_prepended_bound(*chunk),
                     [](ByteView piece, std::uint8_t* dst) -> std::optional<std::size_t> {
                       return write_size_prepended_block(piece, dst);
                     });
}

// One chunk as one zstd frame. The highest levels would use windows past
// what the reader accepts for large chunks; theirs is held to kZstdWindowLog.
std::size_t zstd_frame(ByteView piece, std::uint8_t* dst, int level) {
  ZSTD_CCtx* cctx = thread_zstd_cctx();
  const std::size_t capacity = ZSTD_compressBound(piece.size());
  if (ZSTD_getCParams(level, piece.size(), 0).windowLog <= unsigned(kZstdWindowLog)) {
    return ZSTD_compressCCtx(cctx, dst, capacity, piece.data(), piece.size(), level);
  }
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, kZstdWindowLog);
  const std::size_t r = ZSTD_compress2(cctx, dst, capacity, piece.data(), piece.size());
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  return r;
}

std::optional<WireContainer> zstd_body(ByteView data, const CodecParams& params) {
  auto chunk = chunk_len_for(data.size(), params.chunk_size, kMaxZstdChunks);
  if (!chunk) return std::nullopt;
  const int level = params.zstd_level;
  return code_chunks(data, *chunk, 4 + ZSTD_compressBound(*chunk),
                     [level](ByteView piece, std::uint8_t* dst) -> std::optional<std::size_t> {
                       const std::size_t r = zstd_frame(piece, dst + 4, level);
                       if (ZSTD_isError(r)) return std::nullopt;
                       store_u32le(dst, static_cast<std::uint32_t>(piece.size()));
                       return 4 + r;
                     });
}

// One chunk to decode: its coded bytes and the length it declares.
struct ChunkPlan {
  ByteView coded;
  std::size_t out_len = 0;
};

using DecodeInto = std::function<std::optional<DecompressError>(const ChunkPlan&, std::uint8_t*)>;
// Decodes a chunk whose declared length is past the trusted size, proving
// it as it goes, and appends its bytes.
using DecodeUntrusted = std::function<std::optional<DecompressError>(const ChunkPlan&, Bytes&)>;

// Decodes the chunks in order into one buffer. Chunks are decoded in
// parallel in waves whose declared lengths add up to at most the trusted
// size, which grows with the bytes really decoded; a chunk larger than that
// on its own goes to `untrusted`. When chunks fail, the error of the first
// failing one is returned.
DecompressResult<Bytes> decode_chunks(const std::vector<ChunkPlan>& chunks, std::size_t input_len,
                                      const DecodeInto& into, const DecodeUntrusted& untrusted) {
  Bytes out;
  std::size_t declared_total = 0;
  for (const auto& c : chunks) declared_total += c.out_len;
  out.reserve(std::min(declared_total, trusted_len(input_len, 0)));
  std::size_t i = 0;
  while (i < chunks.size()) {
    const std::size_t budget = trusted_len(input_len, out.size());
    if (chunks[i].out_len > budget) {
      if (auto err = untrusted(chunks[i], out)) return std::unexpected(std::move(*err));
      ++i;
      continue;
    }
    std::size_t end = i;
    std::size_t wave_len = 0;
    while (end < chunks.size() && wave_len + chunks[end].out_len <= budget) {
      wave_len += chunks[end].out_len;
      ++end;
    }
    const std::size_t base = out.size();
    if (out.capacity() < base + wave_len) out.reserve(base + wave_len);
    populate(out.data() + base, wave_len);
    out.resize(base + wave_len);
    std::vector<std::size_t> offsets(end - i);
    for (std::size_t j = i, at = base; j < end; ++j) {
      offsets[j - i] = at;
      at += chunks[j].out_len;
    }
    std::vector<std::optional<DecompressError>> errors(end - i);
    run_jobs(end - i, [&](std::size_t j) {
      errors[j] = into(chunks[i + j], out.data() + offsets[j]);
    });
    for (auto& err : errors) {
      if (err) return std::unexpected(std::move(*err));
    }
    i = end;
  }
  return out;
}

std::string zstd_error_text(std::size_t code) {
  return std::string("zstd: ") + ZSTD_getErrorName(code);
}

std::optional<DecompressError> zstd_decode_into(const ChunkPlan& chunk, std::uint8_t* dst) {
  std::uint8_t dummy = 0;
  const std::size_t r =
      ZSTD_decompressDCtx(thread_zstd_dctx(), chunk.out_len ? dst : &dummy, chunk.out_len,
                          chunk.coded.data(), chunk.coded.size());
  if (ZSTD_isError(r)) return DecompressError::invalid_data(zstd_error_text(r));
  if (r != chunk.out_len) return DecompressError::invalid_data("zstd chunk length mismatch");
  return std::nullopt;
}

// The output grows only as the frames really produce bytes.
std::optional<DecompressError> zstd_decode_growing(const ChunkPlan& chunk, Bytes& out) {
  const auto too_small = [] {
    return DecompressError::invalid_data(
        std::string("zstd: ") + ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
  };
  // A frame whose header states another length is answered before any
  // allocation, as a one-shot decoding into the declared length would be.
  const unsigned long long header_len = ZSTD_getFrameContentSize(chunk.coded.data(), chunk.coded.size());
  if (header_len != ZSTD_CONTENTSIZE_UNKNOWN && header_len != ZSTD_CONTENTSIZE_ERROR) {
    if (header_len > chunk.out_len) return too_small();
    if (header_len < chunk.out_len) return DecompressError::invalid_data("zstd chunk length mismatch");
  }
  ZSTD_DCtx* dctx = thread_zstd_dctx();
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  // The streaming decoder sets its window aside from the frame header alone.
  ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kZstdWindowLog);
  const std::size_t base = out.size();
  std::size_t produced = 0;
  ZSTD_inBuffer in{chunk.coded.data(), chunk.coded.size(), 0};
  std::size_t pending = 1;
  while (in.pos < in.size || pending != 0) {
    if (produced == out.size() - base) {
      // One byte beyond the declared length reveals a frame that is too long.
      const std::size_t want = std::min<std::size_t>(std::max<std::size_t>(produced * 2, 1 << 20),
                                                     chunk.out_len + 1);
      out.resize(base + want);
    }
    ZSTD_outBuffer ob{out.data() + base, out.size() - base, produced};
    pending = ZSTD_decompressStream(dctx, &ob, &in);
    produced = ob.pos;
    if (ZSTD_isError(pending)) {
      out.resize(base);
      return DecompressError::invalid_data(zstd_error_text(pending));
    }
    if (produced > chunk.out_len) {
      out.resize(base);
      return too_small();
    }
    if (in.pos == in.size && pending != 0 && ob.pos < ob.size) {
      out.resize(base);
      return DecompressError::invalid_data(
          std::string("zstd: ") + ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
    }
  }
  out.resize(base + produced);
  if (produced != chunk.out_len) return DecompressError::invalid_data("zstd chunk length mismatch");
  return std::nullopt;
}

std::unexpected<DecompressError> past_limit(std::uint64_t declared, std::uint64_t limit) {
  return std::unexpected(DecompressError::past_limit(declared, limit));
}

// The chunks' declared lengths against the limit, before anything is
// decoded. At most kMaxZstdChunks lengths of 32 bits: the sum cannot overflow.
std::optional<std::unexpected<DecompressError>> past_limit(const std::vector<ChunkPlan>& chunks,
                                                           std::uint64_t limit) {
  std::uint64_t declared = 0;
  for (const auto& c : chunks) declared += c.out_len;
  if (declared > limit) return past_limit(declared, limit);
  return std::nullopt;
}

DecompressResult<Bytes> decompress_impl(ByteView b, const std::function<bool()>& legacy_allowed,
                                        std::uint64_t max_decoded) {
  if (b.empty()) return Bytes{};
  if (has_magic(b, kShufMagic)) {
    if (b.size() < kMagicLen + 2) return invalid("shuffled data too short");
    const std::uint8_t codec = b[16];
    const std::uint8_t k = b[17];
    ByteView payload = b.subspan(18);
    auto decoded = codec == 1 ? decompress_zstd_chunked(payload, max_decoded)
                              : decompress_compressed(payload, max_decoded);
    if (!decoded || k <= 1) return decoded;
    if (decoded->size() % k != 0) return invalid("shuffled payload not a multiple of itemsize");
    return unshuffle(*decoded, k);
  }
  if (has_magic(b, kZstdMagic)) return decompress_zstd_chunked(b.subspan(kMagicLen), max_decoded);
  if (has_magic(b, kRawMagic)) {
    auto data = raw_payload(b);
    if (!data) return std::unexpected(data.error());
    if (data->size() > max_decoded) return past_limit(data->size(), max_decoded);
    return fresh_copy(*data);
  }
  auto decoded = decompress_compressed(b, max_decoded);
  if (decoded || !legacy_allowed()) return decoded;
  if (b.size() >= 4) {
    const std::uint64_t n = load_u32le(b.data());
    if (b.size() - 4 >= n) {
      if (n > max_decoded) return past_limit(n, max_decoded);
      return Bytes(b.begin() + 4, b.begin() + 4 + static_cast<std::ptrdiff_t>(n));
    }
  }
  return decoded;
}

// The whole input as one size-prepended block, accepted only when it
// decodes to exactly its declared length (a block past the limit is
// proven by a walk before it is refused).
std::optional<DecompressResult<Bytes>> decode_single_block(ByteView b, std::uint64_t max_decoded) {
  if (b.size() < 4) return std::nullopt;
  const std::size_t declared = load_u32le(b.data());
  ByteView block = b.subspan(4);
  if (declared > lz4_max_decoded(block.size())) return std::nullopt;
  if (declared > trusted_len(b.size(), 0) || declared > max_decoded) {
    auto measured = lz4_measure_block(block, declared);
    if (!measured || *measured != declared) return std::nullopt;
    if (declared > max_decoded) return past_limit(declared, max_decoded);
  }
  Bytes out(declared);
  auto n = lz4_decode_block(block, out.data(), declared);
  if (!n || *n != declared) return std::nullopt;
  return out;
}

std::optional<DecompressError> lz4_decode_into(const ChunkPlan& chunk, std::uint8_t* dst) {
  auto n = lz4_decode_block(chunk.coded, dst, chunk.out_len);
  if (!n) return DecompressError::lz4(n.error());
  if (*n != chunk.out_len) return DecompressError::invalid_data("lz4 chunk length mismatch");
  return std::nullopt;
}

// A walk of the block (no output) proves its length before the allocation.
std::optional<DecompressError> lz4_decode_untrusted(const ChunkPlan& chunk, Bytes& out) {
  auto measured = lz4_measure_block(chunk.coded, chunk.out_len);
  if (!measured) return DecompressError::lz4(measured.error());
  if (*measured != chunk.out_len) return DecompressError::invalid_data("lz4 chunk length mismatch");
  const std::size_t base = out.size();
  out.resize(base + chunk.out_len);
  auto err = lz4_decode_into(chunk, out.data() + base);
  if (err) out.resize(base);
  return err;
}

// Chunks that are all single literal runs (incompressible data) decode to
// their literals back to back: copied straight into the output, with no
// zero fill and no decoder. Nothing when any chunk is another kind of block.
std::optional<Bytes> join_literal_runs(const std::vector<ChunkPlan>& chunks) {
  std::vector<ByteView> runs;
  runs.reserve(chunks.size());
  std::size_t total = 0;
  for (const auto& c : chunks) {
    auto run = literal_run(c.coded, c.out_len);
    if (!run) return std::nullopt;
    runs.push_back(*run);
    total += run->size();
  }
  Bytes out;
  out.reserve(total);
  populate(out.data(), total);
  for (auto run : runs) append_bytes(out, run);
  return out;
}

}  // namespace

ByteView raw_magic() noexcept { return ByteView(kRawMagic, kMagicLen); }
ByteView zstd_magic() noexcept { return ByteView(kZstdMagic, kMagicLen); }
ByteView shuf_magic() noexcept { return ByteView(kShufMagic, kMagicLen); }

std::string DecompressError::to_text() const {
  if (const auto* e = lz4_error()) return "LZ4 decompression failed: " + e->description();
  if (const auto* p = past_limit_info()) {
    return fmt::format("decoded size of {} bytes exceeds the limit of {} bytes", p->declared, p->limit);
  }
  return "invalid compressed data: " + *invalid_data_text();
}

std::string DecompressError::debug_text() const {
  if (const auto* e = lz4_error()) return "Lz4(" + e->description() + ")";
  if (const auto* p = past_limit_info()) return fmt::format("PastLimit({}, {})", p->declared, p->limit);
  return "InvalidData(" + *invalid_data_text() + ")";
}

CodecParams CodecParams::defaults() {
  return CodecParams{compression::chunk_size(), compression::zstd_level(), compression::max_decoded()};
}

WireContainer raw_lent(ByteView data) {
  WireContainer out;
  Bytes header;
  header.reserve(kRawHeaderLen);
  append_bytes(header, raw_magic());
  append_u64le(header, data.size());
  append_u32le(header, crc32_of(data));
  out.append_own(header);
  out.append_lent(data);
  return out;
}

Bytes raw(ByteView data) { return raw_lent(data).flatten(); }

Bytes compress_parallel(ByteView data) { return compress_parallel(data, CodecParams::defaults()); }

Bytes compress_parallel(ByteView data, const CodecParams& params) {
  return compress_parallel_wire(data, params).flatten();
}

WireContainer compress_parallel_wire(ByteView data, const CodecParams& params) {
  if (auto out = lz4_container(data, params)) return std::move(*out);
  return raw(data);
}

std::optional<WireContainer> lz4_literal_lent(ByteView data, std::size_t chunk_size) {
  const std::size_t chunk = std::clamp<std::size_t>(chunk_size, 1, kMaxChunkSize);
  const std::size_t count = div_ceil(data.size(), chunk);
  if (data.size() <= chunk || count > kMaxLz4Chunks) return std::nullopt;
  WireContainer out;
  Bytes header;
  append_u32le(header, static_cast<std::uint32_t>(count));
  out.append_own(header);
  for (std::size_t i = 0; i < count; ++i) {
    const ByteView piece = chunk_of(data, chunk, i);
    const Bytes token = literal_run_header(piece.size());
    header.clear();
    append_u32le(header, static_cast<std::uint32_t>(4 + token.size() + piece.size()));  // record length
    append_u32le(header, static_cast<std::uint32_t>(piece.size()));                     // decoded length
    append_bytes(header, token);
    out.append_own(header);
    out.append_lent(piece);
  }
  return out;
}

std::optional<Bytes> zstd_chunked(ByteView data) { return zstd_chunked(data, CodecParams::defaults()); }

std::optional<Bytes> zstd_chunked(ByteView data, const CodecParams& params) {
  auto body = zstd_body(data, params);
  if (!body) return std::nullopt;
  return std::move(*body).flatten();
}

Bytes compress_zstd(ByteView data) { return compress_zstd(data, CodecParams::defaults()); }

Bytes compress_zstd(ByteView data, const CodecParams& params) {
  return compress_zstd_wire(data, params).flatten();
}

WireContainer compress_zstd_wire(ByteView data, const CodecParams& params) {
  auto body = zstd_body(data, params);
  if (!body) return compress_parallel_wire(data, params);
  WireContainer out;
  out.append_own(zstd_magic());
  out.append(std::move(*body));
  return out;
}

Bytes compress_shuffled(ByteView data, std::uint8_t item_size, std::uint8_t codec) {
  return compress_shuffled(data, item_size, codec, CodecParams::defaults());
}

Bytes compress_shuffled(ByteView data, std::uint8_t item_size, std::uint8_t codec,
                        const CodecParams& params) {
  return compress_shuffled_wire(data, item_size, codec, params).flatten();
}

WireContainer compress_shuffled_wire(ByteView data, std::uint8_t item_size, std::uint8_t codec,
                                     const CodecParams& params) {
  // The reader rejects a shuffled length that is not a whole number of
  // items; such data is stored unshuffled (item size 1).
  if (item_size >= 2 && data.size() % item_size != 0) item_size = 1;
  const Bytes shuffled = shuffle(data, item_size);
  std::optional<WireContainer> payload;
  std::uint8_t codec_byte = 0;
  if (codec != 0) {
    payload = zstd_body(shuffled, params);
    if (payload) codec_byte = 1;
  }
  if (!payload) payload = lz4_container(shuffled, params);
  // Too large for any chunked payload: store the data as it is.
  if (!payload) return raw(data);
  WireContainer out;
  out.append_own(shuf_magic());
  const std::uint8_t fields[2] = {codec_byte, item_size};
  out.append_own(fields);
  out.append(std::move(*payload));
  return out;
}

DecompressResult<ByteView> raw_payload(ByteView b) {
  if (b.size() < kRawHeaderLen) return invalid("raw data too short");
  // The magic, then the payload length and its checksum.
  const std::uint64_t stored_len = load_u64le(b.data() + kMagicLen);
  if (b.size() - kRawHeaderLen != stored_len) return invalid("raw data truncated");
  ByteView data = b.subspan(kRawHeaderLen);
  if (crc32_of(data) != load_u32le(b.data() + kMagicLen + 8)) {
    return invalid("raw checksum mismatch");
  }
  return data;
}

DecompressResult<Bytes> decompress(ByteView container) {
  return decompress_impl(container, [] { return no_compress_env(); }, max_decoded());
}

DecompressResult<Bytes> decompress_at_most(ByteView container, std::uint64_t max_decoded) {
  return decompress_impl(container, [] { return no_compress_env(); }, max_decoded);
}

DecompressResult<Bytes> decompress(ByteView container, bool legacy_allowed) {
  return decompress(container, legacy_allowed, max_decoded());
}

DecompressResult<Bytes> decompress(ByteView container, bool legacy_allowed, std::uint64_t max_decoded) {
  return decompress_impl(container, [legacy_allowed] { return legacy_allowed; }, max_decoded);
}

DecompressResult<Bytes> decompress_compressed(ByteView b, std::uint64_t max_decoded) {
  if (auto single = decode_single_block(b, max_decoded)) return std::move(*single);
  if (b.size() < 4) return invalid("data too short");
  const std::uint32_t count = load_u32le(b.data());
  if (count == 0 || count > kMaxLz4Chunks) return invalid(fmt::format("invalid chunk count: {}", count));
  std::vector<ChunkPlan> chunks;
  chunks.reserve(count);
  std::size_t off = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (b.size() - off < 4) return invalid("unexpected end of data");
    const std::size_t m = load_u32le(b.data() + off);
    off += 4;
    if (m > b.size() - off) return invalid("chunk extends past end");
    if (m < 4) return invalid("chunk missing size header");
    chunks.push_back(ChunkPlan{b.subspan(off + 4, m - 4), load_u32le(b.data() + off)});
    off += m;
  }
  if (auto refused = past_limit(chunks, max_decoded)) return *refused;
  if (auto joined = join_literal_runs(chunks)) return std::move(*joined);
  return decode_chunks(chunks, b.size(), lz4_decode_into, lz4_decode_untrusted);
}

DecompressResult<Bytes> decompress_zstd_chunked(ByteView b, std::uint64_t max_decoded) {
  if (b.size() < 4) return invalid("zstd data too short");
  const std::uint32_t count = load_u32le(b.data());
  if (count == 0) return Bytes{};
  if (count > kMaxZstdChunks) return invalid(fmt::format("invalid zstd chunk count: {}", count));
  std::vector<ChunkPlan> chunks;
  chunks.reserve(count);
  std::size_t off = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (b.size() - off < 4) return invalid("unexpected end of zstd data");
    const std::size_t f = load_u32le(b.data() + off);
    off += 4;
    if (f < 4 || f > b.size() - off) return invalid("zstd chunk extends past end");
    chunks.push_back(ChunkPlan{b.subspan(off + 4, f - 4), load_u32le(b.data() + off)});
    off += f;
  }
  if (auto refused = past_limit(chunks, max_decoded)) return *refused;
  return decode_chunks(chunks, b.size(), zstd_decode_into, zstd_decode_growing);
}

}  // namespace zelkor::comm::compression
