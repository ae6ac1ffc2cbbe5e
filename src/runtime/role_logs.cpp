/*
 * Builds a log hook for the calling thread from the environment and a capture layer. The filter
 * text becomes directives, a predicate consults them, and accepted events are formatted and
 * written to stderr. Installing an empty hook undoes this.
 */
#include "runtime/role_logs.hpp"

#include <cstdio>
#include <string>

#include "core/base/clock.hpp"
#include "core/observe/log_hooks.hpp"

namespace zelkor::runtime {

core::LogDirectives role_output_directives(std::optional<std::string_view> log_filter) {
  return core::parse_log_directives_or(log_filter.value_or(std::string_view()), core::LogLevel::Error);
}

void install_role_log_hook(const core::LogCaptureLayer& capture) {
  const core::LogOutputEnv env = core::LogOutputEnv::from_env();
  // Shared because the predicate stored in the hook outlives this function and still reads the
  // directives.
  auto directives = std::make_shared<const core::LogDirectives>(
      role_output_directives(env.filter ? std::optional<std::string_view>(*env.filter) : std::nullopt));
  const bool color = env.color;
  // Printed here only what the process output leaves out.
  auto prints = [directives](core::LogLevel level, std::string_view target) {
    return directives->wants(level, target) && !core::stderr_output_wants(level, target);
  };
  core::LogHook hook;
  hook.capture = std::make_shared<const core::LogCaptureLayer>(capture);
  hook.wants = prints;
  hook.steady_wants = true;
  hook.on_event = [color](core::LogLevel level, std::string_view target, std::string_view message) {
    std::string line = core::format_log_line(core::wall_clock_now_ns(), level, target, message, color);
    // One fwrite per finished line: stdio locks the stream for the call, so lines from several
    // threads do not mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
  // The lower of the two levels, so the floor covers both capture and printing.
  core::LogLevel floor = core::capture_level();
  if (auto lowest = directives->lowest(); lowest && *lowest < floor) floor = *lowest;
  hook.floor = floor;
  core::set_thread_log_hook(std::move(hook));
}

void remove_role_log_hook() { core::set_thread_log_hook({}); }

}  // namespace zelkor::runtime
