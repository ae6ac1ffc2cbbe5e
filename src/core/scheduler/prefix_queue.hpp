#pragma once
// The queued tasks of one key prefix, by priority then queueing order. The
// queue keeps no membership index of its own: each entry carries the stamp
// its task received when it was queued, and an entry whose task no longer
// carries that stamp is dead. Dead entries are dropped when they reach the
// front, or all at once when they outnumber the live ones.

#include <cstdint>

#include "core/base/collections.hpp"
#include "core/base/types.hpp"

namespace zelkor::core::scheduler {

struct TaskState;

class PrefixQueue {
 public:
  struct Entry {
    TaskPriority priority;
    std::uint64_t stamp;  // unique per queueing; ties on priority go by it
    // Pooled: always readable, and the queued task (key included) while it
    // bears the stamp.
    TaskState* task;
  };

  void push(TaskState* task, TaskPriority priority, std::uint64_t stamp) {
    entries_.push(Entry{priority, stamp, task});
    ++live_;
  }

  // Whether the entry still stands for its task (the task bears its stamp).
  // Defined beside TaskState.
  static bool live(const Entry& e);

  // One live entry died (its task's stamp was cleared).
  void withdrawn() {
    if (live_ > 0) --live_;
    if (entries_.compact(live_, [](const Entry& e) { return !live(e); })) live_ = entries_.size();
  }

  // The first live entry, dropping the dead ones before it; null when none.
  const Entry* front() {
    while (!entries_.empty() && !live(entries_.front())) entries_.take_front();
    if (entries_.empty()) {
      live_ = 0;
      return nullptr;
    }
    return &entries_.front();
  }

  // Live entries counted: each push adds one, each withdrawal takes one.
  std::size_t size() const noexcept { return live_; }
  bool empty() const noexcept { return live_ == 0; }

  // Every live entry, in no particular order.
  template <class F>
  void for_each_live(F&& f) const {
    entries_.for_each([&](const Entry& e) {
      if (live(e)) f(e);
    });
  }

 private:
  struct Less {
    bool operator()(const Entry& a, const Entry& b) const {
      if (a.priority < b.priority) return true;
      if (b.priority < a.priority) return false;
      return a.stamp < b.stamp;
    }
  };

  RunHeap<Entry, Less> entries_;
  std::size_t live_ = 0;
};

}  // namespace zelkor::core::scheduler
