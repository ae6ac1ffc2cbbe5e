#pragma once
// A set of shared texts tuned for the scheduler's per-task link sets, which
// almost always hold zero to a few members but occasionally tens of
// thousands (a wide task's dependents). Up to kInlineLimit members live in a
// small vector with one slot inline (no allocation for the usual single
// member); beyond that the members move into a hash set.
//
// Iteration order is insertion order while small, hash order once large.
// Removal while small swaps the last member into the freed place.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/shared_text.hpp"
#include "core/types.hpp"

namespace zelkor::core::scheduler {

class SmallSet {
 public:
  static constexpr std::size_t kInlineLimit = 16;

  SmallSet() = default;
  SmallSet(const SmallSet& o) : vec_(o.vec_), big_(o.big_ ? std::make_unique<TextSet>(*o.big_) : nullptr) {}
  SmallSet(SmallSet&&) noexcept = default;
  SmallSet& operator=(const SmallSet& o) {
    if (this != &o) {
      vec_ = o.vec_;
      big_ = o.big_ ? std::make_unique<TextSet>(*o.big_) : nullptr;
    }
    return *this;
  }
  SmallSet& operator=(SmallSet&&) noexcept = default;

  bool insert(const SharedText& v) {
    if (big_) return big_->insert(v).second;
    for (const auto& x : vec_)
      if (x == v) return false;
    if (vec_.size() >= kInlineLimit) {
      big_ = std::make_unique<TextSet>(vec_.begin(), vec_.end());
      vec_.clear();
      vec_.shrink_to_fit();
      return big_->insert(v).second;
    }
    vec_.push_back(v);
    return true;
  }

  bool remove(const SharedText& v) {
    if (big_) return big_->erase(v) > 0;
    for (std::size_t i = 0; i < vec_.size(); ++i) {
      if (vec_[i] == v) {
        if (i + 1 != vec_.size()) vec_[i] = std::move(vec_.back());
        vec_.pop_back();
        return true;
      }
    }
    return false;
  }

  bool contains(const SharedText& v) const {
    if (big_) return big_->contains(v);
    for (const auto& x : vec_)
      if (x == v) return true;
    return false;
  }

  std::size_t size() const noexcept { return big_ ? big_->size() : vec_.size(); }
  bool empty() const noexcept { return size() == 0; }

  void clear() {
    vec_.clear();
    big_.reset();
  }

  // The first member in iteration order; the empty text when empty.
  SharedText first() const {
    if (big_) return big_->empty() ? SharedText() : *big_->begin();
    return vec_.empty() ? SharedText() : vec_.front();
  }

  template <class F>
  void for_each(F&& f) const {
    if (big_) {
      for (const auto& x : *big_) f(x);
    } else {
      for (const auto& x : vec_) f(x);
    }
  }

  // Stops early when f returns true; returns whether it did.
  template <class F>
  bool any_of(F&& f) const {
    if (big_) {
      for (const auto& x : *big_)
        if (f(x)) return true;
    } else {
      for (const auto& x : vec_)
        if (f(x)) return true;
    }
    return false;
  }

  std::vector<SharedText> to_vector() const {
    std::vector<SharedText> out;
    out.reserve(size());
    for_each([&](const SharedText& x) { out.push_back(x); });
    return out;
  }

  // Members and clears the set.
  std::vector<SharedText> take() {
    auto out = to_vector();
    clear();
    return out;
  }

  // {"a", "b"} in iteration order.
  std::string to_text() const {
    std::string out = "{";
    bool first_item = true;
    for_each([&](const SharedText& x) {
      if (!first_item) out += ", ";
      first_item = false;
      out += quote_text(x.view());
    });
    return out + "}";
  }

 private:
  boost::container::small_vector<SharedText, 1> vec_;
  std::unique_ptr<TextSet> big_;
};

}  // namespace zelkor::core::scheduler
