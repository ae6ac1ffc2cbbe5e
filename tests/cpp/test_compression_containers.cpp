/*
 * Checks the compression containers from both ends: data goes through each writer and back through
 * decompress, and bytes assembled by hand go to the reader alone, with the decoded result or the
 * full error text compared. Further tests cover the LZ4 block helpers, the shuffle transform and
 * the piecewise WireContainer. The global operator new is replaced for the whole binary, so a test
 * can reset a counter, switch watching on around one decompress call and then bound the largest
 * single allocation. Small helpers build the input bytes, and most container tests use 64-byte
 * chunks to reach many chunks with little data.
 */
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "comm/compression/containers.hpp"
#include "comm/compression/lz4_block.hpp"
#include "comm/compression/shuffle.hpp"
#include "comm/compression/zstd_context.hpp"

// The largest single allocation made while a test watches, to show that
// hostile headers are answered without allocating what they declare.
namespace {
// Both atomics are constant-initialised, so an operator new call made during the start-up of other
// globals already finds them valid. Being shared by all threads, they also count allocations made
// on worker threads while a test watches.
std::atomic<bool> g_watch_allocations{false};
std::atomic<std::size_t> g_largest_allocation{0};

// Runs inside operator new, so it must not allocate itself: it would call itself again. It touches
// only the two atomics.
void note_allocation(std::size_t n) {
  if (!g_watch_allocations.load(std::memory_order_relaxed)) return;
  std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
  // Raises the maximum without a lock. A failed exchange reloads `seen` with the current value, so
  // the loop ends either when this thread has stored n or when another thread has stored something
  // at least as large.
  while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n)) {
  }
}
}  // namespace

// Replacing the global allocation functions pairs malloc with free; the
// compiler cannot see that and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  note_allocation(n);
  // malloc(0) may return null, which would look like exhaustion here, while operator new must
  // return a non-null pointer even for a size of zero. Asking for one byte avoids that.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form so that array allocations are noted too, and noted once.
void* operator new[](std::size_t n) { return operator new(n); }
// Memory from the replaced operator new comes from malloc, so each delete form has to be replaced
// as well and end in free. The sized forms ignore their size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace zelkor::comm::compression {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Loosely compressible bytes: runs of a few symbols with noise.
Bytes sample_data(std::size_t n, std::uint32_t seed = 7) {
  // The output sequence of mt19937 is fixed by the standard, so a given n and seed produce the
  // same bytes on every run and a failure can be repeated.
  std::mt19937 rng(seed);
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The base value changes every 7 bytes and the pattern repeats after 91 (7 * 13). About one
    // byte in four has a random value added, and the cast wraps the sum modulo 256, for example 12
    // + 255 = 267 becomes 11.
    out[i] = static_cast<std::uint8_t>((i / 7) % 13 + (rng() % 4 == 0 ? rng() % 256 : 0));
  }
  return out;
}

Bytes u32le(std::uint32_t v) {
  Bytes b(4);
  store_u32le(b.data(), v);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) append_bytes(out, p);
  return out;
}

// A literal-only LZ4 block holding `text` (under 15 bytes).
Bytes literal_block(std::string_view text) {
  // The high four bits of an LZ4 token hold the literal count, so "hello" starts with 0x50. A
  // count of 15 would announce extra length bytes, which this helper does not write; hence the
  // bound on the text. The low four bits stay zero because no match follows.
  Bytes b{static_cast<std::uint8_t>(text.size() << 4)};
  append_bytes(b, bytes_of(text));
  return b;
}

Bytes zstd_frame(std::string_view text) {
  Bytes frame(ZSTD_compressBound(text.size()));
  // The buffer starts at the worst-case size, so the one-pass call has room, and is then cut to
  // the size returned. Record lengths computed from the frame's size depend on this cut.
  frame.resize(ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 3));
  return frame;
}

constexpr std::size_t kSmallChunk = 64;
// With 64-byte chunks, 2560 bytes of input already make 40 chunks. The second value is the
// compression level.
const CodecParams kSmall{kSmallChunk, 3};

// Works on success as well as failure, so an assertion message can use it without checking which
// one it holds.
std::string error_text(const DecompressResult<Bytes>& r) {
  return r ? std::string("<ok>") : r.error().to_text();
}

// Every writer, with small chunks so that many-chunk cases stay cheap.
struct Writer {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing. The
  // common signature lets each test loop over all formats; the raw writer ignores the parameters.
  Bytes (*write)(ByteView, const CodecParams&);
};
const Writer kWriters[] = {
    {"raw", [](ByteView d, const CodecParams&) { return raw(d); }},
    {"lz4", [](ByteView d, const CodecParams& p) { return compress_parallel(d, p); }},
    {"zstd", [](ByteView d, const CodecParams& p) { return compress_zstd(d, p); }},
    {"shuf-lz4", [](ByteView d, const CodecParams& p) { return compress_shuffled(d, 4, 0, p); }},
    {"shuf-zstd", [](ByteView d, const CodecParams& p) { return compress_shuffled(d, 8, 1, p); }},
};

TEST(CompressionContainers, EveryKindRoundTripsAtChunkBoundaries) {
  for (const auto& w : kWriters) {
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(12), kSmallChunk,
                          kSmallChunk + 1, 37 * kSmallChunk + 5, 40 * kSmallChunk}) {
      // The sizes sit on and around the chunk edge: 64 fills one chunk, 65 leaves a single byte in
      // a second, 2373 ends in a chunk of 5 and 2560 ends exactly. Several are not multiples of
      // the item sizes 4 and 8 used by the shuffled writers, and must come back unchanged all the
      // same.
      const Bytes data = sample_data(n);
      const Bytes container = w.write(data, kSmall);
      auto back = decompress(container);
      ASSERT_TRUE(back) << w.name << " n=" << n << ": " << error_text(back);
      EXPECT_EQ(*back, data) << w.name << " n=" << n;
    }
  }
}

