#pragma once
// A fixed-size array of default-built elements for the scheduler's large
// tables. Tables of millions of keys are probed at random, so on small pages
// nearly every probe also misses the address-translation cache; an array of
// several megabytes therefore asks the kernel for large pages. The request is
// a hint: where large pages are off, the memory is ordinary.

#include <cstddef>
#include <memory>
#include <utility>

namespace zelkor::core::scheduler {

namespace slot_memory {
inline constexpr std::size_t kLargePage = std::size_t{2} << 20;
// Bytes from which an array is placed on large-page boundaries and advised
// to use them; smaller ones come from the allocator as usual.
inline constexpr std::size_t kLargeFrom = 2 * kLargePage;
void* allocate(std::size_t bytes);
void release(void* p, std::size_t bytes) noexcept;
// Bytes held in large-page mappings now: the allocator's own counts miss
// them.
std::size_t mapped_bytes() noexcept;
}  // namespace slot_memory

template <class T>
class SlotArray {
 public:
  SlotArray() = default;
  explicit SlotArray(std::size_t n) : n_(n) {
    if (n == 0) return;
    p_ = static_cast<T*>(slot_memory::allocate(n * sizeof(T)));
    try {
      std::uninitialized_value_construct_n(p_, n);
    } catch (...) {
      slot_memory::release(p_, n * sizeof(T));
      throw;
    }
  }
  SlotArray(const SlotArray&) = delete;
  SlotArray& operator=(const SlotArray&) = delete;
  SlotArray(SlotArray&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  SlotArray& operator=(SlotArray&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~SlotArray() { reset(); }

  void reset() noexcept {
    if (p_ == nullptr) return;
    std::destroy_n(p_, n_);
    slot_memory::release(p_, n_ * sizeof(T));
    p_ = nullptr;
    n_ = 0;
  }
  T& operator[](std::size_t i) noexcept { return p_[i]; }
  const T& operator[](std::size_t i) const noexcept { return p_[i]; }
  std::size_t size() const noexcept { return n_; }

 private:
  T* p_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace zelkor::core::scheduler
