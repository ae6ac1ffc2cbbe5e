#pragma once
// The termination dump's text form: compact JSON (no blanks, no line
// breaks) whose object members are written in ascending byte order of their
// names at every level, whatever order they were added in. Readers of a dump
// can then compare dumps line by line.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/base/error.hpp"

namespace zelkor::worker::death_dump {

// Fails when a string or member name is not valid UTF-8: the dump is text,
// and a reader must be able to parse all of it back.
core::Result<std::string> serialize_sorted(const boost::json::value& value);

// `text` as a JSON string literal, quotes included.
std::string json_quote(std::string_view text);

}  // namespace zelkor::worker::death_dump
