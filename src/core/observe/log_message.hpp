#pragma once
// The text of a log event's message: what fmt would write, with the usual
// line (plain "{}" fields over texts and integers) written without fmt's
// parser and argument dispatch, several times per task at info level.

#include <string>

#include <fmt/format.h>

namespace zelkor::core {

// Appends to `out` what fmt::vformat_to would; any format but the plain kind
// goes through fmt.
void vformat_log_message(fmt::memory_buffer& out, fmt::string_view format, fmt::format_args args);
void vformat_log_message(std::string& out, fmt::string_view format, fmt::format_args args);

}  // namespace zelkor::core
