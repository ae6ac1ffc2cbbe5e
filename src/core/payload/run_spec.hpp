#pragma once
// The byte layout of a task's payload, the run_spec: the function pickle's
// length as a little-endian u32, the function pickle, then the argument
// pickle up to the end. No magic, version or trailer. Nothing here touches
// Python.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/shared_bytes.hpp"

namespace zelkor::core::payload {

inline constexpr std::size_t kRunSpecLengthBytes = 4;
inline constexpr std::string_view kRunSpecTooShort = "run_spec too short";
inline constexpr std::string_view kRunSpecTruncated = "run_spec truncated";

struct RunSpecParts {
  std::span<const std::uint8_t> function;
  std::span<const std::uint8_t> arguments;  // may be empty; unpickling it then fails
};

// The two pickles of a run_spec (views into it), or the text of the first
// rule it breaks (kInvalidArgument): kRunSpecTooShort, then kRunSpecTruncated.
Result<RunSpecParts> split_run_spec(std::span<const std::uint8_t> run_spec);

// Joins the pickles into one shared block of 4 + F + A bytes. A function
// pickle of 4 GiB or more does not fit the length field and is refused
// (never truncated), with kOutOfRange.
Result<core::SharedBytes> encode_run_spec(std::span<const std::uint8_t> function,
                                          std::span<const std::uint8_t> arguments);

}  // namespace zelkor::core::payload
