/*
 * Splits a run_spec into its two pickles and joins two pickles into one. Both directions use the
 * same four length bytes, lowest first, so either must change together with the other. Splitting
 * copies nothing: the parts stay valid only as long as the caller's bytes.
 */
#include "core/payload/run_spec.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace zelkor::core::payload {

Result<RunSpecParts> split_run_spec(std::span<const std::uint8_t> run_spec) {
  if (run_spec.size() < kRunSpecLengthBytes) return fail(std::string(kRunSpecTooShort), ErrorCode::kInvalidArgument);
  // Each byte is widened before its shift, so the top one cannot reach an int's sign bit. Bytes 5,
  // 1, 0, 0 give 5 + 256 = 261.
  const std::size_t f = std::size_t{run_spec[0]} | std::size_t{run_spec[1]} << 8 | std::size_t{run_spec[2]} << 16 |
                        std::size_t{run_spec[3]} << 24;
  // Subtracting cannot wrap after the check above, and a huge f cannot overflow a sum.
  if (run_spec.size() - kRunSpecLengthBytes < f) {
    return fail(std::string(kRunSpecTruncated), ErrorCode::kInvalidArgument);
  }
  return RunSpecParts{run_spec.subspan(kRunSpecLengthBytes, f), run_spec.subspan(kRunSpecLengthBytes + f)};
}

Result<core::SharedBytes> encode_run_spec(std::span<const std::uint8_t> function,
                                          std::span<const std::uint8_t> arguments) {
  if (function.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(fmt::format("function pickle of {} bytes does not fit the run_spec's 32-bit length field",
                            function.size()),
                ErrorCode::kOutOfRange);
  }
  std::uint8_t* out = nullptr;
  core::SharedBytes spec =
      core::SharedBytes::uninitialized(kRunSpecLengthBytes + function.size() + arguments.size(), &out);
  const auto f = static_cast<std::uint32_t>(function.size());
  out[0] = static_cast<std::uint8_t>(f);
  out[1] = static_cast<std::uint8_t>(f >> 8);
  out[2] = static_cast<std::uint8_t>(f >> 16);
  out[3] = static_cast<std::uint8_t>(f >> 24);
  // An empty span may carry a null pointer, which memcpy must not get even for zero bytes.
  if (!function.empty()) std::memcpy(out + kRunSpecLengthBytes, function.data(), function.size());
  if (!arguments.empty()) std::memcpy(out + kRunSpecLengthBytes + function.size(), arguments.data(), arguments.size());
  return spec;
}

}  // namespace zelkor::core::payload
