#pragma once
// The records blob: a compact binary form of a collection's tasks (names,
// dependency names, function pickles, and per task a record whose arguments
// are slots: dependency references, numbers, index tuples with slices,
// integer tuples and lists). This is its reader: a pure decoder over bytes
// the caller keeps alive, run without the interpreter lock. Every error ends
// the decoding of the whole blob and comes back as its text; declared
// counts and lengths are checked against the bytes left before anything is
// taken, and nothing is reserved from them.
//
// All integers are little-endian. string: u32 length and UTF-8 bytes;
// bytes: u32 length and the bytes; coord: u8 count n and n u32.
//
//   blob    u8 version (1), u32 chunk count, chunks; bytes after the last
//           chunk are ignored
//   chunk   u8 grammar (1), u32 N, N names, u32 D, D dependency names,
//           u32 F, F function pickles (appended to the blob-wide table),
//           u32 R, R records
//   record  u32 name index, coord, u8 compute tag (0: u32 function index
//           relative to the chunk's base follows; 2: the identity function),
//           u8 argument count A, A slots
//   slot    u8 tag: 0 dependency (u32 dependency-name index, coord);
//           1 index tuple (u8 n, n elements: 0 slice with three parts, each
//           a u8 presence flag and an i64 when the flag is not 0, or 1 i64);
//           2 integer tuple (u8 n, n i64); 3 list (u32 n, n slots);
//           4 number (u8 kind: 0 i64, 1 f64)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/shared_bytes.hpp"
#include "core/payload/pickle_emit.hpp"

namespace zelkor::core::records_proto {

// List slots nest at most this deep; deeper ones are a decoding error.
inline constexpr std::size_t kMaxListDepth = 100;

// The most bytes the tasks of one blob may come to: their key texts, the
// key texts of their dependencies and, per task, its function pickle (each
// task's run_spec holds a copy of it). A record is a few bytes that may name
// a long text or a large pickle again, so a small blob could otherwise ask
// for gigabytes. The graph a blob stands for, sent as one graph message,
// could not be larger than a message frame (1 GiB) either.
inline constexpr std::uint64_t kMaxDecodedBytes = std::uint64_t{1} << 30;

// One task before its task specification is built.
struct Pending {
  // The Tuple of the record's argument values, or a finished argument pickle.
  std::variant<pickle_emit::PickleValue, Bytes> arguments;
  std::string key;
  // In the order the dependency slots occur (depth first), duplicates kept.
  std::vector<std::string> dependencies;
  // Shared with the other tasks of the same function.
  SharedBytes function;
  // The task group; absent for tasks that do not come from a chunk.
  std::optional<std::string> group;
};

// A bounds-checked cursor over borrowed bytes.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  Result<std::uint8_t> u8();
  Result<std::uint32_t> u32();
  Result<std::int64_t> i64();
  Result<double> f64();
  Result<std::vector<std::uint32_t>> coord();
  // A view of the next bytes field.
  Result<std::span<const std::uint8_t>> varbytes();
  // The next string field, checked to be UTF-8.
  Result<std::string> string();

  std::size_t position() const noexcept { return position_; }

 private:
  Result<std::span<const std::uint8_t>> take(std::size_t n);

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// The text Python's repr gives for the tuple of the name and the
// coordinates: "('x',)" or "('x', 0, 3)". The name is not escaped.
std::string key_string(std::string_view name, std::span<const std::uint32_t> coords);

// One slot's value; the keys of its dependency slots are appended to
// `dependencies`.
Result<pickle_emit::PickleValue> decode_slot(Reader& reader, std::span<const std::string> dependency_names,
                                             std::vector<std::string>& dependencies);

// Every task of the blob in order (chunk by chunk, record by record). Chunk c
// belongs to group_names[c] when that entry exists and is present. The
// identity pickle joins the function table when the first record that asks
// for the identity function is decoded. Tasks that would come to more than
// `max_decoded` bytes (counted as kMaxDecodedBytes says) are an error,
// found before the texts past the limit are made.
Result<std::vector<Pending>> decode_blob(std::span<const std::uint8_t> blob,
                                         std::span<const std::optional<std::string>> group_names,
                                         const SharedBytes& identity_function,
                                         std::uint64_t max_decoded = kMaxDecodedBytes);

}  // namespace zelkor::core::records_proto
