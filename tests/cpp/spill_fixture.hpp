/*
 * Serves tests that write files and read them back byte for byte. A directory object lends its
 * path to the file helpers and deletes the tree when its scope ends, so it must outlive every use
 * of files in it. The builders append to a caller's byte vector, which can then be written out or
 * compared with what was read. The codec and the float64 generator supply values and payloads;
 * neither keeps state between calls.
 */
#pragma once
// Vocabulary of the spill tests: a private temporary directory, whole-file
// helpers, little-endian builders and a value codec with a failure mode.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/array.hpp"
#include "core/wire/data_value.hpp"
#include "worker/base/callbacks.hpp"

namespace zelkor::test {

using core::Bytes;

class SpillTempDir {
 public:
  SpillTempDir() {
    // mkdtemp overwrites the six trailing X characters in place, so the template must be a mutable
    // string that ends in them.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelkor-spill-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~SpillTempDir() {
    std::error_code ec;
    // The overload with an error code reports failure instead of throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the directory while the other object still uses it.
  SpillTempDir(const SpillTempDir&) = delete;
  SpillTempDir& operator=(const SpillTempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A file that cannot be opened reads as empty, just like an empty one; check file_exists where the
// difference matters.
inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void put_u64(Bytes& out, std::uint64_t v) {
  // Lowest byte first, whatever the host's byte order: 0x0102 appends 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void put_bytes(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline bool file_exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Raw bytes travel under the header "B"; arrays under their own header;
// foreign objects cannot be serialized.
class FakeCodec final : public worker::SerializeFn, public worker::DeserializeFn {
 public:
  core::Result<core::SerializedValue> serialize(const core::DataValue& value) const override {
    if (const auto* bytes = std::get_if<Bytes>(&value)) {
      core::SerializedValue v;
      v.header = bytes_of("B");
      v.buffers.push_back(*bytes);
      return v;
    }
    if (const auto* array = std::get_if<core::ArrayMeta>(&value)) return array->to_serialized();
    return core::fail("cannot pickle 'object'");
  }
  core::DataValue deserialize(core::SerializedValue value) const override {
    // The array header is tried first; any value it does not accept falls back to raw bytes, and
    // one without buffers becomes empty Bytes.
    if (auto array = core::ArrayMeta::from_serialized(value)) return core::DataValue(std::move(*array));
    return core::DataValue(value.buffers.empty() ? Bytes{} : std::move(value.buffers.front()));
  }
};

// n float64 values: a smooth ramp (compresses well) or pseudo-random bits.
inline Bytes float64_bytes(std::size_t n, bool compressible, std::uint64_t seed = 1) {
  Bytes out(n * 8);
  // The shifts below would keep a zero state at zero for good; the added 1 gives seed 0 a usable
  // start. Equal seeds give equal data.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t bits;
    if (compressible) {
      // The ramp restarts every 4096 values: i = 4095 gives 1023.75 and i = 4096 gives 0 again.
      const double d = static_cast<double>(i % 4096) * 0.25;
      std::memcpy(&bits, &d, 8);
    } else {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      bits = x;
    }
    std::memcpy(out.data() + i * 8, &bits, 8);
  }
  return out;
}

}  // namespace zelkor::test
