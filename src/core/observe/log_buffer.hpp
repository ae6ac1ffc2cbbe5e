#pragma once
// A role's store of its recent captured log records: at most `capacity`
// entries, the oldest overwritten first, searched newest-first by LogFilter.
// Owned by one role (the scheduler thread, or a worker under its state lock).

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bounded_ring.hpp"
#include "core/observe/log_entry.hpp"

namespace zelkor::core {

struct SpareLogTexts;

inline constexpr std::uint64_t kDefaultLogBufferCapacity = 50000;

// ZELKOR_LOG_BUFFER_CAPACITY as text (nothing when unset or not UTF-8) to a
// capacity: an unsigned decimal with an optional "+"; anything else and 0
// give the default.
std::uint64_t log_buffer_capacity_from_text(std::optional<std::string_view> text) noexcept;

struct LogFilter {
  std::optional<LogLevel> min_level;
  std::optional<std::uint64_t> since_ns;  // entries strictly after this time
  std::optional<std::string> target_contains;
  std::optional<std::string> message_contains;
  // Nothing: every source; Scheduler: the scheduler only; Worker: that worker only.
  std::optional<LogSource> source;
  std::uint64_t limit = 0;  // most entries returned

  bool matches(const LogEntry& entry) const noexcept {
    return matches(entry.level, entry.timestamp_ns, entry.target, entry.message, entry.source);
  }
  bool matches(LogLevel level, std::uint64_t timestamp_ns, std::string_view target, std::string_view message,
               const LogSource& source) const noexcept;
};

// Message texts of records the buffers of this thread took in (a buffer
// keeps its own copy), for the capture on the same thread to write the next
// messages into: a captured record then costs no allocation of its own.
// Empty when none is kept.
std::string spare_log_text() noexcept;
// The same for the records' targets.
std::string spare_log_target() noexcept;

// The texts of a buffer's records, one after the other in large blocks, in
// the order the records came: a record's texts are never allocated on their
// own, and a block goes once every record in it is gone.
class LogTextBlocks {
 public:
  struct Place {
    std::uint64_t block = 0;  // the block's number, counted from the first ever made
    std::size_t at = 0;
  };
  // Copies `a` then `b` side by side.
  Place add(std::string_view a, std::string_view b);
  const char* text(Place place) const noexcept { return blocks_[place.block - first_].data.get() + place.at; }
  // Lets go of the blocks before the one numbered `block`.
  void release_before(std::uint64_t block) noexcept;

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t used = 0;
  };
  std::deque<Block> blocks_;
  std::uint64_t first_ = 0;  // number of blocks_.front()
  Block spare_;              // the last block let go of, for the next one made
};

class LogBuffer {
 public:
  // Capacity from ZELKOR_LOG_BUFFER_CAPACITY, read at every call.
  LogBuffer();
  explicit LogBuffer(std::uint64_t capacity) noexcept : ring_(capacity) {}

  // Takes the entry; what it is left holding afterwards is unspecified.
  void push(LogEntry&& entry);
  // Each entry in order, as push.
  void push_all(std::vector<LogEntry>& entries);

  // The newest `limit` entries that pass the filter, oldest first.
  std::vector<LogEntry> query(const LogFilter& filter) const;

  std::uint64_t capacity() const noexcept { return ring_.capacity(); }
  std::size_t size() const noexcept { return ring_.size(); }
  std::uint64_t total_added() const noexcept { return total_added_; }
  std::uint64_t error_log_count() const noexcept { return error_log_count_; }

 private:
  // A record as kept: its target and message lie side by side in texts_.
  struct Slot {
    std::uint64_t timestamp_ns = 0;
    LogTextBlocks::Place text;
    std::size_t target_size = 0;
    std::size_t message_size = 0;
    LogLevel level = LogLevel::Info;
    LogSource source;
  };
  void push(LogEntry&& entry, SpareLogTexts& spares);
  std::string_view target_of(const Slot& slot) const noexcept {
    return {texts_.text(slot.text), slot.target_size};
  }
  std::string_view message_of(const Slot& slot) const noexcept {
    return {texts_.text(slot.text) + slot.target_size, slot.message_size};
  }

  BoundedRing<Slot> ring_;
  LogTextBlocks texts_;
  std::uint64_t total_added_ = 0;
  std::uint64_t error_log_count_ = 0;
};

}  // namespace zelkor::core
