#pragma once
// Fresh memory for large buffers. A block just taken from the system has
// no pages yet; the first write to each page faults it in, and one thread
// faulting in a block of hundreds of megabytes page by page costs more than
// copying the bytes into it. populate() maps the pages on the compression
// pool, several threads at once, before the block is written.

#include <cstddef>
#include <type_traits>
#include <utility>

#include "comm/compression/bytes.hpp"
#include "runtime/blocking_pool.hpp"

namespace zelkor::comm::compression {

// Blocks smaller than this are left to fault in as they are written.
inline constexpr std::size_t kPopulateMin = std::size_t{4} << 20;

// Maps the whole pages of [data, data + len) for writing. Does nothing for
// small blocks or where the system cannot do it; the contents are unchanged.
void populate(void* data, std::size_t len) noexcept;

// populate() on the blocking pool, returning at once: for room that a
// read on the calling thread is about to fill. The block may be written,
// moved or released meanwhile: mapping pages changes no contents, and
// pages that are gone are skipped.
void populate_ahead(void* data, std::size_t len);

// Takes `block`, holding `size` bytes, and releases it: on the blocking
// pool when it is large, as handing hundreds of megabytes of pages back to
// the system takes tens of milliseconds that the caller need not wait for;
// at once otherwise.
template <class T>
void release_later(T&& block, std::size_t size) {
  static_assert(!std::is_lvalue_reference_v<T>, "the block is handed over");
  if (size < kPopulateMin) {
    T gone = std::move(block);
    return;
  }
  runtime::spawn_blocking([owned = std::forward<T>(block)]() mutable { T gone = std::move(owned); });
}

// A copy of `bytes` in a block populated first; no zero fill.
Bytes fresh_copy(ByteView bytes);

}  // namespace zelkor::comm::compression
