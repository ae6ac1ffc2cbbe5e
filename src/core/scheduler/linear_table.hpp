#pragma once
// Open addressing with linear probing over slots that keep their key's hash,
// for the scheduler's large key-indexed tables. Growing never reads a key
// (the hash is in the slot), and a slot's place follows from the hash alone,
// so a loop over many keys can fetch the slots of the keys ahead.
//
// Slot must be default-constructible as empty and provide occupied(),
// hash() (what it stores of the key's hash), key() (a SharedText) and a static
// stored_hash() turning a key's hash into what a slot stores; the low bits,
// which place the slot, must be the key's.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/scheduler/slot_array.hpp"
#include "core/base/types.hpp"

namespace zelkor::core::scheduler {

template <class Slot>
class LinearTable {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  LinearTable() = default;
  LinearTable(const LinearTable&) = delete;
  LinearTable& operator=(const LinearTable&) = delete;
  LinearTable(LinearTable&& o) noexcept
      : slots_(std::move(o.slots_)),
        capacity_(std::exchange(o.capacity_, 0)),
        mask_(std::exchange(o.mask_, 0)),
        size_(std::exchange(o.size_, 0)) {}
  LinearTable& operator=(LinearTable&& o) noexcept {
    slots_ = std::move(o.slots_);
    capacity_ = std::exchange(o.capacity_, 0);
    mask_ = std::exchange(o.mask_, 0);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  const Slot& slot(std::size_t i) const { return slots_[i]; }
  Slot& slot(std::size_t i) { return slots_[i]; }

  // Starts fetching the slot where the key's probe begins.
  void prefetch(const SharedText& key) const noexcept {
    if (capacity_ != 0) __builtin_prefetch(&slots_[key.hash() & mask_]);
  }

  // The slot holding the key, or npos.
  std::size_t find(const SharedText& key) const {
    if (size_ == 0) return npos;
    const std::uint64_t h = Slot::stored_hash(key.hash());
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.occupied()) return npos;
      if (s.hash() == h && s.key() == key) return i;
    }
  }
  // The same for a text not (yet) held as a SharedText, with its hash.
  std::size_t find(std::string_view text, std::uint64_t hash) const {
    if (size_ == 0) return npos;
    const std::uint64_t h = Slot::stored_hash(hash);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.occupied()) return npos;
      if (s.hash() == h && s.key().view() == text) return i;
    }
  }

  // Places a slot whose key is not in the table; returns where.
  std::size_t insert_new(Slot slot) {
    make_room_for_one();
    const std::size_t i = free_slot(slot.hash() & mask_);
    slots_[i] = std::move(slot);
    ++size_;
    return i;
  }

  // The slot holding the key, or the one made for it by make() (with
  // whether it was made), in one probe.
  template <class Make>
  std::pair<std::size_t, bool> find_or_insert(const SharedText& key, Make&& make) {
    make_room_for_one();
    const std::uint64_t h = Slot::stored_hash(key.hash());
    std::size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.occupied()) break;
      if (s.hash() == h && s.key() == key) return {i, false};
    }
    slots_[i] = make(h);
    ++size_;
    return {i, true};
  }

  // Room for n keys without growing.
  void reserve(std::size_t n) {
    std::size_t want = 16;
    while (want * 3 < n * 4) want *= 2;
    if (want > capacity_) grow(want);
  }

  void erase_at(std::size_t hole) {
    // Backward shift: move later members of the run into the hole when
    // their probe started at or before it, so every probe still reaches
    // its key without passing an empty slot.
    for (std::size_t j = (hole + 1) & mask_;; j = (j + 1) & mask_) {
      Slot& s = slots_[j];
      if (!s.occupied()) break;
      const std::size_t home = s.hash() & mask_;
      if (((j - home) & mask_) >= ((j - hole) & mask_)) {
        slots_[hole] = std::move(s);
        hole = j;
      }
    }
    slots_[hole] = Slot{};
    --size_;
  }

  void clear() {
    slots_.reset();
    capacity_ = mask_ = size_ = 0;
  }

  // The first occupied slot at or after i (capacity() when none).
  std::size_t next_occupied(std::size_t i) const {
    while (i < capacity_ && !slots_[i].occupied()) ++i;
    return i;
  }

 private:
  // The first empty slot at or after i, wrapping around.
  std::size_t free_slot(std::size_t i) const {
    while (slots_[i].occupied()) i = (i + 1) & mask_;
    return i;
  }

  // Keeps the load at most 3/4 once one more slot is taken.
  void make_room_for_one() {
    if ((size_ + 1) * 4 > capacity_ * 3) grow(capacity_ == 0 ? 16 : capacity_ * 2);
  }

  void grow(std::size_t capacity) {
    SlotArray<Slot> old = std::exchange(slots_, SlotArray<Slot>(capacity));
    const std::size_t old_capacity = std::exchange(capacity_, capacity);
    mask_ = capacity - 1;
    for (std::size_t k = 0; k < old_capacity; ++k) {
      if (old[k].occupied()) slots_[free_slot(old[k].hash() & mask_)] = std::move(old[k]);
    }
  }

  SlotArray<Slot> slots_;
  std::size_t capacity_ = 0;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// A set of texts on a LinearTable: the large per-worker and per-client key
