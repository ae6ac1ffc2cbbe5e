#pragma once
// A role's store of its recent captured log records: at most `capacity`
// entries, the oldest overwritten first, searched newest-first by LogFilter.
// Owned by one role (the scheduler thread, or a worker under its state lock).

#include <cstdint>
#include <optional>
#include <string>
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

  bool matches(const LogEntry& entry) const noexcept;
};

// Message texts of records the buffers of this thread let go of, for the
// capture on the same thread to write the next messages into: once a
// buffer is full, a captured record costs no allocation of its own.
// Empty when none is kept.
std::string spare_log_text() noexcept;
// The same for the records' targets.
std::string spare_log_target() noexcept;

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
  void push(LogEntry&& entry, SpareLogTexts& spares);

  BoundedRing<LogEntry> ring_;
  std::uint64_t total_added_ = 0;
  std::uint64_t error_log_count_ = 0;
};

}  // namespace zelkor::core
