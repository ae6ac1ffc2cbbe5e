#pragma once
// A ring of at most `capacity` items that evicts the oldest when full.
// Storage grows with the items actually held (never reserved for the whole
// capacity up front), so a large or absurd capacity costs nothing until used.
// A capacity of 0 behaves as 1: the newest item is always kept.
// Not thread-safe; its owner serialises access.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zelkor::core {

template <class T>
class BoundedRing {
 public:
  explicit BoundedRing(std::uint64_t capacity) noexcept : capacity_(capacity) {}

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }

  // Adds an item, replacing (and destroying) the oldest once full.
  void push(const T& item) { push(T(item)); }
  void push(T&& item) {
    if (items_.size() < limit()) {
      if (items_.size() == items_.capacity()) grow();
      items_.push_back(std::move(item));
      next_ = items_.size() == limit() ? 0 : items_.size();
    } else {
      items_[next_] = std::move(item);
      next_ = next_ + 1 == items_.size() ? 0 : next_ + 1;
    }
  }

  // The i-th newest item (0 = newest); i < size().
  const T& newest(std::size_t i) const noexcept {
    std::size_t n = items_.size();
    std::size_t oldest = full() ? next_ : 0;
    return items_[(oldest + n - 1 - i) % n];
  }

  // Calls fn on items from the newest to the oldest until fn returns false.
  template <class Fn>
  void visit_newest_first(Fn&& fn) const {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (!fn(newest(i))) return;
    }
  }

  // Moves every item out, oldest first, leaving the ring empty. The storage
  // stays allocated for reuse.
  std::vector<T> take_all() {
    std::vector<T> out;
    out.reserve(items_.size());
    std::size_t start = full() ? next_ : 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      out.push_back(std::move(items_[(start + i) % items_.size()]));
    }
    items_.clear();
    next_ = 0;
    return out;
  }

 private:
  std::size_t limit() const noexcept {
    std::uint64_t cap = std::max<std::uint64_t>(capacity_, 1);
    return cap > items_.max_size() ? items_.max_size() : static_cast<std::size_t>(cap);
  }
  bool full() const noexcept { return !items_.empty() && items_.size() == limit(); }
  // Doubles the storage, but never past the capacity.
  void grow() {
    std::size_t want = std::max<std::size_t>(8, items_.capacity() * 2);
    items_.reserve(std::min(want, limit()));
  }

  std::uint64_t capacity_;
  std::vector<T> items_;
  std::size_t next_ = 0;  // slot the next push overwrites once full
};

}  // namespace zelkor::core
