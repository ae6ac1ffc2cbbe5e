#pragma once
// Generic containers of the core: the min-queue RunHeap, the keyed priority
// heap HeapSet built on it and the lazily allocated LazySet / LazyMap. Not
// thread-safe; one owner at a time.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/base/shared_text.hpp"
#include "core/base/text_forms.hpp"
#include "core/base/types.hpp"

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

// Entries smallest first by `Less`. Entries pushed in non-decreasing order
// (the common case: a graph queued in priority order) go to a sorted run,
// popped from its front in constant time; the others go to a binary heap.
// The smaller of the two fronts comes out first, so the pop order is the
// `Less` order whichever structure holds an entry. Equal entries must not
// occur (callers break ties with a sequence number).
template <class E, class Less>
class RunHeap {
 public:
  bool empty() const noexcept { return heap_.empty() && run_.empty(); }
  std::size_t size() const noexcept { return heap_.size() + run_.size(); }
  const E& front() const { return front_in_run() ? run_.front() : heap_.front(); }

  void push(E e) {
    if (run_.empty() || !Less{}(e, run_.back())) {
      run_.push_back(std::move(e));
      return;
    }
    heap_.push_back(std::move(e));
    std::push_heap(heap_.begin(), heap_.end(), Greater{});
  }

  E take_front() {
    if (front_in_run()) {
      E e = std::move(run_.front());
      run_.pop_front();
      return e;
    }
    std::pop_heap(heap_.begin(), heap_.end(), Greater{});
    E e = std::move(heap_.back());
    heap_.pop_back();
    return e;
  }

  // Drops the entries `dead` picks once they outnumber the `live` ones, so
  // that entries left behind by their owners stay bounded; amortised, as
  // only after the entries have doubled since the last compaction. The rest
  // keep their order. Returns whether it compacted.
  template <class Dead>
  bool compact(std::size_t live, Dead dead) {
    const std::size_t n = size();
    if (n < 64 || n <= 2 * live || n < 2 * compacted_size_) return false;
    std::erase_if(heap_, dead);
    std::make_heap(heap_.begin(), heap_.end(), Greater{});
    std::erase_if(run_, dead);
    compacted_size_ = size();
    return true;
  }

  // Every entry, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (const E& e : run_) f(e);
    for (const E& e : heap_) f(e);
  }

 private:
  // std heap algorithms build a max-heap; "greater" puts the smallest on top.
  struct Greater {
    bool operator()(const E& a, const E& b) const { return Less{}(b, a); }
  };
  bool front_in_run() const {
    if (run_.empty()) return false;
    if (heap_.empty()) return true;
    return Greater{}(heap_.front(), run_.front());
  }

  std::vector<E> heap_;
  std::deque<E> run_;  // ascending
  std::size_t compacted_size_ = 0;
};

// Min-queue of items ordered by (key, insertion sequence), each item queued
// at most once. remove() only drops membership; the entry stays behind as a
// stale entry and is skipped when it surfaces. Stale entries are compacted
// away once they make up more than half of the entries, so a queue that is
// pushed and withdrawn from far more than it is popped stays bounded.
template <class T, class K, class Hash = SeededHash<T>>
class HeapSet {
 public:
  using KeyFn = std::function<K(const T&)>;

  HeapSet() = default;
  explicit HeapSet(KeyFn key_fn) : key_fn_(std::move(key_fn)) {}

