#pragma once
// Numeric arrays as values. An ArrayMeta describes an array's bytes either
// borrowed from a foreign object (any layout) or owned in one shared,
// immutable block (always C order). It converts to a SerializedValue whose
// header is the array header, and back:
//
//   offset  width  content (little-endian)
//   0       8      "ZLKRNPY1"
//   8       4      item size, u32
//   12      2      L = byte length of the element-type text, u16
//   14      L      element-type text, UTF-8
//   14+L    2      N = number of dimensions, u16
//   16+L    8*N    extents, u64 each, first dimension first
//
// Strides are not stored: the data buffer is always in C order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/shared_bytes.hpp"
#include "core/wire/values.hpp"

namespace zelkor::core {

inline constexpr std::string_view kArrayMagic = "ZLKRNPY1";

// Array bytes borrowed from a foreign object that keeps them alive.
struct BorrowedArrayData {
  const std::uint8_t* data = nullptr;
  ForeignRef owner;
};

struct ArrayMeta {
  std::variant<BorrowedArrayData, SharedBytes> data;
  std::string dtype;
  std::vector<std::uint64_t> shape;
  // Byte step per dimension, one per extent; may be negative.
  std::vector<std::int64_t> strides;
  std::uint64_t itemsize = 0;

  // An owned array in C order.
  static ArrayMeta owned(SharedBytes bytes, std::string dtype, std::vector<std::uint64_t> shape,
                         std::uint64_t itemsize);

  bool is_owned() const noexcept { return std::holds_alternative<SharedBytes>(data); }
  const std::uint8_t* data_ptr() const noexcept;

  // Header, one C-order data buffer (none when the array holds no bytes) and
  // its item size. Owned data is lent as an immutable zero-copy buffer,
  // borrowed C-contiguous data as a zero-copy buffer; any other borrowed
  // layout is gathered into an owned buffer.
  SerializedValue to_serialized() const;

  // The array in owned form, or nullopt when the header is not an array
  // header. The data is the first data buffer, copied; its length is not
  // compared with the shape (see check_data).
  static std::optional<ArrayMeta> from_serialized(const SerializedValue& value);

  // For owned data: an error (kInvalidArgument) unless the block holds at
  // least the extents × item size bytes the shape needs (computed without
  // overflow).
  // Anything that builds an array view over the data calls this first.
  Result<void> check_data() const;
};

// Product of the extents times the item size; an error when it overflows u64.
Result<std::uint64_t> array_byte_size(std::span<const std::uint64_t> shape, std::uint64_t itemsize);

// Strides of a C-order array: the last is the item size, each earlier one the
// next times the next extent (wrapping like the producer's arithmetic).
std::vector<std::int64_t> c_order_strides(std::span<const std::uint64_t> shape, std::uint64_t itemsize);

// The array header for these fields (item size, text length and dimension
// count truncated to their widths; producers stay within them).
Bytes encode_array_header(std::uint64_t itemsize, std::string_view dtype, std::span<const std::uint64_t> shape);

struct ArrayHeader {
  std::uint64_t itemsize = 0;
  std::string dtype;
  std::vector<std::uint64_t> shape;
};
// nullopt unless `header` is an array header; bytes after the extents are ignored.
std::optional<ArrayHeader> parse_array_header(std::span<const std::uint8_t> header);

}  // namespace zelkor::core
