/*
 * Hashes byte strings with two 64-bit keys and derives a stable identifier for each thread from
 * that hash. siphash13 feeds the message through SipState in 8-byte words. thread_hash draws a
 * number from the shared counter once per thread, then serves the cached result.
 */
#include "core/base/thread_hash.hpp"

#include <atomic>
#include <bit>

namespace zelkor::core {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m) noexcept {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= std::uint64_t{p[i]} << (8 * i);
  return out;
}

std::atomic<std::uint64_t> g_next_thread_number{1};

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> message) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = message.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(message.data() + i, 8));
  // Absorbed even when no tail bytes remain, so the length always counts: an 8-byte message ends
  // with 8 << 56 alone.
  s.compress(std::uint64_t{message.size()} << 56 | load_le(message.data() + whole, message.size() - whole));
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t thread_hash() noexcept {
  thread_local const std::uint64_t hash = [] {
    // Relaxed order is enough: the atomic increment alone keeps the numbers distinct, and no other
    // data depends on it.
    const std::uint64_t number = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(number >> (8 * i));
    return siphash13(0, 0, bytes);
  }();
  return hash;
}

}  // namespace zelkor::core