  // Queue `item` with `key`; no effect when it is already a member.
  // Returns whether it was queued.
  bool push(T item, K key) {
    if (!members_.insert(item).second) return false;
    push_entry(std::move(item), std::move(key));
    return true;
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
    while (!entries_.empty()) {
      Entry top = entries_.take_front();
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
  // Entries held, stale ones included.
  std::size_t heap_entries() const noexcept { return entries_.size(); }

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
    while (!entries_.empty() && (members_.empty() || !members_.contains(entries_.front().item))) entries_.take_front();
  }

  // The next member and its key, without removing it.
  std::optional<std::pair<T, K>> head() {
    discard_stale_head();
    if (entries_.empty()) return std::nullopt;
    const Entry& e = entries_.front();
    return std::make_pair(e.item, e.key);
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
  // A later sequence number ranks behind an equal key.
  struct Less {
    bool operator()(const Entry& a, const Entry& b) const {
      if (a.key < b.key) return true;
      if (b.key < a.key) return false;
      return a.seq < b.seq;
    }
  };

  void push_new(T item, K key) {
    members_.insert(item);
    push_entry(std::move(item), std::move(key));
  }

  void push_entry(T item, K key) { entries_.push(Entry{std::move(item), std::move(key), counter_++}); }

  void maybe_compact() {
    entries_.compact(members_.size(), [this](const Entry& e) { return !members_.contains(e.item); });
  }

  RunHeap<Entry, Less> entries_;
  boost::unordered_flat_set<T, Hash> members_;
  std::uint64_t counter_ = 0;
  KeyFn key_fn_;
};

// A hash set that allocates nothing while it holds at most one member: most
// tasks are wanted by one client. The hash set is allocated at the second
// member, filled in insertion order, and kept until take().
template <class T, class Hash = SharedTextHash, class Eq = SharedTextEq>
class LazySet {
 public:
  using Set = boost::unordered_flat_set<T, Hash, Eq>;

  LazySet() = default;
  LazySet(const LazySet& o) : one_(o.one_), set_(o.set_ ? std::make_unique<Set>(*o.set_) : nullptr) {}
  LazySet(LazySet&&) noexcept = default;
  LazySet& operator=(const LazySet& o) {
    if (this != &o) {
      one_ = o.one_;
      set_ = o.set_ ? std::make_unique<Set>(*o.set_) : nullptr;
    }
    return *this;
  }
  LazySet& operator=(LazySet&&) noexcept = default;

  bool insert(T value) {
    if (set_) return set_->insert(std::move(value)).second;
    if (one_.empty() && !value.empty()) {
      // The empty text marks the inline slot as free, so it is never stored there.
      one_ = std::move(value);
      return true;
    }
    if (!one_.empty() && Eq{}(one_, value)) return false;
    set_ = std::make_unique<Set>();
    if (!one_.empty()) set_->insert(std::exchange(one_, T{}));
    return set_->insert(std::move(value)).second;
  }
  bool remove(const T& value) {
    if (set_) return set_->erase(value) > 0;
    if (one_.empty() || !Eq{}(one_, value)) return false;
    one_ = T{};
    return true;
  }
  bool contains(const T& value) const {
    if (set_) return set_->contains(value);
    return !one_.empty() && Eq{}(one_, value);
  }
  std::size_t size() const noexcept { return set_ ? set_->size() : (one_.empty() ? 0 : 1); }
  bool empty() const noexcept { return size() == 0; }
  // Whether a hash set is held (from the second member until take()).
  bool allocated() const noexcept { return set_ != nullptr; }

  // Every element in iteration order; leaves the set absent.
  std::vector<T> take() {
    std::vector<T> out;
    if (set_) {
      out.assign(set_->begin(), set_->end());
      set_.reset();
    } else if (!one_.empty()) {
      out.push_back(std::exchange(one_, T{}));
    }
    return out;
  }

  template <class F>
  void for_each(F&& f) const {
    if (set_) {
      for (const auto& v : *set_) f(v);
    } else if (!one_.empty()) {
      f(one_);
    }
  }
  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(size());
    for_each([&](const T& v) { out.push_back(v); });
    return out;
  }

  std::string to_text() const {
    QuotedForm f('{');
    for_each([&](const T& v) { f.item(std::string_view(v)); });
    return std::move(f).close('}');
  }

 private:
  T one_;  // the only member while set_ is absent; empty when none
  std::unique_ptr<Set> set_;
};

// A hash map that allocates nothing while it holds at most one entry: most
// tasks have at most one client waiting for their value. The entry sits
// in the map's own room; the hash map is allocated at a second key, filled
// in insertion order, and kept until clear().
template <class K, class V, class Hash = SharedTextHash, class Eq = SharedTextEq>
class LazyMap {
 public:
  using Map = boost::unordered_flat_map<K, V, Hash, Eq>;

