#pragma once
// The scheduler's index from key to task record: a LinearTable whose slot
// holds the key's hash and the record, the key itself being the record's.
// A lookup touches one slot line and then the record, which the caller
// reads next anyway.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/scheduler/linear_table.hpp"

namespace zelkor::core::scheduler {

template <class Record>
class KeyedRecordTable {
  struct Slot {
    std::uint64_t h = 0;
    Record* record = nullptr;
    bool occupied() const noexcept { return record != nullptr; }
    std::uint64_t hash() const noexcept { return h; }
    const SharedText& key() const noexcept { return record->key; }
    static std::uint64_t stored_hash(std::uint64_t hash) noexcept { return hash; }
  };
  using Table = LinearTable<Slot>;

 public:
  // What iteration yields: the record's key and the record.
  struct Entry {
    const TaskKey& first;
    Record* second;
  };

  class iterator {
   public:
    iterator() = default;
    iterator(const Table* t, std::size_t i) : t_(t), i_(t->next_occupied(i)) {}
    Entry operator*() const { return Entry{t_->slot(i_).record->key, t_->slot(i_).record}; }
    struct Arrow {
      Entry e;
      const Entry* operator->() const { return &e; }
    };
    Arrow operator->() const { return Arrow{**this}; }
    iterator& operator++() {
      i_ = t_->next_occupied(i_ + 1);
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    friend class KeyedRecordTable;
    const Table* t_ = nullptr;
    std::size_t i_ = 0;
  };

  std::size_t size() const noexcept { return table_.size(); }
  bool empty() const noexcept { return table_.empty(); }
  iterator begin() const { return iterator(&table_, 0); }
  iterator end() const { return iterator(&table_, table_.capacity()); }
  void prefetch(const SharedText& key) const noexcept { table_.prefetch(key); }

  iterator find(const SharedText& key) const {
    const std::size_t at = table_.find(key);
    return at == Table::npos ? end() : iterator(&table_, at);
  }
  Record* get(const SharedText& key) const {
    const std::size_t at = table_.find(key);
    return at == Table::npos ? nullptr : table_.slot(at).record;
  }
  bool contains(const SharedText& key) const { return table_.find(key) != Table::npos; }
  // The record of a key given as text with its hash (SharedText's), or null.
  Record* get(std::string_view text, std::uint64_t hash) const {
    const std::size_t at = table_.find(text, hash);
    return at == Table::npos ? nullptr : table_.slot(at).record;
  }

  // Adds a record whose key is not in the table.
  void insert_new(Record* record) { table_.insert_new(Slot{record->key.hash(), record}); }
  // Room for n records without growing.
  void reserve(std::size_t n) { table_.reserve(n); }

  void erase(iterator it) { table_.erase_at(it.i_); }
  void erase(const SharedText& key) {
    const std::size_t at = table_.find(key);
    if (at != Table::npos) table_.erase_at(at);
  }

 private:
  Table table_;
};

}  // namespace zelkor::core::scheduler
