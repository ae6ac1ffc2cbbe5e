#pragma once
// Storage of the scheduler's task records. A record's memory stays valid for
// the pool's lifetime: a released record is reset, its generation advanced,
// and kept for reuse. So a pointer to a record held beside a generation (or
// a queue stamp) can be checked without a lookup by key, and records made
// in sequence sit side by side.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zelkor::core::scheduler {

// A pooled record as it was when found: it stands for the same task while
// its generation is unchanged.
template <class Record>
struct RecordRef {
  Record* record = nullptr;
  std::uint64_t generation = 0;

  RecordRef() = default;
  explicit RecordRef(Record* r) : record(r), generation(r != nullptr ? r->generation : 0) {}
  // The record, or null when none was found or it has been released since.
  Record* current() const { return record != nullptr && record->generation == generation ? record : nullptr; }
};

template <class Record>
class RecordPool {
 public:
  RecordPool() = default;
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;

  // A record in its default state (generation aside).
  Record* make() {
    ++live_;
    if (!free_.empty()) {
      Record* r = free_.back();
      free_.pop_back();
      return r;
    }
    if (chunks_.empty() || used_in_last_ == kChunk) {
      // Each record is built by its constructor alone, with no zeroing of
      // the whole chunk first: a record gives every member its value.
      chunks_.push_back(std::make_unique_for_overwrite<Record[]>(kChunk));
      used_in_last_ = 0;
    }
    return &chunks_.back()[used_in_last_++];
  }

  // Resets the record for reuse; pointers to it stay valid and see a new
  // generation.
  void release(Record* r) {
    const std::uint64_t next = r->generation + 1;
    // Destroyed and built again in place: cheaper than assigning a default
    // record member by member, and the memory stays where it is.
    std::destroy_at(r);
    std::construct_at(r);
    r->generation = next;
    free_.push_back(r);
    --live_;
    ++released_;
  }

  std::size_t live() const noexcept { return live_; }
  // Records released so far: unchanged means every record still stands for
  // the task it stood for.
  std::uint64_t released() const noexcept { return released_; }

  // Gives the memory of all but the first chunk back once no record is in
  // use. Only when nothing can still point into the dropped chunks. The first
  // chunk stays, records and generations as they are: a pool that empties
  // after every small graph would otherwise build and destroy a whole chunk
  // of records each time.
  void shrink_if_unused() {
    if (live_ != 0 || chunks_.size() <= 1) return;
    chunks_.resize(1);
    free_.clear();
    free_.shrink_to_fit();
    used_in_last_ = 0;
  }

 private:
  static constexpr std::size_t kChunk = 1024;
  std::vector<std::unique_ptr<Record[]>> chunks_;
  std::size_t used_in_last_ = 0;
  std::vector<Record*> free_;
  std::size_t live_ = 0;
  std::uint64_t released_ = 0;
};

}  // namespace zelkor::core::scheduler
