#pragma once
// Generic containers of the core: the keyed priority heap HeapSet and the
// lazily allocated LazySet / LazyMap. Not thread-safe; one owner at a time.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/shared_text.hpp"
#include "core/types.hpp"

namespace zelkor::core {

// A per-process random seed, so that hash-ordered iteration of HeapSet
// members differs from run to run and never becomes something callers rely on.
std::uint64_t random_hash_seed() noexcept;

template <class T>
struct SeededHash {
  using is_avalanching = void;
  std::uint64_t seed = random_hash_seed();
  std::size_t operator()(const T& v) const noexcept {
    std::uint64_t h = std::hash<T>{}(v) ^ seed;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
  }
};

// Min-heap of items ordered by (key, insertion sequence), each item queued at
// most once. remove() only drops membership; the entry stays in the heap as a
// stale entry and is skipped when it surfaces. Stale entries are compacted
// away once they make up more than half of the heap, so a queue that is
// pushed and withdrawn from far more than it is popped stays bounded.
template <class T, class K, class Hash = SeededHash<T>>
class HeapSet {
 public:
  using KeyFn = std::function<K(const T&)>;

  HeapSet() = default;
  explicit HeapSet(KeyFn key_fn) : key_fn_(std::move(key_fn)) {}

  // Queue `item` with `key`; no effect when it is already a member.
  void push(T item, K key) {
    if (members_.contains(item)) return;
    push_new(std::move(item), std::move(key));
  }

  // Queue `item` with the key computed by key_fn.
  void add(T item) {
    if (members_.contains(item)) return;
    if (!key_fn_) {
      std::fputs("add() requires key_fn; use push() instead\n", stderr);
      std::abort();
    }
    K key = key_fn_(item);
    push_new(std::move(item), std::move(key));
  }

  std::optional<std::pair<T, K>> pop() {
    while (!heap_.empty()) {
      Entry top = take_top();
      if (members_.erase(top.item) > 0) return std::make_pair(std::move(top.item), std::move(top.key));
    }
    return std::nullopt;
  }

  void remove(const T& item) {
    if (members_.erase(item) > 0) maybe_compact();
  }

  bool contains(const T& item) const { return members_.contains(item); }
  std::size_t size() const noexcept { return members_.size(); }
  bool empty() const noexcept { return members_.empty(); }
  // Entries in the heap, stale ones included.
  std::size_t heap_entries() const noexcept { return heap_.size(); }

  // The next up-to-n members in pop order. They are pushed back with fresh
  // sequence numbers, so they now rank behind equal-keyed members not peeked.
  std::vector<T> peek_n(std::size_t n) {
    std::vector<T> items;
    std::vector<K> keys;
    items.reserve(std::min(n, members_.size()));
    keys.reserve(items.capacity());
    while (items.size() < n) {
      auto next = pop();
      if (!next) break;
      items.push_back(next->first);
      keys.push_back(std::move(next->second));
    }
    for (std::size_t i = 0; i < items.size(); ++i) push_new(items[i], std::move(keys[i]));
    return items;
  }

  void discard_stale_head() {
    while (!heap_.empty() && (members_.empty() || !members_.contains(heap_.front().item))) take_top();
  }

  // The next member and its key, without removing it.
  std::optional<std::pair<T, K>> head() {
    discard_stale_head();
    if (heap_.empty()) return std::nullopt;
    return std::make_pair(heap_.front().item, heap_.front().key);
  }

  // Members in the membership set's own (arbitrary) order.
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }

 private:
  struct Entry {
    T item;
    K key;
    std::uint64_t seq;
  };
  // std heap algorithms build a max-heap; "greater" puts the smallest on top.
  struct Greater {
    bool operator()(const Entry& a, const Entry& b) const {
      if (a.key < b.key) return false;
      if (b.key < a.key) return true;
      return a.seq > b.seq;
    }
  };

  void push_new(T item, K key) {
    members_.insert(item);
    heap_.push_back(Entry{std::move(item), std::move(key), counter_++});
    std::push_heap(heap_.begin(), heap_.end(), Greater{});
  }

  Entry take_top() {
    std::pop_heap(heap_.begin(), heap_.end(), Greater{});
    Entry e = std::move(heap_.back());
    heap_.pop_back();
    return e;
  }

