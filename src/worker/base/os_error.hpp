#pragma once
// The system's error texts as the worker's log lines show them.

#include <string>

namespace zelkor::worker {

// "No such file or directory (os error 2)".
std::string os_error_text(int err);
// Os { code: 2, message: "No such file or directory" }
std::string os_error_debug(int err);

}  // namespace zelkor::worker
