#pragma once
// The log hook of a role thread (a scheduler's or a worker's): the role's
// capture, under its own filter, and the role's own output on standard
// error, under ZELKOR_LOG's directives with error as the default level, so
// that a role's failures are printed unless a directive turns them down.
// What the process-wide output (ZELKOR_LOG) prints already is not printed
// twice.

#include "core/observe/log_capture.hpp"

namespace zelkor::runtime {

// The role output's filter for ZELKOR_LOG's text (nothing: unset or not
// UTF-8): its directives, with error as the default level unless the text
// gives a default of its own.
core::LogDirectives role_output_directives(std::optional<std::string_view> log_filter);

// Installs the hook on the calling thread; it goes with the thread, or with
// remove_role_log_hook.
void install_role_log_hook(const core::LogCaptureLayer& capture);
void remove_role_log_hook();

}  // namespace zelkor::runtime
