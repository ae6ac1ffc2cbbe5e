#pragma once
// The changes a handler asks for, in the order it asked. A later
// recommendation for a key replaces an earlier one; the engine resolves that
// when it takes the batch, so recommending costs an append, not a hash-table
// insert per task.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/scheduler/task_pool.hpp"
#include "core/base/types.hpp"

namespace zelkor::core::scheduler {

struct TaskState;

class Recommendations {
 public:
  struct Entry {
    TaskKey key;
    SchedulerTaskState to;
    bool only_if_absent;  // try_set: ignored when the key was recommended before
    // The record the key had when recommended: saves the engine a lookup by
    // key while it is current.
    RecordRef<TaskState> task;
  };

  // The two lists a set works in: the one being filled, and the one the
  // batch taken last is given back into.
  struct Storage {
    std::vector<Entry> entries;
    std::vector<Entry> spare;
  };

  Recommendations() = default;
  // Starts in the storage an earlier set left in `kept`, which is left
  // without any: lists are swapped, not moved through a temporary.
  explicit Recommendations(Storage& kept) {
    entries_.swap(kept.entries);
    spare_.swap(kept.spare);
    entries_.clear();
    spare_.clear();
  }

  // `recs[key] = state` replaces any earlier recommendation of the key.
  class Slot {
   public:
    Slot(Recommendations& recs, const TaskKey& key) : recs_(recs), key_(key) {}
    void operator=(SchedulerTaskState to) && { recs_.insert_or_assign(key_, to); }

   private:
    Recommendations& recs_;
    const TaskKey& key_;
  };
  Slot operator[](const TaskKey& key) { return Slot(*this, key); }

  void insert_or_assign(const TaskKey& key, SchedulerTaskState to) {
    entries_.emplace_back(key, to, false, RecordRef<TaskState>());
  }
  // The same, for a record at hand.
  template <class Record>
  void set(Record& ts, SchedulerTaskState to) {
    entries_.emplace_back(ts.key, to, false, RecordRef<TaskState>(&ts));
  }
  // Recommends `to` unless the key already has a recommendation.
  template <class Record>
  void try_set(Record& ts, SchedulerTaskState to) {
    entries_.emplace_back(ts.key, to, true, RecordRef<TaskState>(&ts));
  }

  bool contains(const TaskKey& key) const {
    if (entries_.size() <= kScanLimit) {
      // Texts carry their hash: other keys are told apart without a call.
      const std::uint64_t h = key.hash();
      for (const Entry& e : entries_)
        if (e.key.hash() == h && e.key == key) return true;
      return false;
    }
    if (index_ == nullptr) index_ = std::make_unique<TextSet>();
    if (indexed_ < entries_.size()) {
      index_->reserve(entries_.size());
      for (; indexed_ < entries_.size(); ++indexed_) index_->insert(entries_[indexed_].key);
    }
    return index_->contains(key);
  }
  void reserve(std::size_t n) { entries_.reserve(n); }
  // True when nothing was recommended.
  bool empty() const noexcept { return entries_.empty(); }
  // Recommendations made, a replaced one included.
  std::size_t size() const noexcept { return entries_.size(); }

  // Hands the entries over in the order they were made and starts afresh,
  // in the storage of a batch given back earlier.
  std::vector<Entry> take() {
    if (index_ != nullptr) index_->clear();
    indexed_ = 0;
    std::vector<Entry> out = std::exchange(entries_, std::move(spare_));
    entries_.clear();
    return out;
  }
  // Takes a batch's storage back once its entries are done with.
  void give_back(std::vector<Entry> batch) {
    batch.clear();
    if (batch.capacity() > spare_.capacity()) spare_ = std::move(batch);
  }
  // Leaves this set's storage, emptied, in `kept` for a later set; a list
  // grown past `max_room` entries is not kept. What `kept` held before goes
  // with this set.
  void keep_storage(Storage& kept, std::size_t max_room) {
    entries_.clear();
    spare_.clear();
    if (entries_.capacity() <= max_room) {
      entries_.swap(kept.entries);
    } else {
      std::vector<Entry>().swap(kept.entries);
    }
    if (spare_.capacity() <= max_room) {
      spare_.swap(kept.spare);
    } else {
      std::vector<Entry>().swap(kept.spare);
    }
  }

 private:
  static constexpr std::size_t kScanLimit = 32;

  std::vector<Entry> entries_;
  std::vector<Entry> spare_;
  // Keys of the first indexed_ entries, built only once membership is asked
  // of a long batch. Most sets never ask: held by pointer, an absent index
  // costs nothing to move or destroy as the set is handed along.
  mutable std::unique_ptr<TextSet> index_;
  mutable std::size_t indexed_ = 0;
};

}  // namespace zelkor::core::scheduler