TEST(CompressionContainers, DefaultChunkSizeRoundTrips) {
  const CodecParams params{131072, 3};
  for (std::size_t n : {std::size_t(131072), std::size_t(131073), std::size_t(5 * 131072 + 3)}) {
    // The sizes are one full chunk, one byte more, and five chunks with a tail of 3 bytes.
    const Bytes data = sample_data(n, 11);
    for (const auto& w : kWriters) {
      auto back = decompress(w.write(data, params));
      ASSERT_TRUE(back) << w.name << " n=" << n << ": " << error_text(back);
      EXPECT_EQ(*back, data) << w.name << " n=" << n;
    }
  }
}

TEST(CompressionContainers, ShuffledRoundTripsForEveryItemSize) {
  for (std::uint8_t k : {0, 1, 2, 3, 4, 5, 7, 8, 16}) {
    // Codec 7 is neither of the two assigned values; what is written with it must still be
    // readable. Item sizes 0 and 1 leave nothing to rearrange.
    for (std::uint8_t codec : {0, 1, 7}) {
      for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(10), std::size_t(24),
                            std::size_t(560), std::size_t(563)}) {
        // 563 is prime, so it is not a whole number of items for any size above 1, while 560
        // divides evenly by all the listed non-zero sizes except 3. The seed changes with both k
        // and n, so the cases do not share their noise.
        const Bytes data = sample_data(n, k + n);
        const Bytes c = compress_shuffled(data, k, codec, kSmall);
        auto back = decompress(c);
        ASSERT_TRUE(back) << "k=" << int(k) << " n=" << n << ": " << error_text(back);
        EXPECT_EQ(*back, data) << "k=" << int(k) << " n=" << n;
      }
    }
  }
}

TEST(CompressionContainers, ShuffleMatchesTheByteRuleAndInverts) {
  for (std::size_t k : {2, 3, 4, 8}) {
    // The last size is past the parallel threshold.
    // Items are also taken 16 at a time: counts on either side of that.
    for (std::size_t items : {std::size_t(0), std::size_t(1), std::size_t(3), std::size_t(5), std::size_t(15),
                              std::size_t(16), std::size_t(17), std::size_t(33), (std::size_t(3) << 20) / k + 5}) {
      const Bytes data = sample_data(items * k, 3);
      const Bytes s = shuffle(data, k);
      ASSERT_EQ(s.size(), data.size());
      for (std::size_t i = 0; i < items; ++i) {
        // Byte j of every item is gathered into plane j, and each plane is `items` bytes long. For
        // "abcdef" with k = 2 there are 3 items; item 1 byte 0 is data[2] = 'c' and lands at s[1],
        // giving "acebdf".
        for (std::size_t j = 0; j < k; ++j) ASSERT_EQ(s[j * items + i], data[i * k + j]);
      }
      EXPECT_EQ(unshuffle(s, k), data) << "k=" << k << " items=" << items;
    }
  }
}

TEST(CompressionContainers, WrittenLayouts) {
  // RAW: magic, u64 length, CRC-32 (the standard check value), data.
  const Bytes check = bytes_of("123456789");
  const Bytes r = raw(check);
  // The check value 0xCBF43926 is stored low byte first, hence 26 39 F4 CB. With the 16-byte magic
  // and the 8-byte length, the header takes 28 bytes.
  EXPECT_EQ(r, cat({Bytes(raw_magic().begin(), raw_magic().end()), Bytes{9, 0, 0, 0, 0, 0, 0, 0},
                    Bytes{0x26, 0x39, 0xF4, 0xCB}, check}));

  // LZ4: one chunk exactly is a single block, one byte more is two records.
  const Bytes one = sample_data(kSmallChunk);
  const Bytes single = compress_parallel(one, kSmall);
  // The first u32 has two meanings: in the single-block form it is the decoded length, here 64,
  // and in the chunked form below it is the number of records.
  EXPECT_EQ(load_u32le(single.data()), kSmallChunk);
  Bytes two_in = sample_data(kSmallChunk + 1);
  const Bytes two = compress_parallel(two_in, kSmall);
  EXPECT_EQ(load_u32le(two.data()), 2u);
  // The record length counts the 4-byte chunk length as well as the block. The first record
  // therefore occupies bytes 8 to 8 + first_len, and the second record's own length field follows
  // directly.
  const std::uint32_t first_len = load_u32le(two.data() + 4);
  EXPECT_EQ(load_u32le(two.data() + 8), kSmallChunk);  // the record starts with its chunk length
  EXPECT_EQ(load_u32le(two.data() + 8 + first_len), 6u);  // prefix, token, one literal
  EXPECT_EQ(load_u32le(two.data() + 12 + first_len), 1u);
  // The sum is the count and first length field (8), the first record, the second length field (4)
  // and the second record (6). Equality shows that nothing is padded or appended.
  EXPECT_EQ(two.size(), 8 + first_len + 4 + 6);
  // The empty input is one size-prepended empty block.
  EXPECT_EQ(compress_parallel({}, kSmall), (Bytes{0, 0, 0, 0, 0}));

  // ZSTD: even a short input is chunked; the empty input has zero chunks.
  Bytes empty_zstd = compress_zstd({}, kSmall);
  EXPECT_EQ(empty_zstd, cat({Bytes(zstd_magic().begin(), zstd_magic().end()), Bytes{0, 0, 0, 0}}));
  EXPECT_EQ(decompress(empty_zstd), Bytes{});
  const Bytes hello = bytes_of("hello");
  const Bytes z = compress_zstd(hello, kSmall);
  // After the 16-byte magic come the chunk count at 16, the record length at 20 and the chunk's
  // decoded length at 24. The record begins at 24, so the container ends at 24 plus the record
  // length.
  EXPECT_EQ(load_u32le(z.data() + 16), 1u);
  EXPECT_EQ(load_u32le(z.data() + 24), 5u);
  EXPECT_EQ(z.size(), 24 + load_u32le(z.data() + 20));

  // SHUF: magic, codec byte, item size, payload.
  const Bytes shuf = compress_shuffled(sample_data(32), 4, 1, kSmall);
  EXPECT_TRUE(std::equal(shuf_magic().begin(), shuf_magic().end(), shuf.begin()));
  // The codec byte sits right after the magic at offset 16, 1 for zstd and 0 for LZ4, with the
  // item size at 17. Both are needed to undo the payload.
  EXPECT_EQ(shuf[16], 1);
  EXPECT_EQ(shuf[17], 4);
  EXPECT_EQ(compress_shuffled(sample_data(32), 4, 0, kSmall)[16], 0);
}