  LazyMap() noexcept = default;
  LazyMap(const LazyMap& o) { copy_from(o); }
  LazyMap(LazyMap&& o) noexcept { take_from(o); }
  LazyMap& operator=(const LazyMap& o) {
    if (this != &o) {
      clear();
      copy_from(o);
    }
    return *this;
  }
  LazyMap& operator=(LazyMap&& o) noexcept {
    if (this != &o) {
      clear();
      take_from(o);
    }
    return *this;
  }
  ~LazyMap() { clear(); }

  // Insert or replace.
  void insert(K key, V value) {
    if (inline_entry()) {
      if (Eq{}(one_key_, key)) {
        room_.value = std::move(value);
        return;
      }
      auto map = std::make_unique<Map>();
      map->emplace(std::exchange(one_key_, K{}), std::move(room_.value));
      room_.value.~V();
      ::new (&room_.map) Map*(map.release());
    } else if (room_.map == nullptr) {
      // The empty key marks the inline entry as absent, so it is never stored there.
      if (!key.empty()) {
        ::new (&room_.value) V(std::move(value));
        one_key_ = std::move(key);
        return;
      }
      room_.map = new Map();
    }
    room_.map->insert_or_assign(std::move(key), std::move(value));
  }
  const V* get(const K& key) const {
    if (inline_entry()) return Eq{}(one_key_, key) ? &room_.value : nullptr;
    if (room_.map == nullptr) return nullptr;
    auto it = room_.map->find(key);
    return it == room_.map->end() ? nullptr : &it->second;
  }
  bool remove(const K& key) {
    if (inline_entry()) {
      if (!Eq{}(one_key_, key)) return false;
      clear();
      return true;
    }
    return room_.map != nullptr && room_.map->erase(key) > 0;
  }
  std::size_t size() const noexcept {
    if (inline_entry()) return 1;
    return room_.map != nullptr ? room_.map->size() : 0;
  }
  bool empty() const noexcept { return size() == 0; }
  // Whether a hash map is held (from the second key until clear()).
  bool allocated() const noexcept { return !inline_entry() && room_.map != nullptr; }
  void clear() noexcept {
    if (inline_entry()) {
      room_.value.~V();
      one_key_ = K{};
      ::new (&room_.map) Map*(nullptr);
      return;
    }
    delete room_.map;
    room_.map = nullptr;
  }

  template <class F>
  void for_each(F&& f) const {
    if (inline_entry()) {
      f(one_key_, room_.value);
    } else if (room_.map != nullptr) {
      for (const auto& [k, v] : *room_.map) f(k, v);
    }
  }

  std::string to_text() const {
    QuotedForm f('{');
    for_each([&](const K& k, const V& v) { f.entry(std::string_view(k), std::string_view(v)); });
    return std::move(f).close('}');
  }

 private:
  // The key of the inline entry; empty when the room holds the map pointer.
  bool inline_entry() const noexcept { return !one_key_.empty(); }
  void copy_from(const LazyMap& o) {
    if (o.inline_entry()) {
      ::new (&room_.value) V(o.room_.value);
      one_key_ = o.one_key_;
    } else if (o.room_.map != nullptr) {
      room_.map = new Map(*o.room_.map);
    }
  }
  void take_from(LazyMap& o) noexcept {
    if (o.inline_entry()) {
      ::new (&room_.value) V(std::move(o.room_.value));
      one_key_ = std::exchange(o.one_key_, K{});
      o.room_.value.~V();
      ::new (&o.room_.map) Map*(nullptr);
    } else {
      room_.map = std::exchange(o.room_.map, nullptr);
    }
  }

  union Room {
    Room() noexcept : map(nullptr) {}
    ~Room() {}
    V value;   // while one_key_ is set
    Map* map;  // otherwise: the hash map, or null when empty
  };
  K one_key_;
  Room room_;
};

}  // namespace zelkor::core
