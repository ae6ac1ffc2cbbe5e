#pragma once
// A set tuned for the scheduler's per-task sets, which almost always hold
// zero to a few members but occasionally tens of thousands (a wide task's
// dependents). One member lives inline; up to kInlineLimit members live in
// one heap block (count, room, members); beyond that the members move into
// a hash set. The whole set is two words, as a task record holds several.
//
// Members are shared texts (SmallSet) or pointers to records (the links
// between tasks). Iteration order is insertion order while small, hash order
// once large; the hash of a record is its key's, so the order never depends
// on where records happen to lie in memory. Removal while small swaps the
// last member into the freed place.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/shared_text.hpp"
#include "core/base/text_forms.hpp"
#include "core/base/types.hpp"

namespace zelkor::core::scheduler {

template <class T, class BigSet>
class SmallSetOf {
 public:
  static constexpr std::size_t kInlineLimit = 16;

  SmallSetOf() = default;
  SmallSetOf(const SmallSetOf& o) : one_(o.one_) {
    if (const Vec* v = o.vec()) {
      more_ = tagged(Vec::copy(*v), kVecTag);
    } else if (const BigSet* b = o.big()) {
      more_ = tagged(new BigSet(*b), kBigTag);
    } else {
      more_ = o.more_;
    }
  }
  SmallSetOf(SmallSetOf&& o) noexcept : one_(std::move(o.one_)), more_(std::exchange(o.more_, kNone)) {}
  SmallSetOf& operator=(const SmallSetOf& o) {
    if (this != &o) {
      SmallSetOf copy(o);
      swap(copy);
    }
    return *this;
  }
  SmallSetOf& operator=(SmallSetOf&& o) noexcept {
    if (this != &o) {
      clear();
      one_ = std::move(o.one_);
      more_ = std::exchange(o.more_, kNone);
    }
    return *this;
  }
  ~SmallSetOf() { free_storage(); }

  bool insert(const T& v) {
    if (more_ == kNone) {
      one_ = v;
      more_ = kOne;
      return true;
    }
    if (BigSet* b = big()) return b->insert(v).second;
    if (Vec* vec = this->vec()) {
      for (const auto& x : *vec)
        if (x == v) return false;
      if (vec->size() >= kInlineLimit) {
        auto* set = new BigSet(vec->begin(), vec->end());
        Vec::destroy(vec);
        more_ = tagged(set, kBigTag);
        return set->insert(v).second;
      }
      vec = Vec::with_room(vec);
      more_ = tagged(vec, kVecTag);
      vec->push_back(v);
      return true;
    }
    // One member: a second one moves both into a block.
    if (one_ == v) return false;
    Vec* grown = Vec::make(4);
    grown->push_back(std::move(one_));
    grown->push_back(v);
    one_ = T();
    more_ = tagged(grown, kVecTag);
    return true;
  }

  bool remove(const T& v) {
    if (more_ <= kOne) {
      if (more_ == kNone || !(one_ == v)) return false;
      one_ = T();
      more_ = kNone;
      return true;
    }
    if (BigSet* b = big()) return b->erase(v) > 0;
    if (Vec* vec = this->vec()) {
      for (std::size_t i = 0; i < vec->size(); ++i) {
        if ((*vec)[i] == v) {
          vec->swap_out(i);
          return true;
        }
      }
    }
    return false;
  }

  // A pointer set is also asked about read-only records.
  bool contains(std::add_pointer_t<const std::remove_pointer_t<T>> v) const
    requires std::is_pointer_v<T>
  {
    return contains(const_cast<T>(v));
  }
  bool contains(const T& v) const {
    if (more_ <= kOne) return more_ == kOne && one_ == v;
    if (const BigSet* b = big()) return b->contains(v);
    if (const Vec* vec = this->vec()) {
      for (const auto& x : *vec)
        if (x == v) return true;
    }
    return false;
  }

