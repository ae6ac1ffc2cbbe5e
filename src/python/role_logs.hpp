#pragma once
// The log hook of a role thread (a scheduler's or a worker's): the role's
// capture, under its own filter, and, while the process has no formatted
// output on standard error (ZELKOR_LOG unset), the thread's error events on
// standard error, so that a role's failures are seen without any setting.
// With ZELKOR_LOG set, the process output prints them under its directives.

#include "core/observe/log_capture.hpp"

namespace zelkor::python {

// Installs the hook on the calling thread; it goes with the thread, or with
// remove_role_log_hook.
void install_role_log_hook(const core::LogCaptureLayer& capture);
void remove_role_log_hook();

}  // namespace zelkor::python
