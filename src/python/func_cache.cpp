// The process-wide cache of function pickles behind get_or_serialize_func,
// so that submitting one function many times pickles it once.
//
// A pickle may only be reused for a callable that would pickle to the same
// thing, so the key is everything a function's pickle is made of: its code,
// closure, defaults, keyword defaults, globals, attribute dict, names and,
// for a bound method, the instance. Entries hold strong references to these
// objects, so no identity in a key can be taken by another object while the
// entry lives. Two lambdas made by one expression in a loop (same code, same
// constant defaults, no closure) share an entry; two closures of one factory,
// two lambdas with different defaults, and one method bound to two instances
// do not. What a pickle by value captures of mutable state (the contents of
// a closure cell, a global, the instance) is fixed at the first pickling.
//
// The cache is bounded (least recently used entries go first). Only Python
// functions and methods bound to them are cached; any other callable is
// pickled on every call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/observe/perf_counters.hpp"
#include "python/errors.hpp"
#include "python/serialization.hpp"

namespace zelkor::python::serialization {

namespace {

constexpr std::size_t kMaxEntries = 1024;
constexpr std::size_t kMaxBytes = std::size_t{64} << 20;
// A pickle this large is cheaper to make again than to keep.
constexpr std::size_t kMaxEntryBytes = std::size_t{8} << 20;

// Strong references (or null) to the parts of one callable.
using FuncKey = std::array<PyObject*, 9>;

struct FuncKeyHash {
  std::size_t operator()(const FuncKey& key) const noexcept {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (PyObject* part : key) {
      h ^= reinterpret_cast<std::uintptr_t>(part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return static_cast<std::size_t>(h);
  }
};

// The key of a Python function or of a method bound to one; nothing for any
// other callable. Borrowed references; the caller holds the lock.
std::optional<FuncKey> key_of(PyObject* callable) noexcept {
  PyObject* self = nullptr;
  PyObject* function = callable;
  if (PyMethod_Check(callable)) {
    self = PyMethod_GET_SELF(callable);
    function = PyMethod_GET_FUNCTION(callable);
  }
  if (!PyFunction_Check(function)) return std::nullopt;
  auto* f = reinterpret_cast<PyFunctionObject*>(function);
  // An empty attribute dict counts as none: cloudpickle creates one on every
  // function it pickles, which would keep loop-made lambdas apart.
  PyObject* attributes = f->func_dict != nullptr && PyDict_GET_SIZE(f->func_dict) > 0 ? f->func_dict : nullptr;
  return FuncKey{f->func_code, f->func_globals, f->func_defaults, f->func_kwdefaults, f->func_closure,
                 attributes,   f->func_qualname, f->func_module,  self};
}

void release_key(const FuncKey& key) noexcept {
  for (PyObject* part : key) Py_XDECREF(part);
}

class FuncPickleCache {
 public:
  std::optional<core::SharedBytes> find(const FuncKey& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->pickle;
  }

  // Inserts (or replaces) the entry, taking new references to the key's
  // parts. The evicted entries come back for the caller to release outside
  // the lock, since releasing may run Python code that calls in again.
  std::vector<FuncKey> insert(const FuncKey& key, core::SharedBytes pickle) {
    std::vector<FuncKey> evicted;
    if (pickle.size() > kMaxEntryBytes) return evicted;
    for (PyObject* part : key) Py_XINCREF(part);
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
      bytes_ -= it->second->pickle.size();
      evicted.push_back(it->second->key);
      entries_.erase(it->second);
      index_.erase(it);
    }
    bytes_ += pickle.size();
    entries_.push_front(Entry{key, std::move(pickle)});
    index_.emplace(key, entries_.begin());
    while (entries_.size() > kMaxEntries || bytes_ > kMaxBytes) {
      Entry& last = entries_.back();
      bytes_ -= last.pickle.size();
      evicted.push_back(last.key);
      index_.erase(last.key);
      entries_.pop_back();
    }
    return evicted;
  }

 private:
  struct Entry {
    FuncKey key;
    core::SharedBytes pickle;
  };

  std::mutex mutex_;  // guards everything below; never held while Python code runs
  std::list<Entry> entries_;  // most recently used first
  boost::unordered_flat_map<FuncKey, std::list<Entry>::iterator, FuncKeyHash> index_;
  std::size_t bytes_ = 0;
};

// Never destroyed: its references cannot be given back after the interpreter ends.
FuncPickleCache& cache() {
  static auto* instance = new FuncPickleCache();
  return *instance;
}

core::SharedBytes copy_of(nb::handle bytes) {
  return core::SharedBytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr())),
      static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))));
}

}  // namespace

core::SharedBytes get_or_serialize_func(PyObject* callable) {
  core::PythonPerf& perf = core::python_perf();
  std::optional<FuncKey> key = key_of(callable);
  if (!key) {
    perf.func_cache_misses.fetch_add(1, std::memory_order_relaxed);
    return copy_of(dumps_func(callable));
  }
  if (std::optional<core::SharedBytes> hit = cache().find(*key)) {
    perf.func_cache_hits.fetch_add(1, std::memory_order_relaxed);
    return std::move(*hit);
  }
  perf.func_cache_misses.fetch_add(1, std::memory_order_relaxed);
  // A failure caches nothing. The key is taken again afterwards: pickling
  // runs Python code, which may have changed the function (cloudpickle
  // creates its attribute dict, for one).
  core::SharedBytes pickle = copy_of(dumps_func(callable));
  if (std::optional<FuncKey> after = key_of(callable)) {
    for (const FuncKey& old : cache().insert(*after, pickle)) release_key(old);
  }
  return pickle;
}

}  // namespace zelkor::python::serialization
