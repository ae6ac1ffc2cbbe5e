#pragma once
// Writes records blobs field by field for tests: each call appends one field
// in the blob's little-endian layout, so a test spells out exactly the bytes
// it feeds (and can cut them anywhere).

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace records_blob {

class Blob {
 public:
  Blob& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Blob& u32(std::uint32_t v) { return le(v, 4); }
  Blob& i64(std::int64_t v) { return le(static_cast<std::uint64_t>(v), 8); }
  Blob& f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return le(bits, 8);
  }
  Blob& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  Blob& coord(std::initializer_list<std::uint32_t> values) {
    u8(static_cast<std::uint8_t>(values.size()));
    for (std::uint32_t v : values) u32(v);
    return *this;
  }
  Blob& strings(std::initializer_list<std::string_view> texts) {
    u32(static_cast<std::uint32_t>(texts.size()));
    for (std::string_view t : texts) str(t);
    return *this;
  }
  // A chunk's head: grammar 1, names, dependency names and functions.
  Blob& chunk(std::initializer_list<std::string_view> names, std::initializer_list<std::string_view> dependency_names,
              std::initializer_list<std::string_view> functions) {
    u8(1);
    strings(names);
    strings(dependency_names);
    return strings(functions);
  }
  // A record's head up to its argument count: a function of the table.
  Blob& record(std::uint32_t name, std::initializer_list<std::uint32_t> coords, std::uint32_t function,
                std::uint8_t arguments) {
    u32(name).coord(coords).u8(0).u32(function);
    return u8(arguments);
  }
  // The same for the identity function.
  Blob& identity_record(std::uint32_t name, std::initializer_list<std::uint32_t> coords, std::uint8_t arguments) {
    u32(name).coord(coords).u8(2);
    return u8(arguments);
  }
  // Slots.
  Blob& dep(std::uint32_t index, std::initializer_list<std::uint32_t> coords) { return u8(0).u32(index).coord(coords); }
  Blob& number(std::int64_t v) { return u8(4).u8(0).i64(v); }
  Blob& real(double v) { return u8(4).u8(1).f64(v); }

  std::vector<std::uint8_t> bytes;

 private:
  Blob& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
};

// The head of a blob: version 1 and the chunk count.
inline Blob blob(std::uint32_t chunks) {
  Blob b;
  b.u8(1).u32(chunks);
  return b;
}

}  // namespace records_blob
