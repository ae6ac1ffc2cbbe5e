#pragma once
// Values received from a peer as compression containers, written straight
// to a spill file of the worker's spill directory, as the spill pipeline
// writes them. The file is named by the worker's spill-name rule (the key
// made safe for a file name, never the raw key) with "_recv.spill".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "worker/spill/spill_file.hpp"

namespace zelkor::worker::spill {

// "<dir>/<safe key>_<counter>_recv.spill"
std::string received_spill_path(std::string_view dir, std::string_view key, std::uint64_t counter);

struct ReceivedSpillFile {
  std::string path;
  std::uint64_t size = 0;  // bytes in the file
  WriteTimes times;
};

// Blocking. On failure no file is left.
IoResult<ReceivedSpillFile> write_received_to_disk(std::string_view dir, std::string_view key,
                                                   std::uint64_t counter, ByteView header,
                                                   std::span<const ByteView> containers, bool fsync);

}  // namespace zelkor::worker::spill
