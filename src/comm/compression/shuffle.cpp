#include "comm/compression/shuffle.hpp"

#include <algorithm>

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

template <std::size_t K>
void unshuffle_fixed(const std::uint8_t* planes, std::uint8_t* items, std::size_t n, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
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
  Bytes out(data.size());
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
