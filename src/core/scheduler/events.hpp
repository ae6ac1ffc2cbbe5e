#pragma once
// The scheduler's two bounded histories: the event log (one Event per
// noteworthy change) and the task stream (finished or failed executions with
// their phases, folded into half-second activity buckets). Both live inside
// the SchedulerState and are touched only on the scheduler thread.

#include <cstdint>
#include <algorithm>
#include <cstddef>
#include <deque>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/wire/messages/records.hpp"
#include "core/base/types.hpp"

namespace zelkor::core::scheduler {

namespace ev {
struct Transition {
  TaskKey key;
  SchedulerTaskState from_state;
  SchedulerTaskState to_state;
};
struct Placed {
  TaskKey key;
  WorkerAddress worker;
  bool data_locality = false;  // false: the task had no dependencies
  std::uint64_t deps_local = 0;
  std::uint64_t deps_total = 0;
  std::int64_t local_bytes = 0;
};
struct TransferStart {
  TaskKey key;
  WorkerAddress from_worker;
  WorkerAddress to_worker;
  std::int64_t nbytes = 0;
  std::optional<TaskKey> for_task;
};
struct TransferComplete {
  TaskKey key;
  WorkerAddress to_worker;
  std::optional<TaskKey> for_task;
};
struct TransferFailed {
  TaskKey key;
  WorkerAddress from_worker;
  WorkerAddress to_worker;
  SharedText reason;
};
struct TaskCompleted {
  TaskKey key;
  WorkerAddress worker;
  std::uint64_t duration_us = 0;
  std::int64_t nbytes = 0;
};
struct TaskErred {
  TaskKey key;
  WorkerAddress worker;
};
struct DepsErred {
  TaskKey key;
  TaskKey cause_key;
};
struct WorkerAdded {
  WorkerAddress worker;
};
struct WorkerRemoved {
  WorkerAddress worker;
};
struct DataFreed {
  TaskKey key;
  WorkerAddress worker;
};
struct ClientEvent {
  ClientId client;
  SharedText kind;
  std::optional<TaskKey> key;
  // Shared rather than held: a rare event must not widen every slot of the log.
  std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> metadata;
};
}  // namespace ev

// Declaration order is the kind number.
using EventKind = std::variant<ev::Transition, ev::Placed, ev::TransferStart, ev::TransferComplete,
                               ev::TransferFailed, ev::TaskCompleted, ev::TaskErred, ev::DepsErred,
                               ev::WorkerAdded, ev::WorkerRemoved, ev::DataFreed, ev::ClientEvent>;

// "transition", "placed", ... as shown in reports.
std::string_view event_kind_name(const EventKind& kind) noexcept;
// Whether the event concerns the key (exact text equality).
bool involves_key(const EventKind& kind, std::string_view key) noexcept;

struct alignas(64) Event {
  EventKind kind;
  std::uint64_t timestamp_us = 0;
};
// The log takes an event for every state change: one cache line each.
static_assert(sizeof(Event) == 64);

// Oldest first; once `capacity` events are held the oldest is dropped for
// each new one. Storage grows with use rather than being reserved up front;
// once full it is a ring, the newest event taking the oldest one's place.
class EventLog {
 public:
  explicit EventLog(std::uint64_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  ~EventLog() { destroy_events(); }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // The held events, oldest first; valid until the next push or clear.
  class Events {
   public:
    class const_iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Event;
      using difference_type = std::ptrdiff_t;
      using pointer = const Event*;
      using reference = const Event&;

      const_iterator() = default;
      const_iterator(const EventLog* log, std::size_t i) : log_(log), i_(i) {}
      reference operator*() const { return log_->at(i_); }
      pointer operator->() const { return &log_->at(i_); }
      const_iterator& operator++() {
        ++i_;
        return *this;
      }
      const_iterator operator++(int) {
        const_iterator before = *this;
        ++i_;
        return before;
      }
      bool operator==(const const_iterator& o) const { return i_ == o.i_; }

     private:
      const EventLog* log_ = nullptr;
      std::size_t i_ = 0;
    };

    explicit Events(const EventLog* log) : log_(log) {}
    const Event& operator[](std::size_t i) const { return log_->at(i); }
    const Event& front() const { return log_->at(0); }
    const Event& back() const { return log_->at(size() - 1); }
    std::size_t size() const noexcept { return log_->size(); }
    bool empty() const noexcept { return size() == 0; }
    const_iterator begin() const { return const_iterator(log_, 0); }
    const_iterator end() const { return const_iterator(log_, size()); }

   private:
    const EventLog* log_;
  };

  void push(EventKind kind, std::uint64_t timestamp_us) {
    std::visit([&](auto&& e) { emplace(std::move(e), timestamp_us); }, std::move(kind));
  }
  // Writes the event straight into its slot: once the ring is full the
  // slot's previous event is replaced in place.
  template <class E>
  void emplace(E&& event, std::uint64_t timestamp_us) {
    using T = std::decay_t<E>;
    ++total_;
    if (size_ < capacity_) {
      if (size_ == slots_) grow();
      // A slot not used before is built with the event in it.
      ::new (static_cast<void*>(raw_at(size_)))
          Event{EventKind(std::in_place_type<T>, std::forward<E>(event)), timestamp_us};
      ++size_;
      return;
    }
    // Dropping an event lets go of texts last touched long ago. Fetch the
    // slot dropped well ahead first, then, once it has arrived, the texts
    // of the event in a nearer one.
    if (size_ > 4 * kPrefetchAhead) __builtin_prefetch(&at(4 * kPrefetchAhead), 1);
    if (size_ > kPrefetchAhead) prefetch_texts(at(kPrefetchAhead).kind);
    Event& slot = slot_at(head_);
    slot.kind.template emplace<T>(std::forward<E>(event));
    slot.timestamp_us = timestamp_us;
    if (++head_ == size_) head_ = 0;
  }
  void clear() {
    destroy_events();
    chunks_.clear();
    slots_ = 0;
    size_ = 0;
    head_ = 0;
    total_ = 0;
  }

