#pragma once
// Log capture: a role's thread hook that turns the log events the capture
// filter accepts into LogEntry records and hands them, without ever waiting,
// over a bounded queue to the role's drain task (which moves them into its
// LogBuffer). Independent of the standard-error output.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "core/base/bounded_queue.hpp"
#include "core/observe/log.hpp"
#include "core/observe/log_entry.hpp"

namespace zelkor::core {

inline constexpr std::size_t kLogCaptureQueueCapacity = 1000;

// ZELKOR_LOG_CAPTURE_LEVEL as text (nothing when unset or not UTF-8) to the
// capture level; anything that is not a level gives Info.
LogLevel capture_level_from_text(std::optional<std::string_view> text) noexcept;

// The process's capture level, read from the environment on first use.
LogLevel capture_level() noexcept;

// The capture filter for a given capture level: the program's own targets
// (beginning with "zelkor") and its topic targets, at or above the level.
bool capture_wants(LogLevel level, std::string_view target, LogLevel capture_level) noexcept;
inline bool capture_wants(LogLevel level, std::string_view target) noexcept {
  return capture_wants(level, target, capture_level());
}

// The receiving end of a role's capture queue. The queue is bounded so that
// a flood of lines cannot grow memory without limit; what it refuses is
// counted and reported in the buffer rather than lost without a trace.
class LogEntryReceiver {
 public:
  LogEntryReceiver() = default;
  LogEntryReceiver(BoundedQueueReceiver<LogEntry> queue, LogSource source)
      : queue_(std::move(queue)), source_(std::move(source)) {}

  // Replaces `out` with every waiting record in arrival order, followed, when
  // the full queue refused records since the last drain, by one warning
  // record naming how many.
  void drain_into(std::vector<LogEntry>& out);
  std::vector<LogEntry> drain() {
    std::vector<LogEntry> out;
    drain_into(out);
    return out;
  }

 private:
  BoundedQueueReceiver<LogEntry> queue_;
  LogSource source_;
};

// The text of the record that reports `count` records refused by a full queue.
std::string dropped_log_records_text(std::uint64_t count);

// The sending end of one role's capture queue plus the role's source. Copies
// share the queue, so one layer may be installed on several threads.
class LogCaptureLayer {
 public:
  static std::pair<LogCaptureLayer, LogEntryReceiver> make(LogSource source);

  // The event hook: builds and tries to send one entry when the filter
  // accepts the event; dropped silently when the queue is full or closed.
  void on_event(LogLevel level, std::string_view target, std::string_view message) const;
  // The same for an event the filter accepted, its text written already,
  // from the thread whose state `thread` is.
  void capture(LogThread& thread, LogLevel level, std::string_view target, std::string&& message) const;
  void capture(LogThread& thread, LogLevel level, std::string_view target, std::string_view message) const;

  // Whether an event captured now would be dropped (a full queue, counted
  // as a drop here, or a receiver gone): its text need not be written.
  bool refuses() const { return sender_.refuses(); }

  // The layer as a thread hook, and installing it on the calling thread.
  LogHook hook() const;
  void install() const { set_thread_log_hook(hook()); }

  const LogSource& source() const noexcept { return source_; }

 private:
  LogCaptureLayer(BoundedQueueSender<LogEntry> sender, LogSource source)
      : sender_(std::move(sender)), source_(std::move(source)) {}

  BoundedQueueSender<LogEntry> sender_;
  LogSource source_;
};

}  // namespace zelkor::core
