#pragma once
// A log capture for tests that check what is logged.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/observe/log.hpp"

namespace zelkor::core {

// Records every log event of this thread while alive.
class LogCapture {
 public:
  struct Entry {
    LogLevel level;
    std::string target;
    std::string message;
  };
  LogCapture() {
    LogHook hook;
    hook.wants = [](LogLevel, std::string_view) { return true; };
    // Work the thread hands to the blocking pool logs here too, possibly
    // after the capture is gone: the hook keeps the records alive.
    hook.on_event = [state = state_](LogLevel level, std::string_view target, std::string_view message) {
      std::lock_guard lock(state->mutex);
      state->entries.push_back({level, std::string(target), std::string(message)});
    };
    hook.floor = LogLevel::Trace;
    set_thread_log_hook(std::move(hook));
  }
  ~LogCapture() { set_thread_log_hook(LogHook{}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> messages(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& e : entries)
      if (e.target == target) out.push_back(e.message);
    return out;
  }
  bool has(LogLevel level, std::string_view target, std::string_view message) const {
    for (const auto& e : entries)
      if (e.level == level && e.target == target && e.message == message) return true;
    return false;
  }
  bool any_containing(std::string_view part) const {
    for (const auto& e : entries)
      if (e.message.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Entry> entries;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();

 public:
  std::vector<Entry>& entries = state_->entries;
};

}  // namespace zelkor::core
