#pragma once
// The scheduler's index from key to task record. Open addressing with
// linear probing; a slot holds the key's hash and the record, and the key
// itself is the record's. A lookup touches one slot line and then the
// record, which the caller reads next anyway. Because a slot's place
// follows from the hash alone, a loop over many keys can fetch the slots
// of the keys ahead (prefetch) so their cache misses overlap.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/types.hpp"

namespace zelkor::core::scheduler {

template <class Record>
class KeyedRecordTable {
  struct Slot {
    std::uint64_t hash;
    Record* record;  // null: empty
  };

 public:
  // What iteration yields: the record's key and the record.
  struct Entry {
    const TaskKey& first;
    Record* second;
  };

  class iterator {
   public:
    iterator() = default;
    iterator(const Slot* s, const Slot* end) : s_(s), end_(end) { skip_empty(); }
    Entry operator*() const { return Entry{s_->record->key, s_->record}; }
    struct Arrow {
      Entry e;
      const Entry* operator->() const { return &e; }
    };
    Arrow operator->() const { return Arrow{**this}; }
    iterator& operator++() {
      ++s_;
      skip_empty();
      return *this;
    }
    bool operator==(const iterator& o) const { return s_ == o.s_; }

   private:
    friend class KeyedRecordTable;
    void skip_empty() {
      while (s_ != end_ && s_->record == nullptr) ++s_;
    }
    const Slot* s_ = nullptr;
    const Slot* end_ = nullptr;
  };
  using const_iterator = iterator;

  KeyedRecordTable() = default;
  KeyedRecordTable(const KeyedRecordTable&) = delete;
  KeyedRecordTable& operator=(const KeyedRecordTable&) = delete;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  iterator begin() const { return iterator(slots_.get(), slots_.get() + capacity_); }
  iterator end() const { return iterator(slots_.get() + capacity_, slots_.get() + capacity_); }

  // Starts fetching the slot where the key's probe begins.
  void prefetch(const SharedText& key) const noexcept {
    if (capacity_ != 0) __builtin_prefetch(&slots_[key.hash() & mask_]);
  }

  iterator find(const SharedText& key) const {
    if (size_ == 0) return end();
    const std::uint64_t h = key.hash();
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.record == nullptr) return end();
      if (s.hash == h && s.record->key == key) return at(i);
    }
  }
  Record* get(const SharedText& key) const {
    auto it = find(key);
    return it == end() ? nullptr : it.s_->record;
  }
  bool contains(const SharedText& key) const { return find(key) != end(); }

  // Adds a record whose key is not in the table.
  void insert_new(Record* record) {
    if ((size_ + 1) * 4 > capacity_ * 3) grow(capacity_ == 0 ? 16 : capacity_ * 2);
    const std::uint64_t h = record->key.hash();
    std::size_t i = h & mask_;
    while (slots_[i].record != nullptr) i = (i + 1) & mask_;
    slots_[i] = Slot{h, record};
    ++size_;
  }

  // Room for n records without growing.
  void reserve(std::size_t n) {
    std::size_t want = 16;
    while (want * 3 < n * 4) want *= 2;
    if (want > capacity_) grow(want);
  }

  void erase(iterator it) {
    std::size_t hole = static_cast<std::size_t>(it.s_ - slots_.get());
    // Backward shift: move later members of the run into the hole when
    // their probe started at or before it, so every probe still reaches
    // its record without passing an empty slot.
    for (std::size_t j = (hole + 1) & mask_;; j = (j + 1) & mask_) {
      Slot& s = slots_[j];
      if (s.record == nullptr) break;
      const std::size_t home = s.hash & mask_;
      const bool reachable_from_hole = ((j - home) & mask_) >= ((j - hole) & mask_);
      if (reachable_from_hole) {
        slots_[hole] = s;
        hole = j;
      }
    }
    slots_[hole] = Slot{0, nullptr};
    --size_;
  }
  void erase(const SharedText& key) {
    auto it = find(key);
    if (it != end()) erase(it);
  }

 private:
  iterator at(std::size_t i) const { return iterator(slots_.get() + i, slots_.get() + capacity_); }

  void grow(std::size_t capacity) {
    std::unique_ptr<Slot[]> old = std::exchange(slots_, std::make_unique<Slot[]>(capacity));
    const std::size_t old_capacity = std::exchange(capacity_, capacity);
    mask_ = capacity - 1;
    for (std::size_t k = 0; k < old_capacity; ++k) {
      if (old[k].record == nullptr) continue;
      std::size_t i = old[k].hash & mask_;
      while (slots_[i].record != nullptr) i = (i + 1) & mask_;
      slots_[i] = old[k];
    }
  }

  std::unique_ptr<Slot[]> slots_;
  std::size_t capacity_ = 0;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace zelkor::core::scheduler
