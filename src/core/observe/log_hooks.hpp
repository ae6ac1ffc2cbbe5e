#pragma once
// What the log roles need beyond the facade: carrying a thread's hook over to
// other threads, asking whether the process output prints an event, and the
// role output's filter. Kept out of log.hpp, which nearly everything includes.

#include <memory>
#include <string_view>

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

// Whether the process-wide standard-error output is installed and prints
// events of this level and target.
bool stderr_output_wants(LogLevel level, std::string_view target) noexcept;

// As parse_log_directives, with `fallback` as the default level unless the
// text gives one of its own (a bare level, or "off").
LogDirectives parse_log_directives_or(std::string_view text, LogLevel fallback);

}  // namespace zelkor::core