  std::size_t size() const noexcept {
    // Most sets hold no member or one: no storage to look at.
    if (more_ <= kOne) return more_;
    if (const BigSet* b = big()) return b->size();
    const Vec* vec = this->vec();
    return vec != nullptr ? vec->size() : 0;
  }
  bool empty() const noexcept { return size() == 0; }

  void clear() {
    free_storage();
    one_ = T();
  }

  // The first member in iteration order, in place; null when empty. Valid
  // until the set changes.
  const T* first_member() const {
    const T* out = nullptr;
    any_of([&](const T& x) {
      out = &x;
      return true;
    });
    return out;
  }
  // The first member in iteration order; an empty text (or null) when empty.
  T first() const {
    const T* m = first_member();
    return m != nullptr ? *m : T();
  }

  template <class F>
  void for_each(F&& f) const {
    if (more_ <= kOne) {
      if (more_ == kOne) f(one_);
    } else if (const BigSet* b = big()) {
      for (const auto& x : *b) f(x);
    } else if (const Vec* vec = this->vec()) {
      for (const auto& x : *vec) f(x);
    }
  }

  // Stops early when f returns true; returns whether it did.
  template <class F>
  bool any_of(F&& f) const {
    if (more_ <= kOne) return more_ == kOne && f(one_);
    if (const BigSet* b = big()) {
      for (const auto& x : *b)
        if (f(x)) return true;
    } else if (const Vec* vec = this->vec()) {
      for (const auto& x : *vec)
        if (f(x)) return true;
    }
    return false;
  }

  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(size());
    for_each([&](const T& x) { out.push_back(x); });
    return out;
  }

  // Members and clears the set.
  std::vector<T> take() {
    auto out = to_vector();
    clear();
    return out;
  }

  // {"a", "b"} in iteration order (a record by its key).
  std::string to_text() const {
    QuotedForm f('{');
    for_each([&](const T& x) {
      if constexpr (std::is_pointer_v<T>) {
        f.item(x->key.view());
      } else {
        f.item(x.view());
      }
    });
    return std::move(f).close('}');
  }

 private:
  // Up to kInlineLimit members in one allocation: the header, then the
  // members. Two allocations (a vector and its buffer) cost a reduction's
  // every waiting task one more trip to the allocator.
  class Vec {
   public:
    static Vec* make(std::uint32_t room) {
      void* p = ::operator new(sizeof(Vec) + room * sizeof(T));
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
    const T* begin() const noexcept { return items(); }
    const T* end() const noexcept { return items() + size_; }
    const T& operator[](std::size_t i) const noexcept { return items()[i]; }
    void push_back(const T& v) { new (items() + size_++) T(v); }
    void push_back(T&& v) noexcept { new (items() + size_++) T(std::move(v)); }
    // Removes member i; the last member takes its place.
    void swap_out(std::size_t i) noexcept {
      --size_;
      if (i != size_) items()[i] = std::move(items()[size_]);
      std::destroy_at(items() + size_);
    }

   private:
    explicit Vec(std::uint32_t room) noexcept : room_(room) {}
    T* items() noexcept { return reinterpret_cast<T*>(this + 1); }
    const T* items() const noexcept { return reinterpret_cast<const T*>(this + 1); }

    std::uint32_t size_ = 0;
    std::uint32_t room_;
  };
  static_assert(sizeof(Vec) % alignof(T) == 0);
  // more_: kNone (empty), kOne (one_ is the member), or a Vec or BigSet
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
  BigSet* big() const noexcept {
    return (more_ & kTagMask) == kBigTag ? reinterpret_cast<BigSet*>(more_ & ~kTagMask) : nullptr;
  }
  void free_storage() noexcept {
    if (more_ <= kOne) {
      more_ = kNone;
      return;
    }
    Vec::destroy(vec());
    delete big();
    more_ = kNone;
  }
  void swap(SmallSetOf& o) noexcept {
    std::swap(one_, o.one_);
    std::swap(more_, o.more_);
  }

  T one_{};
  std::uintptr_t more_ = kNone;
};

using SmallSet = SmallSetOf<SharedText, TextSet>;

}  // namespace zelkor::core::scheduler