  void maybe_compact() {
    // Amortised: only after the heap has doubled since the last compaction.
    if (heap_.size() < 64 || heap_.size() <= 2 * members_.size() || heap_.size() < 2 * compacted_size_) return;
    std::erase_if(heap_, [this](const Entry& e) { return !members_.contains(e.item); });
    std::make_heap(heap_.begin(), heap_.end(), Greater{});
    compacted_size_ = heap_.size();
  }

  std::vector<Entry> heap_;
  boost::unordered_flat_set<T, Hash> members_;
  std::uint64_t counter_ = 0;
  std::size_t compacted_size_ = 0;
  KeyFn key_fn_;
};

// A hash set that allocates nothing until the first insertion.
template <class T, class Hash = SharedTextHash, class Eq = SharedTextEq>
class LazySet {
 public:
  using Set = boost::unordered_flat_set<T, Hash, Eq>;

  LazySet() = default;
  LazySet(const LazySet& o) : set_(o.set_ ? std::make_unique<Set>(*o.set_) : nullptr) {}
  LazySet(LazySet&&) noexcept = default;
  LazySet& operator=(const LazySet& o) {
    if (this != &o) set_ = o.set_ ? std::make_unique<Set>(*o.set_) : nullptr;
    return *this;
  }
  LazySet& operator=(LazySet&&) noexcept = default;

  bool insert(T value) {
    if (!set_) set_ = std::make_unique<Set>();
    return set_->insert(std::move(value)).second;
  }
  bool remove(const T& value) { return set_ && set_->erase(value) > 0; }
  bool contains(const T& value) const { return set_ && set_->contains(value); }
  std::size_t size() const noexcept { return set_ ? set_->size() : 0; }
  bool empty() const noexcept { return !set_ || set_->empty(); }
  bool allocated() const noexcept { return set_ != nullptr; }

  // Every element in iteration order; leaves the set absent.
  std::vector<T> take() {
    std::vector<T> out;
    if (set_) {
      out.assign(set_->begin(), set_->end());
      set_.reset();
    }
    return out;
  }

  template <class F>
  void for_each(F&& f) const {
    if (set_)
      for (const auto& v : *set_) f(v);
  }
  std::vector<T> to_vector() const { return set_ ? std::vector<T>(set_->begin(), set_->end()) : std::vector<T>{}; }

  std::string to_text() const {
    std::string out = "{";
    bool first = true;
    for_each([&](const T& v) {
      if (!first) out += ", ";
      first = false;
      out += quote_text(std::string_view(v));
    });
    return out + "}";
  }

 private:
  std::unique_ptr<Set> set_;
};

// A hash map that allocates nothing until the first insertion.
template <class K, class V, class Hash = SharedTextHash, class Eq = SharedTextEq>
class LazyMap {
 public:
  using Map = boost::unordered_flat_map<K, V, Hash, Eq>;

  LazyMap() = default;
  LazyMap(const LazyMap& o) : map_(o.map_ ? std::make_unique<Map>(*o.map_) : nullptr) {}
  LazyMap(LazyMap&&) noexcept = default;
  LazyMap& operator=(const LazyMap& o) {
    if (this != &o) map_ = o.map_ ? std::make_unique<Map>(*o.map_) : nullptr;
    return *this;
  }
  LazyMap& operator=(LazyMap&&) noexcept = default;

  // Insert or replace.
  void insert(K key, V value) {
    if (!map_) map_ = std::make_unique<Map>();
    map_->insert_or_assign(std::move(key), std::move(value));
  }
  const V* get(const K& key) const {
    if (!map_) return nullptr;
    auto it = map_->find(key);
    return it == map_->end() ? nullptr : &it->second;
  }
  bool remove(const K& key) { return map_ && map_->erase(key) > 0; }
  std::size_t size() const noexcept { return map_ ? map_->size() : 0; }
  bool empty() const noexcept { return !map_ || map_->empty(); }
  void clear() noexcept { map_.reset(); }

  template <class F>
  void for_each(F&& f) const {
    if (map_)
      for (const auto& [k, v] : *map_) f(k, v);
  }

  std::string to_text() const {
    std::string out = "{";
    bool first = true;
    for_each([&](const K& k, const V& v) {
      if (!first) out += ", ";
      first = false;
      out += quote_text(std::string_view(k));
      out += ": ";
      out += quote_text(std::string_view(v));
    });
    return out + "}";
  }

 private:
  std::unique_ptr<Map> map_;
};

}  // namespace zelkor::core
