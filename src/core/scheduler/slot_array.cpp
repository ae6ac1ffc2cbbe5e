#include "core/scheduler/slot_array.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>

namespace zelkor::core::scheduler::slot_memory {

namespace {
std::size_t rounded(std::size_t bytes) { return (bytes + kLargePage - 1) / kLargePage * kLargePage; }
std::atomic<std::size_t> mapped{0};
}  // namespace

std::size_t mapped_bytes() noexcept { return mapped.load(std::memory_order_relaxed); }

// A large array gets a mapping of its own: heap memory the allocator reuses
// may already sit on small pages, and advice does not change those.
void* allocate(std::size_t bytes) {
  if (bytes < kLargeFrom) return ::operator new(bytes);
  const std::size_t size = rounded(bytes);
  // Map a large page more than needed, then cut the ends off so the array
  // starts on a large-page boundary.
  const std::size_t span = size + kLargePage;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kLargePage - 1) & ~(std::uintptr_t{kLargePage} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + span;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  ::madvise(p, size, MADV_HUGEPAGE);
#endif
  mapped.fetch_add(size, std::memory_order_relaxed);
  return p;
}

void release(void* p, std::size_t bytes) noexcept {
  if (bytes < kLargeFrom) {
    ::operator delete(p);
    return;
  }
  ::munmap(p, rounded(bytes));
  mapped.fetch_sub(rounded(bytes), std::memory_order_relaxed);
}

}  // namespace zelkor::core::scheduler::slot_memory