// Puts the inputs together field by field instead of calling the container writers, so a mistake
// made alike in a writer and the reader cannot cancel out here.
TEST(CompressionContainers, ReadsHandBuiltContainers) {
  const Bytes magic_raw(raw_magic().begin(), raw_magic().end());
  const Bytes magic_zstd(zstd_magic().begin(), zstd_magic().end());
  const Bytes magic_shuf(shuf_magic().begin(), shuf_magic().end());
  const Bytes abc = bytes_of("abc");
  const std::uint32_t abc_crc = crc32(0, abc.data(), 3);
  // Byte-shuffled "abcdef" with item size 2 is "acebdf".
  const Bytes shuffled_block = cat({u32le(6), literal_block("acebdf")});
  struct Case {
    const char* name;
    Bytes input;
    std::string expected;
  };
  // Record lengths are worked out by hand: for "hello" it is 4 for the chunk length, 1 for the
  // token and 5 literals, so 10; for "abc" it is 8. The zstd cases add 4 to the frame size in the
  // same way.
  const Case cases[] = {
      {"empty", {}, ""},
      {"raw", cat({magic_raw, Bytes{3, 0, 0, 0, 0, 0, 0, 0}, u32le(abc_crc), abc}), "abc"},
      {"lz4 single block", cat({u32le(5), literal_block("hello")}), "hello"},
      {"lz4 chunked",
       cat({u32le(2), u32le(10), u32le(5), literal_block("hello"), u32le(8), u32le(3), literal_block("abc")}),
       "helloabc"},
      {"lz4 chunked, bytes after the last record ignored",
       cat({u32le(1), u32le(10), u32le(5), literal_block("hello"), Bytes{1, 2, 3}}), "hello"},
      {"zstd",
       cat({magic_zstd, u32le(1), u32le(4 + zstd_frame("hi there").size()), u32le(8), zstd_frame("hi there")}),
       "hi there"},
      {"zstd with zero chunks", cat({magic_zstd, u32le(0)}), ""},
      {"shuffled lz4", cat({magic_shuf, Bytes{0, 2}, shuffled_block}), "abcdef"},
      {"codec byte other than 0 or 1 reads as lz4", cat({magic_shuf, Bytes{9, 2}, shuffled_block}), "abcdef"},
      {"item size 0 is not unshuffled", cat({magic_shuf, Bytes{0, 0}, shuffled_block}), "acebdf"},
      {"item size 1 is not unshuffled", cat({magic_shuf, Bytes{0, 1}, shuffled_block}), "acebdf"},
      {"shuffled zstd",
       cat({magic_shuf, Bytes{1, 2}, u32le(1), u32le(4 + zstd_frame("acebdf").size()), u32le(6),
            zstd_frame("acebdf")}),
       "abcdef"},
  };
  for (const auto& c : cases) {
    auto r = decompress(c.input);
    ASSERT_TRUE(r) << c.name << ": " << error_text(r);
    EXPECT_EQ(std::string(r->begin(), r->end()), c.expected) << c.name;
  }
}

