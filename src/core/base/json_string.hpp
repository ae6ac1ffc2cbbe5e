#pragma once
// JSON string literals for the texts we write by hand (reports, dumps, the
// map metadata): one escaping rule everywhere.

#include <string>
#include <string_view>

namespace zelkor::core {

// `text` as a JSON string literal, quotes included. Quotes, backslashes and
// control characters are escaped; other bytes go through unchanged.
void append_json_string(std::string& out, std::string_view text);

// As append_json_string, each malformed UTF-8 sequence written as U+FFFD:
// for texts from outside (request paths), so that the JSON stays valid.
void append_json_string_lossy(std::string& out, std::string_view text);

}  // namespace zelkor::core
