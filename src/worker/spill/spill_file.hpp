#pragma once
// Spill files: one value per file, written by the spill pipeline and by
// values received straight to disk, read back by the unspill pipeline and by
// sends of spilled values. All integers are u64 little-endian:
//
//   header_len H | header (H bytes) | buffer_count N | N x (len L | container)
//
// Each record holds one compression container (a raw one when compression
// is off; a record of length 0 is an empty buffer). Nothing follows the last
// record; readers ignore whatever does.
//
// Two process-wide locks order the work of every worker in the process:
// disk_mutex() over each spill write and each unspill read, codec_mutex()
// over spill compression and unspill decoding. No code holds both; where the
// interpreter lock is needed under codec_mutex() it is taken after it.
//
// Files are created 0600 and never through a symbolic link. A write that
// fails removes what it wrote. Readers take the allocation size from the
// file's metadata only, never from a length stored in the file.

#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/shared_bytes.hpp"
#include "core/base/types.hpp"
#include "core/wire/values.hpp"
#include "runtime/async.hpp"

namespace zelkor::worker::spill {

using ByteView = std::span<const std::uint8_t>;

enum class IoErrorKind : std::uint8_t {
  Os,             // the system's error; `text` is its message
  UnexpectedEof,  // the file ended before its size had been read
  InvalidData,    // malformed file or undecodable container
  Other,          // the blocking job itself failed
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;
  int os_code = 0;  // errno for kind Os
  friend bool operator==(const IoError&, const IoError&) = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

std::mutex& disk_mutex() noexcept;
std::mutex& codec_mutex() noexcept;

struct BufferRange {
  std::uint64_t offset = 0;  // of the container within the file's bytes
  std::uint64_t len = 0;
  friend bool operator==(const BufferRange&, const BufferRange&) = default;
};

struct SpillLayout {
  BufferRange header;
  std::vector<BufferRange> buffers;
};

// Locates the header and the containers in a whole file's bytes. Errors
// (InvalidData) name `key`.
IoResult<SpillLayout> parse_spill_file(ByteView bytes, std::string_view key);

struct WriteTimes {
  std::uint64_t write_ns = 0;  // open, writes and page-cache release; no lock wait, no sync
  std::uint64_t fsync_ns = 0;
  std::uint64_t mutex_wait_ns = 0;
};

// One container as the stretches of memory it lies in, in order.
using ContainerPieces = std::vector<ByteView>;

// Writes the file under disk_mutex(), creating or truncating `path`; syncs
// the data to the device when `fsync`, then asks the system to drop the
// file's pages from its cache. On failure the file is removed.
IoResult<WriteTimes> write_spill_file(const std::string& path, ByteView header,
                                      std::span<const ContainerPieces> containers, bool fsync);

// The whole file, for the unspill reader: read under disk_mutex(), parsed
// after the lock is released.
struct FileBytes {
  core::SharedBytes data;
  core::Bytes header;
  std::vector<BufferRange> ranges;
  std::uint64_t read_ns = 0;  // open and reads, not the lock wait
  std::uint64_t size = 0;
  std::uint64_t mutex_wait_ns = 0;
};
IoResult<FileBytes> read_file_only(const std::string& path, std::string_view key);

// A spilled value read back whole (header and decoded buffers), without
// disk_mutex(); decoding takes codec_mutex().
struct SpillFileValue {
  core::SerializedValue value;
  std::uint64_t read_ns = 0;
  std::uint64_t decompress_ns = 0;
  std::uint64_t size = 0;
};
IoResult<SpillFileValue> read_spill_file_blocking(const std::string& path, std::string_view key);
// The same on the blocking pool; a failed job is an error of kind Other.
runtime::Async<IoResult<SpillFileValue>> read_spill_file(std::string path, core::TaskKey key);

}  // namespace zelkor::worker::spill
