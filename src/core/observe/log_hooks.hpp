#pragma once
// What the log roles need beyond the facade: carrying a thread's hook over to
// other threads, asking whether the process output prints an event, and the
// role output's filter. Kept out of log.hpp, which nearly everything includes.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/observe/log.hpp"

namespace zelkor::core {

// The calling thread's hook (null when none). Work a role hands to other
// threads (executor threads, the blocking pool) takes it along, so that its
// lines reach the role's capture from whichever thread logs them.
std::shared_ptr<const LogHook> current_thread_log_hook() noexcept;

// Installs a hook on the calling thread for the guard's lifetime, then puts
// back the one it replaced. A null hook installs nothing.
class ScopedThreadLogHook {
 public:
  explicit ScopedThreadLogHook(std::shared_ptr<const LogHook> hook);
  ~ScopedThreadLogHook();
  ScopedThreadLogHook(const ScopedThreadLogHook&) = delete;
  ScopedThreadLogHook& operator=(const ScopedThreadLogHook&) = delete;

 private:
  std::shared_ptr<const LogHook> previous_;
};

// Texts of records the log buffers of a thread took in (a buffer keeps its
// own copy), for the captures on the same thread to write the next records
// into: a captured record then costs no allocation of its own. Messages and
// targets are kept apart, so that a target does not hold a message's room.
struct SpareLogTexts {
  std::vector<std::string> messages;
  std::vector<std::string> targets;
};
SpareLogTexts& spare_log_texts(LogThread& thread) noexcept;

// An empty text, with the room of a spare one when the list holds any.
inline std::string take_spare_log_text(std::vector<std::string>& spares) noexcept {
  if (spares.empty()) return {};
  std::string out = std::move(spares.back());
  spares.pop_back();
  return out;
}

// Whether the process-wide standard-error output is installed and prints
// events of this level and target.
bool stderr_output_wants(LogLevel level, std::string_view target) noexcept;

// As parse_log_directives, with `fallback` as the default level unless the
// text gives one of its own (a bare level, or "off").
LogDirectives parse_log_directives_or(std::string_view text, LogLevel fallback);

}  // namespace zelkor::core
