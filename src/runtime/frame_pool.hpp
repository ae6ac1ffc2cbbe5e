#pragma once
// Coroutine frames come from a per-thread pool of blocks by size class.
// Asio's own recycling keeps a few blocks of at most 1020 bytes and hands out
// the first that fits: a small frame takes a big block, the next big frame
// goes to malloc, and every frame over 1020 bytes always does. A loop runs
// the same few chains of frames over and over, so each size class keeps the
// blocks it gave back for the next frame of its size.
//
// The hook is an explicit specialization of Asio's frame allocation, which
// every translation unit that defines a coroutine must see before its first
// coroutine: runtime/async.hpp includes this header for that reason.

#include <cstddef>

#include <boost/asio/detail/thread_info_base.hpp>

namespace zelkor::runtime::frame_pool {

// A block of at least `size` bytes, aligned for any scalar type.
void* allocate(std::size_t size);
// Gives back a block from allocate of the same `size`; any thread may.
void deallocate(void* block, std::size_t size) noexcept;

// The blocks this thread keeps for later frames, and their bytes.
struct Kept {
  std::size_t blocks = 0;
  std::size_t bytes = 0;
};
Kept kept_on_this_thread() noexcept;

}  // namespace zelkor::runtime::frame_pool

namespace boost::asio::detail {

template <>
void* thread_info_base::allocate<thread_info_base::awaitable_frame_tag>(thread_info_base::awaitable_frame_tag,
                                                                        thread_info_base*, std::size_t size,
                                                                        std::size_t align);
template <>
void thread_info_base::deallocate<thread_info_base::awaitable_frame_tag>(thread_info_base::awaitable_frame_tag,
                                                                         thread_info_base*, void* pointer,
                                                                         std::size_t size);

}  // namespace boost::asio::detail
