#include "core/scheduler/slot_array.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace zelkor::core::scheduler::slot_memory {

namespace {

std::size_t rounded(std::size_t bytes) { return (bytes + kLargePage - 1) / kLargePage * kLargePage; }

std::atomic<std::size_t> mapped{0};

// Mappings given back, kept for the next array of the same size: a fresh
// mapping costs the kernel a zeroed large page on every first touch, and
// tables grow and go in the same sizes again and again (powers of two).
// A kept mapping's pages are the kernel's to take back under pressure.
constexpr std::size_t kKeepAtMost = std::size_t{256} << 20;
struct Spare {
  void* p;
  std::size_t size;
};
std::mutex spares_mutex;
std::vector<Spare> spares;
std::size_t spare_bytes = 0;

void* take_spare(std::size_t size) {
  std::lock_guard lock(spares_mutex);
  for (std::size_t i = spares.size(); i-- > 0;) {
    if (spares[i].size != size) continue;
    void* p = spares[i].p;
    spares.erase(spares.begin() + static_cast<std::ptrdiff_t>(i));
    spare_bytes -= size;
    return p;
  }
  return nullptr;
}

bool keep_spare(void* p, std::size_t size) {
  std::lock_guard lock(spares_mutex);
  if (spare_bytes + size > kKeepAtMost) return false;
  spares.push_back(Spare{p, size});
  spare_bytes += size;
  return true;
}

void* map_aligned(std::size_t size) {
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
  return p;
}

}  // namespace

std::size_t mapped_bytes() noexcept { return mapped.load(std::memory_order_relaxed); }

// A large array gets a mapping of its own: heap memory the allocator reuses
// may already sit on small pages, and advice does not change those.
void* allocate(std::size_t bytes) {
  if (bytes < kLargeFrom) return ::operator new(bytes);
  const std::size_t size = rounded(bytes);
  void* p = take_spare(size);
  if (p == nullptr) p = map_aligned(size);
  mapped.fetch_add(size, std::memory_order_relaxed);
  return p;
}

void release(void* p, std::size_t bytes) noexcept {
  if (bytes < kLargeFrom) {
    ::operator delete(p);
    return;
  }
  const std::size_t size = rounded(bytes);
  mapped.fetch_sub(size, std::memory_order_relaxed);
  bool kept = false;
  try {
    kept = keep_spare(p, size);
  } catch (...) {
    // No room to note it: the mapping goes back now.
  }
  if (!kept) {
    ::munmap(p, size);
    return;
  }
#ifdef MADV_FREE
  ::madvise(p, size, MADV_FREE);
#endif
}

}  // namespace zelkor::core::scheduler::slot_memory