TEST(CompressionContainers, EveryErrorText) {
  const Bytes magic_raw(raw_magic().begin(), raw_magic().end());
  const Bytes magic_zstd(zstd_magic().begin(), zstd_magic().end());
  const Bytes magic_shuf(shuf_magic().begin(), shuf_magic().end());
  const Bytes raw_abc = raw(bytes_of("abc"));
  Bytes raw_flipped = raw_abc;
  // Damages the last payload byte, leaving the header and total length intact, so the checksum is
  // what has to notice.
  raw_flipped.back() ^= 1;
  Bytes raw_short = raw_abc;
  raw_short.pop_back();
  const Bytes hello = zstd_frame("hello");
  // One chunk record holding `block` that declares `len` bytes.
  auto lz4_record = [](std::uint32_t len, const Bytes& block) {
    // The record length is computed from the block and so is consistent; a case can then misstate
    // `len` or damage the block without tripping the record checks first.
    return cat({u32le(1), u32le(static_cast<std::uint32_t>(4 + block.size())), u32le(len), block});
  };
  auto zstd_body = [&](std::uint32_t len, const Bytes& frame) {
    return cat({magic_zstd, u32le(1), u32le(static_cast<std::uint32_t>(4 + frame.size())), u32le(len), frame});
  };
  const std::string lz4 = "LZ4 decompression failed: ";
  const std::string bad = "invalid compressed data: ";
  struct Case {
    const char* name;
    Bytes input;
    std::string expected;
  };
  // Each input gets past the checks that come before the one it names. The raw length of eight
  // 0xFF bytes matters because 2^64 - 1 plus the 28-byte header wraps to 27 in 64 bits, which a
  // plain sum would accept. In the block cases, token 0x50 promises five literals where three
  // follow, and offset 5 reaches back further than the one byte produced.
  const Case cases[] = {
      {"shuf magic only", magic_shuf, bad + "shuffled data too short"},
      {"shuf 17 bytes", cat({magic_shuf, Bytes{0}}), bad + "shuffled data too short"},
      {"shuf payload not whole items", cat({magic_shuf, Bytes{0, 2}, u32le(5), literal_block("hello")}),
       bad + "shuffled payload not a multiple of itemsize"},
      {"shuf payload error passes through", cat({magic_shuf, Bytes{1, 2}, Bytes{1}}), bad + "zstd data too short"},
      {"raw under 28 bytes", cat({magic_raw, Bytes(11, 0)}), bad + "raw data too short"},
      {"raw one byte appended", cat({raw_abc, Bytes{0}}), bad + "raw data truncated"},
      {"raw one byte missing", raw_short, bad + "raw data truncated"},
      {"raw length near 2^64", cat({magic_raw, Bytes(8, 0xFF), Bytes(4, 0)}), bad + "raw data truncated"},
      {"raw flipped bit", raw_flipped, bad + "raw checksum mismatch"},
      {"lz4 under 4 bytes", Bytes{1, 2, 3}, bad + "data too short"},
      {"lz4 chunk count 0", Bytes{0, 0, 0, 0}, bad + "invalid chunk count: 0"},
      {"lz4 chunk count past the limit", u32le(10001), bad + "invalid chunk count: 10001"},
      {"lz4 record header missing", cat({u32le(2), u32le(10), u32le(5), literal_block("hello"), Bytes{1}}),
       bad + "unexpected end of data"},
      {"lz4 record past the end", cat({u32le(1), u32le(100), Bytes(10, 0)}), bad + "chunk extends past end"},
      {"lz4 record under 4 bytes", cat({u32le(1), u32le(2), Bytes{0, 0}}), bad + "chunk missing size header"},
      {"lz4 literal past the input", lz4_record(5, cat({Bytes{0x50}, bytes_of("abc")})),
       lz4 + "literal is out of bounds of the input"},
      {"lz4 input ends in a length", lz4_record(20, Bytes{0xF0}), lz4 + "expected another byte, found none"},
      {"lz4 input ends in an offset", lz4_record(20, Bytes{0x10, 'a', 1}), lz4 + "expected another byte, found none"},
      {"lz4 empty block", lz4_record(0, Bytes{}), lz4 + "expected another byte, found none"},
      {"lz4 offset before the output", lz4_record(20, Bytes{0x10, 'a', 5, 0, 0x10, 'b'}),
       lz4 + "the offset to copy is not contained in the decompressed buffer"},
      {"lz4 zero offset", lz4_record(20, Bytes{0x10, 'a', 0, 0, 0x10, 'b'}),
       lz4 + "the offset to copy is not contained in the decompressed buffer"},
      {"lz4 output too small", lz4_record(3, literal_block("hello")),
       lz4 + "provided output is too small for the decompressed data, actual 3, expected 5"},
      {"lz4 chunk shorter than declared", lz4_record(10, literal_block("hello")), bad + "lz4 chunk length mismatch"},
      {"zstd under 4 bytes", cat({magic_zstd, Bytes{1, 0, 0}}), bad + "zstd data too short"},
      {"zstd chunk count past the limit", cat({magic_zstd, u32le(100001)}), bad + "invalid zstd chunk count: 100001"},
      {"zstd record header missing", cat({magic_zstd, u32le(1), Bytes{1, 2}}), bad + "unexpected end of zstd data"},
      {"zstd record under 4 bytes", cat({magic_zstd, u32le(1), u32le(3), Bytes{0, 0, 0}}),
       bad + "zstd chunk extends past end"},
      {"zstd record past the end", cat({magic_zstd, u32le(1), u32le(40), Bytes(8, 0)}),
       bad + "zstd chunk extends past end"},
      {"zstd frame undecodable", zstd_body(5, bytes_of("not a frame")), bad + "zstd: Unknown frame descriptor"},
      {"zstd frame longer than declared", zstd_body(4, hello), bad + "zstd: Destination buffer is too small"},
      {"zstd frame shorter than declared", zstd_body(6, hello), bad + "zstd chunk length mismatch"},
  };
  for (const auto& c : cases) {
    // The legacy form is switched off explicitly. It would otherwise depend on the environment,
    // and a length-prefixed reading could replace the error expected here.
    auto r = decompress(c.input, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_text(), c.expected) << c.name;
  }
}

