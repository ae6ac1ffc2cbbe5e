/*
 * Sends a role thread's log events to the role's capture and also prints Error events while the
 * environment configures no log on standard error, a choice made once at installation and copied
 * into the hook's callbacks.
 */
#include "python/role_logs.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/base/clock.hpp"

namespace zelkor::python {

namespace {

// An empty NO_COLOR counts as unset, so only a non-empty value turns colors off.
bool colors_wanted() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

}  // namespace

void install_role_log_hook(const core::LogCaptureLayer& capture) {
  const bool print_errors = !core::stderr_log_settings_from_env().has_value();
  const bool color = colors_wanted();
  const core::LogLevel capture_level = core::capture_level();
  core::LogHook hook;
  hook.wants = [print_errors](core::LogLevel level, std::string_view target) {
    // An Error event passes even when the capture's filter refuses it, as it still has to be
    // printed.
    return core::capture_wants(level, target) || (print_errors && level == core::LogLevel::Error);
  };
  hook.on_event = [capture, print_errors, color](core::LogLevel level, std::string_view target,
                                                 std::string_view message) {
    capture.on_event(level, target, message);
    if (print_errors && level == core::LogLevel::Error) {
      std::string line = core::format_log_line(core::wall_clock_now_ns(), level, target, message, color);
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  };
  // Error is the highest level: the capture's level is the lowest either wants.
  hook.floor = capture_level;
  core::set_thread_log_hook(std::move(hook));
}

void remove_role_log_hook() { core::set_thread_log_hook({}); }

}  // namespace zelkor::python
