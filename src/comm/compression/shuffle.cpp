#include "comm/compression/shuffle.hpp"

namespace zelkor::comm::compression {
namespace {

// Fixed item sizes let the compiler keep the planes in registers.
template <std::size_t K>
void shuffle_fixed(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < K; ++j) out[j * n + i] = in[i * K + j];
  }
}

template <std::size_t K>
void unshuffle_fixed(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < K; ++j) out[i * K + j] = in[j * n + i];
  }
}

template <bool Forward>
Bytes transpose(ByteView data, std::size_t k) {
  Bytes out(data.begin(), data.end());
  if (k < 2 || data.size() < k) return out;
  const std::size_t n = data.size() / k;
  const std::uint8_t* in = data.data();
  std::uint8_t* o = out.data();
  if (k == 4) {
    Forward ? shuffle_fixed<4>(in, o, n) : unshuffle_fixed<4>(in, o, n);
  } else if (k == 8) {
    Forward ? shuffle_fixed<8>(in, o, n) : unshuffle_fixed<8>(in, o, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < k; ++j) {
        if constexpr (Forward) {
          o[j * n + i] = in[i * k + j];
        } else {
          o[i * k + j] = in[j * n + i];
        }
      }
    }
  }
  return out;
}

}  // namespace

Bytes shuffle(ByteView data, std::size_t item_size) { return transpose<true>(data, item_size); }

Bytes unshuffle(ByteView data, std::size_t item_size) { return transpose<false>(data, item_size); }

}  // namespace zelkor::comm::compression