// Large RAW payloads are checked in pieces on the pool: the stored sum is
// still zlib's one-pass CRC-32, and damage anywhere, including in a late or
// the short last piece, or whole megabytes swapped, is refused.
TEST(CompressionContainers, LargeRawIsCheckedEverywhere) {
  const std::size_t mib = std::size_t{1} << 20;
  const Bytes data = sample_data(5 * mib + 123);
  const Bytes container = raw(data);
  ASSERT_EQ(container.size(), kRawHeaderLen + data.size());
  // The sum is stored after the magic and the 8-byte length. Comparing it with one zlib call over
  // the whole payload pins the format: however the work is split, the stored value must not depend
  // on the split.
  EXPECT_EQ(load_u32le(container.data() + kMagicLen + 8), crc32_z(0L, data.data(), data.size()));
  auto back = decompress(container, false);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back, data);

  struct Damage {
    const char* name;
    std::size_t at;  // payload offset of the flipped byte
  };
  // The offsets cover both sides of a megabyte boundary, the middle, the 123-byte tail and both
  // ends, so a piece left out of the check or a wrong boundary would show.
  const Damage flips[] = {
      {"first byte", 0},          {"end of the first megabyte", mib - 1}, {"start of the second", mib},
      {"middle", 5 * mib / 2},    {"start of the short tail", 5 * mib},   {"last byte", data.size() - 1},
  };
  for (const auto& d : flips) {
    Bytes bad = container;
    bad[kRawHeaderLen + d.at] ^= 0x40;
    auto r = decompress(bad, false);
    ASSERT_FALSE(r) << d.name;
    EXPECT_EQ(r.error().to_text(), "invalid compressed data: raw checksum mismatch") << d.name;
  }
  Bytes swapped = container;
  // Exchanges the first and fourth megabytes, leaving the bytes inside each one intact. A check
  // that combined the pieces without regard to their order would miss this.
  std::swap_ranges(swapped.begin() + kRawHeaderLen, swapped.begin() + kRawHeaderLen + mib,
                   swapped.begin() + kRawHeaderLen + 3 * mib);
  auto r = decompress(swapped, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_text(), "invalid compressed data: raw checksum mismatch");
}

TEST(CompressionContainers, ErrorDebugForm) {
  EXPECT_EQ(DecompressError::invalid_data("data too short").debug_text(), "InvalidData(data too short)");
  EXPECT_EQ(DecompressError::lz4({Lz4BlockError::Kind::LiteralOutOfBounds}).debug_text(),
            "Lz4(literal is out of bounds of the input)");
}

TEST(CompressionContainers, SingleBlockNeedsItsExactDeclaredLength) {
  // A block declaring more than it decodes to is not a single block; the
  // chunked reading then applies to the same bytes.
  auto r = decompress_compressed(cat({u32le(6), literal_block("hello")}));
  // The block yields 5 bytes where 6 are declared. Read as chunks, the count is 6 and the first
  // record length comes from the bytes 0x50 'h' 'e' 'l', which is 0x6C656850 and far more than the
  // two bytes left.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_text(), "invalid compressed data: chunk extends past end");
  // liblz4 refuses blocks that end on a short literal run after a match;
  // they are well formed and decode.
  auto lenient = decompress_compressed(cat({u32le(5), Bytes{0x10, 'a', 1, 0, 0x00}}));
  // Token 0x10 gives one literal 'a' and a match of the minimum length 4 at offset 1, which
  // repeats it four times. The last token, 0x00, is an empty literal run, so the total is 5 bytes.
  ASSERT_TRUE(lenient) << error_text(lenient);
  EXPECT_EQ(*lenient, bytes_of("aaaaa"));
}

TEST(CompressionContainers, LegacyLengthPrefixedFormOnlyWhenAllowed) {
  // u32 length 3 then the bytes: not a valid LZ4 container.
  const Bytes legacy = cat({u32le(3), bytes_of("xyz"), Bytes{9, 9}});
  auto allowed = decompress(legacy, true);
  ASSERT_TRUE(allowed);
  // The two bytes after the declared three are ignored, so the prefix alone decides the length in
  // this form.
  EXPECT_EQ(*allowed, bytes_of("xyz"));
  auto refused = decompress(legacy, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_text(), "invalid compressed data: chunk extends past end");
  // Promising more than there is gives the LZ4 reader's error.
  auto short_legacy = decompress(cat({u32le(30), bytes_of("xyz")}), true);
  ASSERT_FALSE(short_legacy);
  // Thirty bytes are promised and three exist, so the legacy reading does not apply. The chunked
  // reading takes 30 as the count and finds fewer than four bytes for the first record header.
  EXPECT_EQ(short_legacy.error().to_text(), "invalid compressed data: unexpected end of data");

  // The environment is read when the LZ4 reading has failed.
  ::setenv("ZELKOR_NO_COMPRESS", "1", 1);
  // With the second argument left out, the environment variable decides. It has to be exactly "1":
  // the value with a trailing space, tried next, does not enable the form.
  auto via_env = decompress(legacy);
  ::setenv("ZELKOR_NO_COMPRESS", "1 ", 1);
  auto via_env_off = decompress(legacy);
  ::unsetenv("ZELKOR_NO_COMPRESS");
  // The results are checked only after the variable is unset, because a failing ASSERT leaves the
  // function at once and would otherwise leave it set for the tests that follow.
  ASSERT_TRUE(via_env);
  EXPECT_EQ(*via_env, bytes_of("xyz"));
  EXPECT_FALSE(via_env_off);
}

