#include "core/wire/values.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/observe/log.hpp"

namespace zelkor::core {

namespace {

// The shared count of an adopted reference comes from a list of blocks
// every thread shares: a task's result is adopted on an executor thread and
// let go of on the worker's loop, so a cache per thread would only ever fill
// on one side. At most kKeptBlocks are kept; under the address sanitizer
// each count is a heap block of its own, so that a use after the last
// release is caught.
class CountBlocks {
 public:
  static constexpr std::size_t kBlockBytes = 64;
  static constexpr std::size_t kKeptBlocks = 4096;

  void* take() {
#if !defined(__SANITIZE_ADDRESS__)
    {
      std::lock_guard lock(mu_);
      if (head_ != nullptr) {
        Free* block = head_;
        head_ = block->next;
        --kept_;
        return block;
      }
    }
#endif
    return ::operator new(kBlockBytes);
  }

  void give_back(void* block) noexcept {
#if !defined(__SANITIZE_ADDRESS__)
    {
      std::lock_guard lock(mu_);
      if (kept_ < kKeptBlocks) {
        head_ = ::new (block) Free{head_};
        ++kept_;
        return;
      }
    }
#endif
    ::operator delete(block, kBlockBytes);
  }

 private:
  struct Free {
    Free* next;
  };
  std::mutex mu_;
  Free* head_ = nullptr;
  std::size_t kept_ = 0;
};

// Never destroyed: a reference may be let go of during the process's exit.
CountBlocks& count_blocks() {
  static CountBlocks* blocks = new CountBlocks;
  return *blocks;
}

template <class T>
struct CountAllocator {
  using value_type = T;
  CountAllocator() noexcept = default;
  template <class U>
  CountAllocator(const CountAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n == 1 && sizeof(T) <= CountBlocks::kBlockBytes && alignof(T) <= alignof(std::max_align_t)) {
      return static_cast<T*>(count_blocks().take());
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && sizeof(T) <= CountBlocks::kBlockBytes && alignof(T) <= alignof(std::max_align_t)) {
      count_blocks().give_back(p);
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const CountAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace

ForeignRef ForeignRef::adopt(void* object, void (*release)(void*) noexcept) {
  ForeignRef ref;
  if (object) ref.owner_ = std::shared_ptr<void>(object, release, CountAllocator<void>());
  return ref;
}

std::vector<std::span<const std::uint8_t>> SerializedValue::data_buffers() const {
  std::vector<std::span<const std::uint8_t>> out;
  if (!zero_copy_buffers.empty()) {
    out.reserve(zero_copy_buffers.size());
    for (const auto& b : zero_copy_buffers) out.push_back(b.span());
  } else {
    out.reserve(buffers.size());
    for (const auto& b : buffers) out.emplace_back(b);
  }
  return out;
}

bool SerializedValue::borrows_only_immutable() const noexcept {
  for (const auto& b : zero_copy_buffers) {
    if (!b.immutable) return false;
  }
  return true;
}

void SerializedValue::materialize_buffers() {
  if (zero_copy_buffers.empty() || !buffers.empty()) return;
  std::uint64_t total = 0;
  for (const auto& b : zero_copy_buffers) total += b.len;
  ZLOG_DEBUG("zelkor_core::messages", "materialize_buffers: {} buffers, {} bytes total", zero_copy_buffers.size(),
             total);
  buffers.reserve(zero_copy_buffers.size());
  for (const auto& b : zero_copy_buffers) buffers.emplace_back(b.data, b.data + b.len);
  // Dropping the borrowed buffers releases their owners through the
  // embedding layer's callback. Item sizes still describe the same buffers.
  zero_copy_buffers.clear();
}

std::string to_text(const ZeroCopyBuffer& b) { return fmt::format("ZeroCopyBuffer {{ len: {} }}", b.len); }

std::string to_text(const SerializedValue& v) {
  std::vector<std::string> zero_copy;
  zero_copy.reserve(v.zero_copy_buffers.size());
  for (const auto& b : v.zero_copy_buffers) zero_copy.push_back(to_text(b));
  return fmt::format("SerializedValue {{ header: {}, buffers: {}, zero_copy_buffers: [{}], buffer_itemsizes: {} }}",
                     v.header, v.buffers, fmt::join(zero_copy, ", "), v.buffer_itemsizes);
}

}  // namespace zelkor::core
