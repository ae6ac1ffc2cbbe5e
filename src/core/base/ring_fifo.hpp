#pragma once
// A first-in first-out list over one block of slots that it reuses: items
// pushed and taken in step allocate nothing once the block holds the
// largest backlog, where a deque takes a new node every few items. A block
// grown past kKeptSlots by a burst is let go of once the list is empty.
// Not thread-safe: the queues that hold one guard it with their lock.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace zelkor::core {

template <class T>
class RingFifo {
 public:
  static constexpr std::size_t kKeptSlots = 64;

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  T& front() noexcept { return *slots_[head_]; }

  void push_back(T&& item) {
    if (size_ == slots_.size()) grow();
    std::size_t at = head_ + size_;
    if (at >= slots_.size()) at -= slots_.size();
    slots_[at].emplace(std::move(item));
    ++size_;
  }

  void pop_front() noexcept {
    slots_[head_].reset();
    if (++head_ == slots_.size()) head_ = 0;
    if (--size_ == 0) {
      head_ = 0;
      if (slots_.size() > kKeptSlots) slots_ = std::vector<std::optional<T>>();
    }
  }

  void swap(RingFifo& o) noexcept {
    slots_.swap(o.slots_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
  }

 private:
  // Twice the room, the items moved to its start in order.
  void grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? 4 : 2 * slots_.size());
    for (std::size_t i = 0; i < size_; ++i) {
      std::size_t at = head_ + i;
      if (at >= slots_.size()) at -= slots_.size();
      bigger[i].emplace(std::move(*slots_[at]));
    }
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace zelkor::core