TEST(CompressionContainers, HostileDeclaredSizesAllocateLittle) {
  const Bytes magic_zstd(zstd_magic().begin(), zstd_magic().end());
  const Bytes hello = zstd_frame("hello");
  // A frame whose header leaves its length open must be decoded to learn it.
  Bytes open_frame(64);
  {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // Clearing the content size flag keeps the length out of the frame header, so the declared
    // chunk length cannot be compared with it up front.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    ZSTD_inBuffer in{"hello", 5, 0};
    ZSTD_outBuffer out{open_frame.data(), open_frame.size(), 0};
    // A return of 0 from ZSTD_e_end means the frame is complete and flushed. Anything else would
    // leave a partial frame and make the later cases fail for the wrong reason.
    ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end), 0u);
    open_frame.resize(out.pos);
    ZSTD_freeCCtx(cctx);
  }
  // Builds `count` identical records whose lengths are right but whose decoded size is whatever
  // the caller declares. The counts used below, 10000 for LZ4 and 100000 for zstd, are still
  // accepted, whereas one more is refused in EveryErrorText.
  auto many = [](std::uint32_t count, const Bytes& record_body, std::uint32_t declared) {
    Bytes out = u32le(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      append_bytes(out, u32le(static_cast<std::uint32_t>(4 + record_body.size())));
      append_bytes(out, u32le(declared));
      append_bytes(out, record_body);
    }
    return out;
  };
  struct Case {
    const char* name;
    Bytes input;
    std::string expected;
  };
  // In the run case, token 0x1F gives one literal and a match of 15 + 255 + 255 + 0 + 4 = 529
  // bytes, so each block really decodes to 530 bytes against a declared 1 GiB. In the first case
  // the same u32 that fails as a block length is then read as the chunk count.
  const Case cases[] = {
      {"lz4 single block declaring 4 GiB", cat({u32le(0xFFFFFFFF), literal_block("hello")}),
       "invalid compressed data: invalid chunk count: 4294967295"},
      {"lz4 chunks declaring 4 GiB each", many(10000, literal_block("hello"), 0xFFFFFFFF),
       "invalid compressed data: lz4 chunk length mismatch"},
      {"lz4 chunks declaring 1 GiB of a run", many(3, Bytes{0x1F, 'a', 1, 0, 0xFF, 0xFF, 0x00, 0x00}, 1u << 30),
       "invalid compressed data: lz4 chunk length mismatch"},
      {"zstd chunks declaring 4 GiB each", cat({magic_zstd, many(100000, hello, 0xFFFFFFFF)}),
       "invalid compressed data: zstd chunk length mismatch"},
      {"zstd open frame declaring 4 GiB", cat({magic_zstd, many(3, open_frame, 0xFFFFFFF0)}),
       "invalid compressed data: zstd chunk length mismatch"},
      {"zstd frames declaring 60 MiB each", cat({magic_zstd, many(1000, open_frame, 60u << 20)}),
       "invalid compressed data: zstd chunk length mismatch"},
  };
  for (const auto& c : cases) {
    // The maximum is reset before watching begins, and watching covers just the decompress call,
    // so the building of inputs and the test messages are not counted.
    g_largest_allocation = 0;
    g_watch_allocations = true;
    // The largest possible limit takes the decoded-size check out of play, so the reader has to
    // cope with these declarations by other means.
    auto r = decompress(c.input, false, std::numeric_limits<std::uint64_t>::max());
    g_watch_allocations = false;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_text(), c.expected) << c.name;
    // Allocation may grow with the bytes received but not with the size declared. The 10000 LZ4
    // records take 140004 bytes, five times that is under 8 MiB, and so 8 MiB is the bound there.
    EXPECT_LE(g_largest_allocation.load(), std::max<std::size_t>(8u << 20, 5 * c.input.size())) << c.name;
  }
}

// The 38-byte container of one zstd frame whose header claims a 2^27-byte
// window and leaves its length open, decoding to far more than it holds.
Bytes large_window_header() {
  // The window byte keeps its exponent in the upper five bits, added to 10, so 17 gives 2^27. The
  // three block header bytes read low byte first are 0x0C3503 = 800003: bit 0 marks the last
  // block, the next two bits hold type 1 (RLE), and the rest is 800000 / 8 = 100000.
  const Bytes frame{0x28, 0xB5, 0x2F, 0xFD,  // frame magic
                    0x00,                    // no content size, no checksum
                    17 << 3,                 // window 2^(10 + 17)
                    0x03, 0x35, 0x0C,        // last block, RLE of 100000 bytes
                    'z'};
  Bytes out(zstd_magic().begin(), zstd_magic().end());
  append_bytes(out, u32le(1));
  append_bytes(out, u32le(static_cast<std::uint32_t>(4 + frame.size())));
  append_bytes(out, u32le(0xFFFFFFF0));
  append_bytes(out, frame);
  return out;
}

TEST(CompressionContainers, ZstdHeaderClaimingALargeWindowIsRefusedBeforeItsWindowIsSetAside) {
  const Bytes input = large_window_header();
  // The sum is 16 for the magic, three u32 fields (12) and a 10-byte frame. A changed size would
  // mean that the hand-written header no longer matches its description.
  ASSERT_EQ(input.size(), 38u);
  auto r = decompress(input, false, std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_text(), "invalid compressed data: zstd: Frame requires too much memory for decoding");
  // The decoder of this thread holds no window of the size claimed.
  EXPECT_LT(ZSTD_sizeof_DCtx(thread_zstd_dctx()), std::size_t{16} << 20);
}