// sets. A slot keeps the hash with bit 63 set, so 0 marks an empty slot and
// the empty text is a key like any other.
class KeySet {
  struct Slot {
    std::uint64_t tag = 0;
    SharedText text;
    bool occupied() const noexcept { return tag != 0; }
    std::uint64_t hash() const noexcept { return tag; }
    const SharedText& key() const noexcept { return text; }
    static std::uint64_t stored_hash(std::uint64_t h) noexcept { return h | (std::uint64_t{1} << 63); }
  };

 public:
  class iterator {
   public:
    using value_type = SharedText;
    iterator(const LinearTable<Slot>* t, std::size_t i) : t_(t), i_(t->next_occupied(i)) {}
    const SharedText& operator*() const { return t_->slot(i_).text; }
    const SharedText* operator->() const { return &t_->slot(i_).text; }
    iterator& operator++() {
      i_ = t_->next_occupied(i_ + 1);
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const LinearTable<Slot>* t_;
    std::size_t i_;
  };

  KeySet() = default;
  KeySet(const KeySet& o) { *this = o; }
  KeySet& operator=(const KeySet& o) {
    if (this != &o) {
      table_.clear();
      table_.reserve(o.size());
      for (const SharedText& k : o) insert(k);
    }
    return *this;
  }
  KeySet(KeySet&&) noexcept = default;
  KeySet& operator=(KeySet&&) noexcept = default;

  // (where, whether added): a text already present is left as it is.
  std::pair<iterator, bool> insert(const SharedText& key) {
    auto [at, added] = table_.find_or_insert(key, [&](std::uint64_t tag) { return Slot{tag, key}; });
    return {iterator(&table_, at), added};
  }
  std::size_t erase(const SharedText& key) {
    const std::size_t at = table_.find(key);
    if (at == LinearTable<Slot>::npos) return 0;
    table_.erase_at(at);
    return 1;
  }
  bool contains(const SharedText& key) const { return table_.find(key) != LinearTable<Slot>::npos; }
  std::size_t size() const noexcept { return table_.size(); }
  bool empty() const noexcept { return table_.empty(); }
  void reserve(std::size_t n) { table_.reserve(n); }
  void prefetch(const SharedText& key) const noexcept { table_.prefetch(key); }
  iterator begin() const { return iterator(&table_, 0); }
  iterator end() const { return iterator(&table_, table_.capacity()); }

 private:
  LinearTable<Slot> table_;
};

}  // namespace zelkor::core::scheduler
