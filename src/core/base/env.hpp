#pragma once
// Reading settings from environment variables. Callers read once into a
// settings value; the parsers are pure so tests feed them text directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::core {

// The variable's text, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The text without the white space (in the Unicode sense, as UTF-8) around it.
std::string_view trim_white_space(std::string_view text) noexcept;

// An unsigned 64-bit decimal with an optional leading "+"; no spaces, no
// other sign. Empty text, a lone sign, any other character or an overflow
// give nothing.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) noexcept;

// A decimal floating-point number with an optional sign: no second sign, no
// hex form, no white space. "inf" and "nan" parse; a value out of the
// double's range gives nothing.
std::optional<double> parse_float(std::string_view text) noexcept;

}  // namespace zelkor::core
