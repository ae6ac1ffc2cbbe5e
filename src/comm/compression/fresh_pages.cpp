/*
 * Maps the pages of large buffers before their first write, splitting the range over the
 * compression pool. The background variant and the copy helper both go through the same mapping
 * step. That step is only a speed-up: when it fails, pages fault in on write as usual. One
 * process-wide flag stops further attempts.
 */
#include "comm/compression/fresh_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "comm/compression/pool.hpp"
#include "runtime/blocking_pool.hpp"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace zelkor::comm::compression {

namespace {

// Cleared once the system turns the request down (kernels before 5.14).
std::atomic<bool> supported{true};

// Each job maps at least this much, so the jobs outweigh their scheduling.
constexpr std::size_t kPiece = std::size_t{8} << 20;

}  // namespace

void populate(void* data, std::size_t len) noexcept {
  if (len < kPopulateMin || !supported.load(std::memory_order_relaxed)) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The start rounds up and the end down, leaving partial edge pages alone: with 4096-byte pages,
  // bytes 100 to 9000 become 4096 to 8192.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + len) & ~(page - 1);
  if (end <= begin) return;
  const std::size_t span = end - begin;
  const std::size_t pieces = std::clamp<std::size_t>(span / kPiece, 1, compression_pool().concurrency());
  // madvise needs page-aligned starts, so pieces are whole pages.
  const std::size_t piece = ((span / pieces) + page - 1) & ~(page - 1);
  try {
    run_chunk_jobs(pieces, [&](std::size_t i) {
      const std::size_t at = i * piece;
      if (at >= span) return;
      const std::size_t n = std::min(piece, span - at);
      // Failures other than EINVAL leave the flag set, so later calls still try.
      if (::madvise(reinterpret_cast<void*>(begin + at), n, MADV_POPULATE_WRITE) != 0 &&
          errno == EINVAL) {
        supported.store(false, std::memory_order_relaxed);
      }
    });
  } catch (...) {
    // The pages fault in as they are written instead.
  }
}

void populate_ahead(void* data, std::size_t len) {
  if (len < kPopulateMin || !supported.load(std::memory_order_relaxed)) return;
  runtime::spawn_blocking([data, len] { populate(data, len); });
}

Bytes fresh_copy(ByteView bytes) {
  Bytes out;
  out.reserve(bytes.size());
  // The vector is still empty here; the insert then fills the reserved block without reallocating.
  populate(out.data(), bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

}  // namespace zelkor::comm::compression
