#include "runtime/frame_pool.hpp"

#include <cstdint>
#include <new>

namespace zelkor::runtime::frame_pool {

namespace {

// Classes of 64 bytes up to 4 KiB; a larger frame is rare and goes to the
// heap. A thread keeps at most kKeptPerClass blocks of a class and kKeptBytes
// in all: enough for the chains a loop repeats, and a burst of thousands of
// suspended frames gives its blocks back to the heap.
constexpr std::size_t kGrain = 64;
constexpr std::size_t kClasses = 64;
constexpr std::size_t kKeptPerClass = 32;
constexpr std::size_t kKeptBytes = std::size_t{256} << 10;

struct FreeBlock {
  FreeBlock* next;
};

constexpr std::size_t class_of(std::size_t size) noexcept { return size == 0 ? 0 : (size - 1) / kGrain; }
constexpr std::size_t class_bytes(std::size_t c) noexcept { return (c + 1) * kGrain; }

struct Pool {
  FreeBlock* heads[kClasses] = {};
  std::uint32_t counts[kClasses] = {};
  std::size_t bytes = 0;
  std::size_t blocks = 0;

  ~Pool();
};

// Set once this thread's pool is gone: frames freed later in the thread's
// exit go straight back to the heap. Constant-initialised, never destroyed.
thread_local constinit bool t_pool_gone = false;
thread_local Pool t_pool;

Pool::~Pool() {
  t_pool_gone = true;
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (FreeBlock* b = heads[c]) {
      heads[c] = b->next;
      ::operator delete(static_cast<void*>(b), class_bytes(c));
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer every frame is its own heap block, so that a
// use after the frame's end is caught.
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

}  // namespace

void* allocate(std::size_t size) {
  const std::size_t c = class_of(size);
  if (!kPooled || c >= kClasses) return ::operator new(size);
  if (!t_pool_gone) {
    Pool& pool = t_pool;
    if (FreeBlock* b = pool.heads[c]) {
      pool.heads[c] = b->next;
      --pool.counts[c];
      --pool.blocks;
      pool.bytes -= class_bytes(c);
      return b;
    }
  }
  return ::operator new(class_bytes(c));
}

void deallocate(void* block, std::size_t size) noexcept {
  const std::size_t c = class_of(size);
  if (!kPooled || c >= kClasses) {
    ::operator delete(block, size);
    return;
  }
  if (!t_pool_gone) {
    Pool& pool = t_pool;
    if (pool.counts[c] < kKeptPerClass && pool.bytes + class_bytes(c) <= kKeptBytes) {
      auto* b = static_cast<FreeBlock*>(block);
      b->next = pool.heads[c];
      pool.heads[c] = b;
      ++pool.counts[c];
      ++pool.blocks;
      pool.bytes += class_bytes(c);
      return;
    }
  }
  ::operator delete(block, class_bytes(c));
}

Kept kept_on_this_thread() noexcept {
  if (t_pool_gone) return {};
  return {t_pool.blocks, t_pool.bytes};
}

}  // namespace zelkor::runtime::frame_pool

namespace boost::asio::detail {

template <>
void* thread_info_base::allocate<thread_info_base::awaitable_frame_tag>(thread_info_base::awaitable_frame_tag,
                                                                        thread_info_base*, std::size_t size,
                                                                        std::size_t) {
  return zelkor::runtime::frame_pool::allocate(size);
}

template <>
void thread_info_base::deallocate<thread_info_base::awaitable_frame_tag>(thread_info_base::awaitable_frame_tag,
                                                                         thread_info_base*, void* pointer,
                                                                         std::size_t size) {
  zelkor::runtime::frame_pool::deallocate(pointer, size);
}

}  // namespace boost::asio::detail
