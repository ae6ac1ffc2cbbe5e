#pragma once
// The 64-bit hash identifying an executor thread in task results: SipHash-1-3
// with both keys 0 over the thread's process-unique number as 8 little-endian
// bytes. Equal for every task one thread runs, different between threads.

#include <cstddef>
#include <cstdint>
#include <span>

namespace zelkor::core {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> message) noexcept;

// The calling thread's hash (its number is taken at its first call).
std::uint64_t thread_hash() noexcept;

}  // namespace zelkor::core
