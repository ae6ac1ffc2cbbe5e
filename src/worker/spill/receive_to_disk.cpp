/*
 * Stores a value that arrived as compression containers in one spill file. It works out the path
 * and the file's size itself and leaves layout, locking and cleanup to write_spill_file.
 */
#include "worker/spill/receive_to_disk.hpp"

#include <vector>

#include "core/worker/state.hpp"

namespace zelkor::worker::spill {

namespace {
constexpr std::string_view kSpillSuffix = ".spill";
}

std::string received_spill_path(std::string_view dir, std::string_view key, std::uint64_t counter) {
  std::string name = core::worker::spill_file_name(key, counter);
  // Cut first, so the name does not end in ".spill_recv.spill".
  if (name.ends_with(kSpillSuffix)) name.resize(name.size() - kSpillSuffix.size());
  name += "_recv.spill";
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

IoResult<ReceivedSpillFile> write_received_to_disk(std::string_view dir, std::string_view key,
                                                   std::uint64_t counter, ByteView header,
                                                   std::span<const ByteView> containers, bool fsync) {
  ReceivedSpillFile out;
  out.path = received_spill_path(dir, key, counter);
  std::vector<ContainerPieces> pieces;
  pieces.reserve(containers.size());
  // 16 covers the header length and the container count; each container adds its own 8-byte
  // length. A 10-byte header with containers of 100 and 50 bytes gives 26 + 108 + 58 = 192.
  out.size = 16 + header.size();
  for (ByteView c : containers) {
    pieces.push_back(ContainerPieces{c});
    out.size += 8 + c.size();
  }
  auto times = write_spill_file(out.path, header, pieces, fsync);
  if (!times) return std::unexpected(std::move(times.error()));
  out.times = *times;
  return out;
}

}  // namespace zelkor::worker::spill
