// Feeds arbitrary bytes to a frame decoder whole and again in pieces, by
// feeding or by filling the decoder's room: both must give the same frames
// and the same error, and once every frame is dropped the in-flight count
// must be back at 0. Malformed bytes must give an error, never a crash or
// an allocation the input cannot justify.
//
// Layout: a piece length byte (0 for 256), a byte whose low bit asks for
// room filling, then the bytes of the stream.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "frame_decoding.hpp"

using namespace zelkor;
using comm::framing::FrameDecoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = data[0] == 0 ? 256 : data[0];
  const bool direct = (data[1] & 1) != 0;
  const std::span<const std::uint8_t> stream(data + 2, size - 2);
  std::vector<std::size_t> cuts;
  for (std::size_t at = piece; at < stream.size(); at += piece) cuts.push_back(at);
  std::atomic<std::int64_t> counter{0};
  {
    // Limit the frames to 4 MiB so that no input asks for more.
    FrameDecoder whole(std::uint64_t{1} << 22, counter);
    FrameDecoder pieces(std::uint64_t{1} << 22, counter);
    auto a = test::decode_in_pieces(whole, stream, {}, false);
    auto b = test::decode_in_pieces(pieces, stream, cuts, direct);
    if (!test::same_items(a, b)) std::abort();
  }
  if (counter.load() != 0) std::abort();
  return 0;
}
