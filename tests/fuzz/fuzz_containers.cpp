// Decodes arbitrary bytes as one compression container, under a decoded-size
// limit. Malformed input must give an error, never a crash or an allocation
// the input cannot justify; what decodes stays within the limit and comes
// back unchanged through every writer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "comm/compression/containers.hpp"

using namespace zelkor::comm::compression;

namespace {
constexpr std::uint64_t kLimit = std::uint64_t{64} << 20;
const CodecParams kSmall{4096, 1, kLimit};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte says whether the legacy length-prefixed form is allowed.
  if (size == 0) return 0;
  const bool legacy = data[0] & 1;
  const ByteView input(data + 1, size - 1);
  auto decoded = decompress(input, legacy, kLimit);
  if (!decoded) {
    if (decoded.error().to_text().empty()) std::abort();
    return 0;
  }
  if (decoded->size() > kLimit) std::abort();
  for (const Bytes& again : {compress_parallel(*decoded, kSmall), compress_zstd(*decoded, kSmall),
                             compress_shuffled(*decoded, 4, 1, kSmall), raw(*decoded)}) {
    auto back = decompress(again, false, kLimit);
    if (!back || *back != *decoded) std::abort();
  }
  return 0;
}
