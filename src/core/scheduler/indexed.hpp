#pragma once
// Insertion-ordered containers addressable by position: insert appends,
// removal moves the last entry into the freed position.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/types.hpp"

namespace zelkor::core::scheduler {

class IndexedTextSet {
 public:
  bool insert(const SharedText& v) {
    if (contains(v)) return false;
    index_.emplace(v, items_.size());
    items_.push_back(v);
    return true;
  }
  bool remove(const SharedText& v) {
    auto it = index_.find(v);
    if (it == index_.end()) return false;
    std::size_t pos = it->second;
    index_.erase(it);
    if (pos + 1 != items_.size()) {
      items_[pos] = std::move(items_.back());
      index_[items_[pos]] = pos;
    }
    items_.pop_back();
    return true;
  }
  bool contains(const SharedText& v) const { return shared_member(v) || index_.contains(v); }
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  const SharedText& at(std::size_t i) const { return items_[i]; }
  const std::vector<SharedText>& items() const noexcept { return items_; }
  void clear() {
    items_.clear();
    index_.clear();
  }

 private:
  // Members are mostly asked for by a copy of themselves: in a small set,
  // finding the same bytes by address beats hashing.
  bool shared_member(const SharedText& v) const noexcept {
    if (items_.size() > kScanLimit) return false;
    for (const SharedText& x : items_)
      if (x.shares_bytes_with(v)) return true;
    return false;
  }
  static constexpr std::size_t kScanLimit = 16;
  std::vector<SharedText> items_;
  TextMap<std::size_t> index_;
};

// Owned records keyed by text, in insertion order; records never move in
// memory, so references stay valid while others are added or removed.
template <class V>
class IndexedTextMap {
 public:
  V* find(const SharedText& k) { return const_cast<V*>(std::as_const(*this).find(k)); }
  const V* find(const SharedText& k) const {
    // Lookups mostly pass a copy of a key held here: in a small map, finding
    // the same bytes by address beats hashing. Only that scan is inline.
    if (keys_.size() <= kScanLimit) {
      for (std::size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i].shares_bytes_with(k)) return items_[i].get();
    }
    return find_hashed(k);
  }
  std::optional<std::size_t> position(const SharedText& k) const {
    auto it = index_.find(k);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  bool contains(const SharedText& k) const { return index_.contains(k); }
  // Inserts or replaces (a replaced record keeps its position).
  V& put(const SharedText& k, std::unique_ptr<V> v) {
    auto it = index_.find(k);
    if (it != index_.end()) {
      items_[it->second] = std::move(v);
      return *items_[it->second];
    }
    index_.emplace(k, items_.size());
    keys_.push_back(k);
    items_.push_back(std::move(v));
    return *items_.back();
  }
  std::unique_ptr<V> take(const SharedText& k) {
    auto it = index_.find(k);
    if (it == index_.end()) return nullptr;
    std::size_t pos = it->second;
    index_.erase(it);
    std::unique_ptr<V> out = std::move(items_[pos]);
    if (pos + 1 != items_.size()) {
      items_[pos] = std::move(items_.back());
      keys_[pos] = std::move(keys_.back());
      index_[keys_[pos]] = pos;
    }
    items_.pop_back();
    keys_.pop_back();
    return out;
  }
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  V& at(std::size_t i) { return *items_[i]; }
  const V& at(std::size_t i) const { return *items_[i]; }
  const SharedText& key_at(std::size_t i) const { return keys_[i]; }
  const std::vector<SharedText>& keys() const noexcept { return keys_; }

 private:
  [[gnu::noinline]] const V* find_hashed(const SharedText& k) const {
    auto it = index_.find(k);
    return it == index_.end() ? nullptr : items_[it->second].get();
  }

  static constexpr std::size_t kScanLimit = 16;
  std::vector<std::unique_ptr<V>> items_;
  std::vector<SharedText> keys_;
  TextMap<std::size_t> index_;
};

}  // namespace zelkor::core::scheduler
