#pragma once
// A set of shared texts tuned for the scheduler's per-task link sets, which
// almost always hold zero to a few members but occasionally tens of
// thousands (a wide task's dependents). One member lives inline; up to
// kInlineLimit members live in one heap block (count, room, members);
// beyond that the members move into a hash set. The whole set is two words,
// as a task record holds four.
//
// Iteration order is insertion order while small, hash order once large.
// Removal while small swaps the last member into the freed place.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/shared_text.hpp"
#include "core/types.hpp"

namespace zelkor::core::scheduler {

class SmallSet {
 public:
  static constexpr std::size_t kInlineLimit = 16;

  SmallSet() = default;
  SmallSet(const SmallSet& o) : one_(o.one_) {
    if (const Vec* v = o.vec()) {
      more_ = tagged(Vec::copy(*v), kVecTag);
    } else if (const TextSet* b = o.big()) {
      more_ = tagged(new TextSet(*b), kBigTag);
    } else {
      more_ = o.more_;
    }
  }
  SmallSet(SmallSet&& o) noexcept : one_(std::move(o.one_)), more_(std::exchange(o.more_, kNone)) {}
  SmallSet& operator=(const SmallSet& o) {
    if (this != &o) {
      SmallSet copy(o);
      swap(copy);
    }
    return *this;
  }
  SmallSet& operator=(SmallSet&& o) noexcept {
    if (this != &o) {
      clear();
      one_ = std::move(o.one_);
      more_ = std::exchange(o.more_, kNone);
    }
    return *this;
  }
  ~SmallSet() { free_storage(); }

  bool insert(const SharedText& v) {
    if (TextSet* b = big()) return b->insert(v).second;
    if (Vec* vec = this->vec()) {
      for (const auto& x : *vec)
        if (x == v) return false;
      if (vec->size() >= kInlineLimit) {
        auto* set = new TextSet(vec->begin(), vec->end());
        Vec::destroy(vec);
        more_ = tagged(set, kBigTag);
        return set->insert(v).second;
      }
      vec = Vec::with_room(vec);
      more_ = tagged(vec, kVecTag);
      vec->push_back(v);
      return true;
    }
    if (more_ == kOne) {
      if (one_ == v) return false;
      Vec* grown = Vec::make(4);
      grown->push_back(std::move(one_));
      grown->push_back(v);
      one_ = SharedText();
      more_ = tagged(grown, kVecTag);
      return true;
    }
    one_ = v;
    more_ = kOne;
    return true;
  }

  bool remove(const SharedText& v) {
    if (TextSet* b = big()) return b->erase(v) > 0;
    if (Vec* vec = this->vec()) {
      for (std::size_t i = 0; i < vec->size(); ++i) {
        if ((*vec)[i] == v) {
          vec->swap_out(i);
          return true;
        }
      }
      return false;
    }
    if (more_ == kOne && one_ == v) {
      one_ = SharedText();
      more_ = kNone;
      return true;
    }
    return false;
  }

  bool contains(const SharedText& v) const {
    if (const TextSet* b = big()) return b->contains(v);
    if (const Vec* vec = this->vec()) {
      for (const auto& x : *vec)
        if (x == v) return true;
      return false;
    }
    return more_ == kOne && one_ == v;
  }

  std::size_t size() const noexcept {
    if (const TextSet* b = big()) return b->size();
    if (const Vec* vec = this->vec()) return vec->size();
    return more_ == kOne ? 1 : 0;
  }
  bool empty() const noexcept { return size() == 0; }

  void clear() {
    free_storage();
    one_ = SharedText();
  }

  // The first member in iteration order, in place; null when empty. Valid
  // until the set changes.
  const SharedText* first_member() const {
    const SharedText* out = nullptr;
    any_of([&](const SharedText& x) {
      out = &x;
      return true;
    });
    return out;
  }
  // The first member in iteration order; the empty text when empty.
  SharedText first() const {
    const SharedText* m = first_member();
    return m != nullptr ? *m : SharedText();
  }

