#pragma once
// Per-call arrays of large graphs ask for 2 MiB pages before their first
// write. Each 4 KiB page of fresh memory costs a fault, which for graphs of
// a million nodes took more time than the ordering itself; one fault then
// maps 2 MiB, and fewer pages also mean fewer translation misses while the
// walk moves over many arrays at once. Advice only: where the system has no
// large pages, nothing changes.

#include <cstddef>
#include <vector>

namespace zelkor::core::order {

void prefer_large_pages(const void* data, std::size_t bytes) noexcept;

// v.reserve(n), preferring large pages for new storage.
template <class T>
void reserve_large(std::vector<T>& v, std::size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
  prefer_large_pages(v.data(), n * sizeof(T));
}

}  // namespace zelkor::core::order
