#include "comm/compression/shuffle.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "comm/compression/fresh_pages.hpp"
#include "comm/compression/pool.hpp"

namespace zelkor::comm::compression {
namespace {

// Fixed item sizes let the compiler keep the planes in registers.
// A range of `count` items out of n: `items` at its first item, plane j of
// the range at planes + j * n.
template <std::size_t K>
void shuffle_fixed(const std::uint8_t* items, std::uint8_t* planes, std::size_t n, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < K; ++j) planes[j * n + i] = items[i * K + j];
  }
}

#if defined(__SSE2__)
inline __m128i load16(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store16(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// 16 items from K planes: one load per plane, then bytes, pairs and (for 8)
// quads of the planes interleaved until each lane holds whole items.
template <std::size_t K>
void unshuffle_16_items(const std::uint8_t* planes, std::uint8_t* items, std::size_t n) {
  const __m128i p0 = load16(planes), p1 = load16(planes + n), p2 = load16(planes + 2 * n),
                p3 = load16(planes + 3 * n);
  const __m128i a0 = _mm_unpacklo_epi8(p0, p1), a1 = _mm_unpackhi_epi8(p0, p1);
  const __m128i a2 = _mm_unpacklo_epi8(p2, p3), a3 = _mm_unpackhi_epi8(p2, p3);
  // Bytes 0-3 of items 0-3, 4-7, 8-11, 12-15.
  const __m128i b0 = _mm_unpacklo_epi16(a0, a2), b1 = _mm_unpackhi_epi16(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi16(a1, a3), b3 = _mm_unpackhi_epi16(a1, a3);
  if constexpr (K == 4) {
    store16(items, b0);
    store16(items + 16, b1);
    store16(items + 32, b2);
    store16(items + 48, b3);
  } else {
    static_assert(K == 8);
    const __m128i p4 = load16(planes + 4 * n), p5 = load16(planes + 5 * n), p6 = load16(planes + 6 * n),
                  p7 = load16(planes + 7 * n);
    const __m128i a4 = _mm_unpacklo_epi8(p4, p5), a5 = _mm_unpackhi_epi8(p4, p5);
    const __m128i a6 = _mm_unpacklo_epi8(p6, p7), a7 = _mm_unpackhi_epi8(p6, p7);
    // Bytes 4-7 of the same items.
    const __m128i b4 = _mm_unpacklo_epi16(a4, a6), b5 = _mm_unpackhi_epi16(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi16(a5, a7), b7 = _mm_unpackhi_epi16(a5, a7);
    store16(items, _mm_unpacklo_epi32(b0, b4));
    store16(items + 16, _mm_unpackhi_epi32(b0, b4));
    store16(items + 32, _mm_unpacklo_epi32(b1, b5));
    store16(items + 48, _mm_unpackhi_epi32(b1, b5));
    store16(items + 64, _mm_unpacklo_epi32(b2, b6));
    store16(items + 80, _mm_unpackhi_epi32(b2, b6));
    store16(items + 96, _mm_unpacklo_epi32(b3, b7));
    store16(items + 112, _mm_unpackhi_epi32(b3, b7));
  }
}
#endif

template <std::size_t K>
void unshuffle_fixed(const std::uint8_t* planes, std::uint8_t* items, std::size_t n, std::size_t count) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= count; i += 16) unshuffle_16_items<K>(planes + i, items + i * K, n);
#endif
  for (; i < count; ++i) {
    for (std::size_t j = 0; j < K; ++j) items[i * K + j] = planes[j * n + i];
  }
}

// Items [first, last) of n items of k bytes.
template <bool Forward>
void transpose_items(const std::uint8_t* in, std::uint8_t* o, std::size_t k, std::size_t n,
                     std::size_t first, std::size_t last) {
  const std::size_t count = last - first;
  if constexpr (Forward) {
    const std::uint8_t* items = in + first * k;
    std::uint8_t* planes = o + first;  // plane j starts at planes + j * n
    if (k == 4) return shuffle_fixed<4>(items, planes, n, count);
    if (k == 8) return shuffle_fixed<8>(items, planes, n, count);
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t j = 0; j < k; ++j) planes[j * n + i] = items[i * k + j];
    }
  } else {
    const std::uint8_t* planes = in + first;
    std::uint8_t* items = o + first * k;
    if (k == 4) return unshuffle_fixed<4>(planes, items, n, count);
    if (k == 8) return unshuffle_fixed<8>(planes, items, n, count);
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t j = 0; j < k; ++j) items[i * k + j] = planes[j * n + i];
    }
  }
}

// Large inputs are cut into item ranges transposed in parallel.
constexpr std::size_t kParallelBytes = std::size_t(1) << 20;
constexpr std::size_t kItemsPerJob = std::size_t(1) << 16;

template <bool Forward>
Bytes transpose(ByteView data, std::size_t k) {
  if (k < 2 || data.size() < k) return Bytes(data.begin(), data.end());
  const std::size_t n = data.size() / k;
  // The pages are mapped on the pool before the zero fill touches them.
  Bytes out;
  out.reserve(data.size());
  populate(out.data(), data.size());
  out.resize(data.size());
  const std::size_t tail = n * k;
  std::copy(data.begin() + static_cast<std::ptrdiff_t>(tail), data.end(), out.begin() + static_cast<std::ptrdiff_t>(tail));
  const std::uint8_t* in = data.data();
  std::uint8_t* o = out.data();
  if (data.size() < kParallelBytes) {
    transpose_items<Forward>(in, o, k, n, 0, n);
    return out;
  }
  const std::size_t jobs = (n + kItemsPerJob - 1) / kItemsPerJob;
  run_chunk_jobs(jobs, [&](std::size_t b) {
    transpose_items<Forward>(in, o, k, n, b * kItemsPerJob, std::min(n, (b + 1) * kItemsPerJob));
  });
  return out;
}

}  // namespace

Bytes shuffle(ByteView data, std::size_t item_size) { return transpose<true>(data, item_size); }

Bytes unshuffle(ByteView data, std::size_t item_size) { return transpose<false>(data, item_size); }

}  // namespace zelkor::comm::compression