  template <class F>
  void for_each(F&& f) const {
    if (const TextSet* b = big()) {
      for (const auto& x : *b) f(x);
    } else if (const Vec* vec = this->vec()) {
      for (const auto& x : *vec) f(x);
    } else if (more_ == kOne) {
      f(one_);
    }
  }

  // Stops early when f returns true; returns whether it did.
  template <class F>
  bool any_of(F&& f) const {
    if (const TextSet* b = big()) {
      for (const auto& x : *b)
        if (f(x)) return true;
    } else if (const Vec* vec = this->vec()) {
      for (const auto& x : *vec)
        if (f(x)) return true;
    } else if (more_ == kOne) {
      return f(one_);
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
  // Up to kInlineLimit members in one allocation: the header, then the
  // members. Two allocations (a vector and its buffer) cost a reduction's
  // every waiting task one more trip to the allocator.
  class Vec {
   public:
    static Vec* make(std::uint32_t room) {
      void* p = ::operator new(sizeof(Vec) + room * sizeof(SharedText));
      return new (p) Vec(room);
    }
    static Vec* copy(const Vec& o) {
      Vec* v = make(o.room_);
      std::uninitialized_copy_n(o.items(), o.size_, v->items());
      v->size_ = o.size_;
      return v;
    }
    static void destroy(Vec* v) noexcept {
      if (v == nullptr) return;
      std::destroy_n(v->items(), v->size_);
      ::operator delete(v);
    }
    // `v` itself when it has room for one more, else a block twice as large
    // holding its members (and `v` freed).
    static Vec* with_room(Vec* v) {
      if (v->size_ < v->room_) return v;
      Vec* grown = make(v->room_ * 2);
      std::uninitialized_move_n(v->items(), v->size_, grown->items());
      grown->size_ = v->size_;
      destroy(v);
      return grown;
    }

    std::size_t size() const noexcept { return size_; }
    const SharedText* begin() const noexcept { return items(); }
    const SharedText* end() const noexcept { return items() + size_; }
    const SharedText& operator[](std::size_t i) const noexcept { return items()[i]; }
    void push_back(const SharedText& v) { new (items() + size_++) SharedText(v); }
    void push_back(SharedText&& v) noexcept { new (items() + size_++) SharedText(std::move(v)); }
    // Removes member i; the last member takes its place.
    void swap_out(std::size_t i) noexcept {
      --size_;
      if (i != size_) items()[i] = std::move(items()[size_]);
      std::destroy_at(items() + size_);
    }

   private:
    explicit Vec(std::uint32_t room) noexcept : room_(room) {}
    SharedText* items() noexcept { return reinterpret_cast<SharedText*>(this + 1); }
    const SharedText* items() const noexcept { return reinterpret_cast<const SharedText*>(this + 1); }

    std::uint32_t size_ = 0;
    std::uint32_t room_;
  };
  static_assert(sizeof(Vec) % alignof(SharedText) == 0);
  // more_: kNone (empty), kOne (one_ is the member), or a Vec or TextSet
  // pointer tagged in its low bits.
  static constexpr std::uintptr_t kNone = 0;
  static constexpr std::uintptr_t kOne = 1;
  static constexpr std::uintptr_t kVecTag = 2;
  static constexpr std::uintptr_t kBigTag = 4;
  static constexpr std::uintptr_t kTagMask = 7;

  static std::uintptr_t tagged(void* p, std::uintptr_t tag) noexcept { return reinterpret_cast<std::uintptr_t>(p) | tag; }
  Vec* vec() const noexcept {
    return (more_ & kTagMask) == kVecTag ? reinterpret_cast<Vec*>(more_ & ~kTagMask) : nullptr;
  }
  TextSet* big() const noexcept {
    return (more_ & kTagMask) == kBigTag ? reinterpret_cast<TextSet*>(more_ & ~kTagMask) : nullptr;
  }
  void free_storage() noexcept {
    Vec::destroy(vec());
    delete big();
    more_ = kNone;
  }
  void swap(SmallSet& o) noexcept {
    std::swap(one_, o.one_);
    std::swap(more_, o.more_);
  }

  SharedText one_;
  std::uintptr_t more_ = kNone;
};

}  // namespace zelkor::core::scheduler
