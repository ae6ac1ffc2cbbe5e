// Coroutine frames from the per-thread pool: a loop that repeats its chains
// of coroutines takes no new memory once each frame size has been seen, big
// frames included, and what a thread keeps stays bounded.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/event_loop.hpp"
#include "runtime/frame_pool.hpp"

// Heap blocks taken while armed, counted where every allocation ends up
// (Asio takes its own blocks with aligned_alloc, not operator new). The
// sanitizers bring their own allocator: nothing is counted under them.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_blocks{0};
}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
namespace {
void counted() {
  if (g_counting.load(std::memory_order_relaxed)) g_blocks.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* malloc(std::size_t n) {
  counted();
  return __libc_malloc(n);
}
void* calloc(std::size_t k, std::size_t n) {
  counted();
  return __libc_calloc(k, n);
}
void* realloc(void* p, std::size_t n) {
  counted();
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  counted();
  return __libc_memalign(align, n);
}
}
#endif

// Its own executable: the replaced allocation functions stay out of the
// other tests.
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using zelkor::runtime::Async;
namespace asio = boost::asio;
namespace pool = zelkor::runtime::frame_pool;

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WITHOUT_POOL() GTEST_SKIP() << "frames are plain heap blocks under the address sanitizer"
#else
#define SKIP_WITHOUT_POOL() (void)0
#endif

// Frames of several sizes, two of them past the 1020 bytes Asio's own
// recycling keeps, each holding its buffer across a suspension.
template <std::size_t N>
Async<std::size_t> holds(std::size_t seed) {
  std::array<unsigned char, N> buffer{};
  buffer[seed % N] = static_cast<unsigned char>(seed);
  co_await asio::post(asio::use_awaitable);
  co_return buffer[seed % N];
}

Async<std::size_t> chain(std::size_t i) {
  std::size_t sum = co_await holds<64>(i);
  sum += co_await holds<3000>(i);
  sum += co_await holds<400>(i);
  sum += co_await holds<1500>(i);
  co_return sum;
}

TEST(FramePool, RepeatedChainsTakeNoNewMemoryOnceWarm) {
  SKIP_WITHOUT_POOL();
  zelkor::runtime::EventLoop loop;
  const std::size_t blocks = loop.block_on([]() -> Async<std::size_t> {
    for (std::size_t i = 0; i < 8; ++i) co_await chain(i);
    g_blocks.store(0);
    g_counting.store(true);
    for (std::size_t i = 0; i < 500; ++i) co_await chain(i);
    g_counting.store(false);
    co_return g_blocks.load();
  }());
  EXPECT_EQ(blocks, 0u);
}

TEST(FramePool, BlocksComeBackBySizeClassAndWhatIsKeptIsBounded) {
  SKIP_WITHOUT_POOL();
  // A freed block serves the next frame of its class, never a larger one.
  void* small = pool::allocate(100);
  pool::deallocate(small, 100);
  void* larger = pool::allocate(500);
  EXPECT_NE(larger, small);
  void* again = pool::allocate(120);
  EXPECT_EQ(again, small);
  pool::deallocate(again, 120);
  pool::deallocate(larger, 500);

  // A burst of suspended frames gives most of its blocks back to the heap.
  const pool::Kept before = pool::kept_on_this_thread();
  std::vector<void*> burst;
  for (int i = 0; i < 2000; ++i) burst.push_back(pool::allocate(200 + (i % 40) * 100));
  for (std::size_t i = 0; i < burst.size(); ++i) pool::deallocate(burst[i], 200 + (i % 40) * 100);
  const pool::Kept after = pool::kept_on_this_thread();
  EXPECT_GT(after.blocks, before.blocks);
  EXPECT_LE(after.bytes, std::size_t{256} << 10);

  // Frames past the largest class go straight to the heap.
  void* huge = pool::allocate(20000);
  pool::deallocate(huge, 20000);
  EXPECT_EQ(pool::kept_on_this_thread().bytes, after.bytes);
}

}  // namespace