TEST(CompressionContainers, DecodedSizeLimitRefusesBeforeDecoding) {
  const Bytes data = sample_data(40 * kSmallChunk + 3);
  std::vector<std::pair<std::string, Bytes>> containers;
  for (const auto& w : kWriters) containers.emplace_back(w.name, w.write(data, kSmall));
  // A chunk size of 1 MiB exceeds the 2563 bytes of data, so this is the single-block form, which
  // the small-chunk writers do not produce at this size.
  containers.emplace_back("lz4 single block", compress_parallel(data, CodecParams{1u << 20, 3}));
  for (const auto& [name, container] : containers) {
    SCOPED_TRACE(name);
    // The limit is inclusive: 2563 bytes pass with a limit of 2563 and are refused with 2562.
    auto at = decompress(container, false, data.size());
    ASSERT_TRUE(at) << error_text(at);
    EXPECT_EQ(*at, data);
    g_largest_allocation = 0;
    g_watch_allocations = true;
    auto past = decompress(container, false, data.size() - 1);
    g_watch_allocations = false;
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), DecompressError::past_limit(data.size(), data.size() - 1));
    EXPECT_EQ(past.error().to_text(),
              fmt::format("decoded size of {} bytes exceeds the limit of {} bytes", data.size(), data.size() - 1));
    // An output buffer would need 2563 bytes, so staying below half of that shows the refusal came
    // before the buffer was set aside.
    EXPECT_LT(g_largest_allocation.load(), data.size() / 2);
  }
  // The legacy length-prefixed form, where it is allowed.
  Bytes legacy = cat({u32le(5), bytes_of("hello")});
  EXPECT_TRUE(decompress(legacy, true, 5));
  auto past = decompress(legacy, true, 4);
  ASSERT_FALSE(past);
  // The refusal must be the size-limit error and not the LZ4 error that the failed first reading
  // produced.
  EXPECT_TRUE(past.error().past_limit_info());
  // The setting: MiB, anything unusable gives the default.
  EXPECT_EQ(parse_max_decoded("64"), std::uint64_t{64} << 20);
  // The last string is 2^44 + 1. Multiplied by 2^20 it would wrap past 2^64 and come out as 1 MiB,
  // so it has to be treated as unusable instead of becoming a small limit.
  for (const char* bad : {static_cast<const char*>(nullptr), "0", "-1", "x", "17592186044417"}) {
    EXPECT_EQ(parse_max_decoded(bad), kDefaultMaxDecoded) << (bad ? bad : "unset");
  }
}

TEST(Lz4Block, WalkAgreesWithTheCodecAndCutBlocksFailCleanly) {
  Bytes runs(3000);
  // Ten runs of 300 equal bytes, so long matches alternate with changes of value; the other inputs
  // add noisy data, a lone literal and a single long run.
  for (std::size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<std::uint8_t>(i / 300);
  for (const Bytes& data : {sample_data(3000), runs, bytes_of("a"), Bytes(1000, 'z')}) {
    Bytes sized;
    append_size_prepended_block(sized, data);
    // Skips the 4-byte length prefix to get the bare block. The view points into `sized`, which
    // must stay unchanged while it is in use.
    const ByteView block = ByteView(sized).subspan(4);
    EXPECT_EQ(lz4_measure_block(block, data.size()), data.size());
    // One byte less than needed must fail, and `actual` reports the capacity that was offered.
    // Together with the exact fit above this pins the boundary.
    auto small = lz4_measure_block(block, data.size() - 1);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().kind, Lz4BlockError::Kind::OutputTooSmall);
    EXPECT_EQ(small.error().actual, data.size() - 1);
    // Every cut of the block is rejected (or decodes short), never read past.
    Bytes out(data.size());
    for (std::size_t cut = 0; cut < block.size(); ++cut) {
      // Each cut is copied into its own buffer, so a read beyond the cut would leave that buffer
      // instead of landing on the rest of the intact block.
      const Bytes prefix(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(cut));
      auto decoded = lz4_decode_block(prefix, out.data(), out.size());
      EXPECT_TRUE(!decoded || *decoded < data.size()) << "cut " << cut;
    }
    // Every single-byte corruption decodes or fails within bounds.
    Bytes damaged(block.begin(), block.end());
    for (std::size_t i = 0; i < damaged.size(); ++i) {
      // The same XOR is applied again after both calls and restores the byte, so one byte at a
      // time is damaged. Some damaged blocks may still decode, which is why the results are not
      // checked.
      damaged[i] ^= 0x5A;
      (void)lz4_decode_block(damaged, out.data(), out.size());
      (void)lz4_measure_block(damaged, out.size());
      damaged[i] ^= 0x5A;
    }
  }
}

TEST(CompressionContainers, HighlyCompressibleDataDecodesPastTheTrustedSize) {
  // Zeros compress far beyond the reader's up-front allocation; the output
  // grows in waves as the chunks prove their lengths.
  const Bytes zeros(24u << 20, 0);
  for (const Bytes& c : {compress_parallel(zeros, CodecParams{1u << 20, 3}),
                         compress_zstd(zeros, CodecParams{1u << 20, 3}),
                         compress_zstd(zeros, CodecParams{16u << 20, 3}),
                         // A level whose own window is past what the reader accepts.
                         compress_zstd(zeros, CodecParams{16u << 20, 19}),
                         compress_parallel(zeros, CodecParams{32u << 20, 3})}) {
    // The inputs must really be small against their 24 MiB of output, or the growth of the output
    // buffer would not be exercised. The 16 MiB chunk size gives chunks of 16 and 8 MiB, and 32
    // MiB puts everything in one LZ4 block.
    ASSERT_LT(c.size(), 1u << 20);
    auto back = decompress(c);
    ASSERT_TRUE(back) << error_text(back);
    EXPECT_EQ(*back, zeros);
  }
}

