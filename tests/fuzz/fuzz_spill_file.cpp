// Parses arbitrary bytes as a spill file read back from disk. A broken file
// must give an error naming the key, never a crash or an allocation sized by
// a count stored in the file; a file that parses lays its header and buffers
// out in order within the file, and the bytes they cover are exactly the
// file's records (anything after the last record is ignored).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "worker/spill/spill_file.hpp"

using namespace zelkor::worker::spill;

namespace {

constexpr std::uint64_t kLenField = 8;

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto layout = parse_spill_file(ByteView(data, size), "key-x");
  if (!layout) {
    if (layout.error().kind != IoErrorKind::InvalidData || layout.error().text.find("key-x") == std::string::npos) {
      std::abort();
    }
    return 0;
  }
  // Walk the records again: each range starts right after its length field.
  std::uint64_t p = 0;
  if (layout->header.offset != kLenField || load_le64(data) != layout->header.len) std::abort();
  p = kLenField + layout->header.len;
  if (p + kLenField > size || load_le64(data + p) != layout->buffers.size()) std::abort();
  p += kLenField;
  for (const BufferRange& r : layout->buffers) {
    if (p + kLenField > size || load_le64(data + p) != r.len || r.offset != p + kLenField) std::abort();
    p = r.offset + r.len;
    if (p > size) std::abort();
  }
  return 0;
}