  Events events() const noexcept { return Events(this); }
  std::size_t size() const noexcept { return size_; }
  std::uint64_t capacity() const noexcept { return capacity_; }
  // Events appended since creation (or the last clear), evicted ones included.
  std::uint64_t total() const noexcept { return total_; }
  std::uint64_t evicted() const noexcept { return total_ - size_; }

 private:
  // Slots come in chunks, so growing never moves the events already held.
  // A chunk is raw memory: the slots [0, size_) hold events, built as they
  // came, and the rest hold nothing yet (a ring, once full, reuses built
  // slots only).
  struct RawSlot {
    alignas(Event) unsigned char bytes[sizeof(Event)];
  };
  static constexpr std::size_t kChunkBits = 12;
  static constexpr std::size_t kChunk = std::size_t{1} << kChunkBits;
  static constexpr std::size_t kPrefetchAhead = 8;
  static void prefetch_texts(const EventKind& kind) noexcept {
    std::visit(
        [](const auto& e) {
          if constexpr (requires { e.key.prefetch(); }) e.key.prefetch();
        },
        kind);
  }
  void grow() {
    // The first chunk grows by doubling (small logs stay small); later
    // ones are whole, but never past the capacity.
    if (chunks_.empty() || slots_ < kChunk) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(capacity_, std::min(kChunk, std::max<std::size_t>(16, 2 * slots_))));
      auto bigger = std::make_unique_for_overwrite<RawSlot[]>(want);
      for (std::size_t i = 0; i < size_; ++i) {
        Event& old = slot_at(i);
        ::new (static_cast<void*>(bigger[i].bytes)) Event(std::move(old));
        std::destroy_at(&old);
      }
      if (chunks_.empty()) chunks_.push_back(nullptr);
      chunks_[0] = std::move(bigger);
      slots_ = want;
      return;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, capacity_ - slots_));
    chunks_.push_back(std::make_unique_for_overwrite<RawSlot[]>(want));
    slots_ += want;
  }
  unsigned char* raw_at(std::size_t p) { return chunks_[p >> kChunkBits][p & (kChunk - 1)].bytes; }
  // A built slot's event.
  Event& slot_at(std::size_t p) { return *std::launder(reinterpret_cast<Event*>(raw_at(p))); }
  const Event& slot_at(std::size_t p) const {
    return *std::launder(reinterpret_cast<const Event*>(chunks_[p >> kChunkBits][p & (kChunk - 1)].bytes));
  }
  void destroy_events() noexcept {
    for (std::size_t p = 0; p < size_; ++p) std::destroy_at(&slot_at(p));
  }
  // The i-th oldest event.
  const Event& at(std::size_t i) const {
    const std::size_t p = head_ + i;
    return slot_at(p < size_ ? p : p - size_);
  }

  std::uint64_t capacity_;
  std::uint64_t total_ = 0;
  std::vector<std::unique_ptr<RawSlot[]>> chunks_;
  std::size_t slots_ = 0;  // slots allocated
  std::size_t size_ = 0;   // events held
  std::size_t head_ = 0;   // the oldest event, once the ring is full
};

struct TaskStreamEvent {
  TaskKey key;
  WorkerAddress worker;
  std::uint64_t thread_id = 0;
  std::vector<Startstop> startstops;
  bool erred = false;
  std::optional<std::string> exception_text;
};

// Busy cores within one half-second bucket.
struct WorkerActivityAccum {
  TextMap<double> prefixes;  // key prefix -> cores computing
  double transfer_cores = 0.0;
  double disk_cores = 0.0;
};

class TaskStreamBuffer {
 public:
  static constexpr std::uint64_t kBucketNs = 500'000'000;
  static constexpr std::size_t kMaxBuckets = 3600;
  static constexpr std::size_t kCapacity = 10000;

  // Folds the phases into the activity buckets, then appends the event.
  // `key_prefix`, when given, is the key's prefix (else taken from the key).
  void record(TaskStreamEvent&& event, const SharedText* key_prefix = nullptr);

  // Takes every event (oldest first) and the whole activity map. The
  // events' block stays for the next ones.
  std::vector<TaskStreamEvent> drain_events();
  std::map<std::uint64_t, WorkerActivityAccum> drain_activity() { return std::exchange(activity_, {}); }
  void clear();

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // The i-th oldest event held.
  const TaskStreamEvent& at(std::size_t i) const noexcept { return slots_[slot(i)]; }
  const TaskStreamEvent& back() const noexcept { return at(size_ - 1); }
  const std::map<std::uint64_t, WorkerActivityAccum>& activity() const noexcept { return activity_; }

 private:
  std::size_t slot(std::size_t i) const noexcept {
    const std::size_t p = head_ + i;
    return p < slots_.size() ? p : p - slots_.size();
  }

  // A ring over one block of up to kCapacity events, reserved whole at the
  // first one, so an event costs no node of its own; once full, the oldest
  // is overwritten. head_ moves only then, so it is 0 while the block grows.
  std::vector<TaskStreamEvent> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::map<std::uint64_t, WorkerActivityAccum> activity_;
};

// The last line of a traceback that is not blank (only Unicode white
// space), without its line end ("\n" or "\r\n") but otherwise as written;
// nullopt if none.
std::optional<std::string> last_nonblank_line(std::string_view traceback);

}  // namespace zelkor::core::scheduler