TEST(Lz4Block, LiteralRunsDecodeToTheirBytesAndNothingElseIsOne) {
  // The lengths surround the points where the encoding grows: 14 fits in the token, 15 needs one
  // extra byte of 0, 269 is 15 + 254 and still takes one, and 270 is 15 + 255 + 0 and takes two.
  // The next step, 525, lies just past 524.
  for (std::size_t len : {0u, 1u, 14u, 15u, 16u, 269u, 270u, 271u, 524u, 131072u}) {
    SCOPED_TRACE(len);
    Bytes data(len);
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    Bytes block = literal_run_header(len);
    block.insert(block.end(), data.begin(), data.end());
    // The extra byte of room lets a decoder that writes too much report len + 1 instead of being
    // stopped by the capacity.
    Bytes out(len + 1);
    auto n = lz4_decode_block(block, out.data(), out.size());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, len);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    auto run = literal_run(block, len);
    ASSERT_TRUE(run);
    // The result is a view into the block and not a copy, so it starts where the header ends and
    // is valid only as long as the block is.
    EXPECT_EQ(run->data(), block.data() + block.size() - len);
    EXPECT_FALSE(literal_run(block, len + 1));
    Bytes longer = block;
    longer.push_back(0);
    // A run must end exactly at the end of the block; one byte left over disqualifies it.
    EXPECT_FALSE(literal_run(longer, len));
  }
  // A block with a match is not a literal run, whatever its length.
  Bytes zeros_block;
  append_size_prepended_block(zeros_block, Bytes(1000, 0));
  EXPECT_FALSE(literal_run(ByteView(zeros_block).subspan(4), 1000));
  // A length byte that is not 255 inside the run's length.
  Bytes bent = literal_run_header(600);
  // 600 is 15 + 255 + 255 + 75. Replacing the first 255 with 16 ends the length there, so the
  // header now says 31 literals.
  bent[1] = 0x10;
  // The 600 payload bytes are added so that the total size still suits a run of 600 and the
  // altered length byte alone must cause the refusal.
  bent.resize(bent.size() + 600);
  EXPECT_FALSE(literal_run(bent, 600));
}

TEST(WireContainer, PiecesFlattenCopyAndAppend) {
  const Bytes data = sample_data(1000);
  const auto raw_pieces = raw_lent(data);
  EXPECT_EQ(raw_pieces.flatten(), raw(data));
  EXPECT_EQ(raw_pieces.size(), data.size() + kRawHeaderLen);
  // The last piece has the same address as `data`: the payload is lent and not copied, so `data`
  // must outlive the container. The header bytes are the container's own.
  EXPECT_EQ(raw_pieces.pieces().back().data(), data.data());
  EXPECT_EQ(raw_pieces.head(16), Bytes(raw_magic().begin(), raw_magic().end()));
  // Asking for more than the 1028 bytes available returns them all.
  EXPECT_EQ(raw_pieces.head(5000), raw(data));

  // A copy keeps its own bytes when the original goes.
  std::optional<WireContainer> original = raw_lent(data);
  // If the copy's header piece still pointed into the original's storage, it would dangle after
  // the reset. The lent payload stays valid because `data` is still alive.
  const WireContainer copy = *original;
  original.reset();
  EXPECT_EQ(copy.flatten(), raw(data));

  WireContainer joined;
  joined.append_own(bytes_of("ab"));
  joined.append(raw_lent(data));
  joined.append(WireContainer(bytes_of("cd")));
  EXPECT_EQ(joined.flatten(), cat({bytes_of("ab"), raw(data), bytes_of("cd")}));
  // "ab" and the raw header appended after it merge into one piece, the lent payload is the second
  // and "cd" the third. The payload in between keeps the own bytes on either side apart.
  EXPECT_EQ(joined.pieces().size(), 3u);  // own bytes that follow each other join
}

TEST(WireContainer, LiteralRunContainersReadBackAndMixWithCodedChunks) {
  const Bytes data = sample_data(1000);
  // A one-chunk container would need the single-block layout, so the function returns nothing when
  // 64 bytes meet a chunk size of 64.
  EXPECT_FALSE(lz4_literal_lent(ByteView(data).first(64), 64));  // one chunk: no chunked form
  for (std::size_t chunk : {64u, 100u, 999u}) {
    SCOPED_TRACE(chunk);
    auto c = lz4_literal_lent(data, chunk);
    ASSERT_TRUE(c);
    const Bytes flat = c->flatten();
    // The count is the length divided by the chunk size, rounded up: 1000 bytes give 16 chunks of
    // 64, 10 of 100, or 2 of 999 with a last chunk of one byte.
    EXPECT_EQ(load_u32le(flat.data()), (data.size() + chunk - 1) / chunk);
    EXPECT_EQ(decompress(flat), data);
  }
  // A container whose chunks are partly literal runs and partly coded.
  const Bytes zeros(300, 0);
  Bytes coded;
  append_size_prepended_block(coded, zeros);
  // A record body starts with its decoded length. The run header for 300 takes three bytes (15 +
  // 255 + 30), so this body comes to 4 + 3 + 300 = 307 bytes.
  Bytes literal = u32le(300);
  const Bytes head = literal_run_header(300);
  literal.insert(literal.end(), head.begin(), head.end());
  literal.insert(literal.end(), data.begin(), data.begin() + 300);
  // `coded` already carries its length prefix from append_size_prepended_block, so both bodies
  // have the same shape and their sizes serve directly as record lengths. The reader must handle
  // each record by its own content and keep the order.
  const Bytes mixed = cat({u32le(2), u32le(static_cast<std::uint32_t>(literal.size())), literal,
                           u32le(static_cast<std::uint32_t>(coded.size())), coded});
  Bytes expected(data.begin(), data.begin() + 300);
  expected.insert(expected.end(), zeros.begin(), zeros.end());
  EXPECT_EQ(decompress(mixed), expected);
}

}  // namespace
}  // namespace zelkor::comm::compression
