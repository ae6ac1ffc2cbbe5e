/*
 * Turns arrays into serialized values and back, with an explicit header in front of the data
 * bytes. On the way out, to_serialized encodes the header, then lends the existing block where its
 * layout allows and otherwise gathers a strided array into a fresh C-order buffer. On the way in,
 * from_serialized parses the header and builds an owned array whose strides are computed from the
 * shape, since the header carries none. That path does not compare the data length with the shape,
 * so check_data has to run before elements are read through the result.
 */
#include "core/wire/array.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/utf8.hpp"

namespace zelkor::core {
namespace {

// Writes the host's byte order, which matches the header on a little-endian host. memcpy is needed
// because fields after the element-type text may be unaligned.
template <class T>
void put_le(std::uint8_t* at, T v) {
  std::memcpy(at, &v, sizeof(T));
}

// Does no bounds check: the caller must have shown that at + sizeof(T) bytes exist.
template <class T>
T get_le(std::span<const std::uint8_t> in, std::size_t at) {
  T v;
  std::memcpy(&v, in.data() + at, sizeof(T));
  return v;
}

// Extents × item size, or the largest u64 when that overflows: used only to
// tell empty arrays from the rest and never to size a copy of a block.
std::uint64_t saturating_byte_size(std::span<const std::uint64_t> shape, std::uint64_t itemsize) {
  auto size = array_byte_size(shape, itemsize);
  return size ? *size : UINT64_MAX;
}

// Walks from the last dimension, growing the expected step. With shape {3, 1, 4} and item size 8
// it wants stride 8, skips the extent of 1, then wants 32. An extent of 1 is never stepped over,
// so its stride may hold anything.
bool is_c_contiguous(const ArrayMeta& a) {
  std::int64_t expected = static_cast<std::int64_t>(a.itemsize);
  for (std::size_t d = a.shape.size(); d-- > 0;) {
    if (a.shape[d] == 1) continue;
    if (a.strides[d] != expected) return false;
    expected *= static_cast<std::int64_t>(a.shape[d]);
  }
  return true;
}

// Copies the elements of a non-empty strided array into `out` in C order.
void gather(const ArrayMeta& a, std::uint8_t* out) {
  const std::uint8_t* base = a.data_ptr();
  const std::size_t ndim = a.shape.size();
  const std::size_t item = static_cast<std::size_t>(a.itemsize);
  if (ndim == 0) {
    std::memcpy(out, base, item);
    return;
  }
  const std::size_t last = ndim - 1;
  const std::uint64_t row_len = a.shape[last];
  const std::int64_t row_stride = a.strides[last];
  std::vector<std::uint64_t> counter(last, 0);
  // Each pass copies one row along the last dimension. For shape {2, 3}, item size 4 and strides
  // {-12, 4}, the rows start at offsets 0 and -12, so offsets must stay signed.
  while (true) {
    std::int64_t offset = 0;
    for (std::size_t d = 0; d < last; ++d) offset += static_cast<std::int64_t>(counter[d]) * a.strides[d];
    const std::uint8_t* src = base + offset;
    if (row_stride == static_cast<std::int64_t>(item)) {
      std::memcpy(out, src, row_len * item);
      out += row_len * item;
    } else {
      for (std::uint64_t j = 0; j < row_len; ++j) {
        std::memcpy(out, src + static_cast<std::int64_t>(j) * row_stride, item);
        out += item;
      }
    }
    // Odometer over every dimension but the last, last one fastest.
    std::size_t d = last;
    while (d > 0) {
      --d;
      if (++counter[d] < a.shape[d]) break;
      counter[d] = 0;
      if (d == 0) return;
    }
    // A one-dimensional array has no outer counters, so its single row is the whole copy.
    if (last == 0) return;
  }
}

}  // namespace

Result<std::uint64_t> array_byte_size(std::span<const std::uint64_t> shape, std::uint64_t itemsize) {
  // A zero anywhere makes the product 0, whatever the other factors are.
  if (itemsize == 0 || std::find(shape.begin(), shape.end(), 0) != shape.end()) return 0;
  std::uint64_t size = itemsize;
  for (auto extent : shape) {
    if (__builtin_mul_overflow(size, extent, &size)) {
      return fail(fmt::format("array size overflows: shape {} with item size {}", shape, itemsize));
    }
  }
  return size;
}

// Shape {2, 3, 4} with item size 8 gives {96, 32, 8}. The running step is unsigned, so an
// oversized shape wraps instead of overflowing a signed value.
std::vector<std::int64_t> c_order_strides(std::span<const std::uint64_t> shape, std::uint64_t itemsize) {
  std::vector<std::int64_t> strides(shape.size());
  std::uint64_t step = itemsize;
  for (std::size_t d = shape.size(); d-- > 0;) {
    strides[d] = static_cast<std::int64_t>(step);
    step *= shape[d];
  }
  return strides;
}

Bytes encode_array_header(std::uint64_t itemsize, std::string_view dtype, std::span<const std::uint64_t> shape) {
  const auto dtype_len = static_cast<std::uint16_t>(dtype.size());
  const auto ndim = static_cast<std::uint16_t>(shape.size());
  // Sized from the truncated counts, the same ones that bound the writes below, so an oversized
  // input cannot write past the buffer.
  Bytes out(16 + dtype_len + 8 * std::size_t{ndim});
  std::uint8_t* p = out.data();
  std::memcpy(p, kArrayMagic.data(), 8);
  put_le(p + 8, static_cast<std::uint32_t>(itemsize));
  put_le(p + 12, dtype_len);
  if (dtype_len) std::memcpy(p + 14, dtype.data(), dtype_len);
  put_le(p + 14 + dtype_len, ndim);
  for (std::size_t d = 0; d < ndim; ++d) put_le(p + 16 + dtype_len + 8 * d, shape[d]);
  return out;
}

// Each length is checked before the field it covers is read: 14 bytes reach the text length, 16 +
// L the dimension count. Text "<f8" with two extents needs 16 + 3 + 16 = 35 bytes.
std::optional<ArrayHeader> parse_array_header(std::span<const std::uint8_t> h) {
  if (h.size() < 14 || std::memcmp(h.data(), kArrayMagic.data(), kArrayMagic.size()) != 0) return std::nullopt;
  const std::size_t dtype_len = get_le<std::uint16_t>(h, 12);
  if (h.size() < 16 + dtype_len) return std::nullopt;
  ArrayHeader out;
  out.itemsize = get_le<std::uint32_t>(h, 8);
  std::string_view dtype(reinterpret_cast<const char*>(h.data() + 14), dtype_len);
  if (check_utf8(dtype)) return std::nullopt;
  out.dtype.assign(dtype);
  const std::size_t ndim = get_le<std::uint16_t>(h, 14 + dtype_len);
  // Checked before the resize, so the count cannot claim more extents than the header holds.
  if (h.size() < 16 + dtype_len + 8 * ndim) return std::nullopt;
  out.shape.resize(ndim);
  for (std::size_t d = 0; d < ndim; ++d) out.shape[d] = get_le<std::uint64_t>(h, 16 + dtype_len + 8 * d);
  return out;
}

ArrayMeta ArrayMeta::owned(SharedBytes bytes, std::string dtype, std::vector<std::uint64_t> shape,
                           std::uint64_t itemsize) {
  ArrayMeta a;
  a.data = std::move(bytes);
  a.dtype = std::move(dtype);
  // Must come before shape is moved from on the next line.
  a.strides = c_order_strides(shape, itemsize);
  a.shape = std::move(shape);
  a.itemsize = itemsize;
  return a;
}

const std::uint8_t* ArrayMeta::data_ptr() const noexcept {
  if (const auto* owned = std::get_if<SharedBytes>(&data)) return owned->data();
  return std::get<BorrowedArrayData>(data).data;
}

SerializedValue ArrayMeta::to_serialized() const {
  SerializedValue out;
  out.header = encode_array_header(itemsize, dtype, shape);
  // The item size is squeezed into one byte: 0 becomes 1 and 800 becomes 255. The header keeps the
  // wider value.
  out.buffer_itemsizes.push_back(static_cast<std::uint8_t>(std::clamp<std::uint64_t>(itemsize, 1, 255)));
  const std::uint64_t nbytes = saturating_byte_size(shape, itemsize);
  if (nbytes == 0) return out;
  if (const auto* owned = std::get_if<SharedBytes>(&data)) {
    // Lent, not copied: the block never changes and lives as long as the
    // buffer holds it.
    if (owned->empty()) {
      out.buffers.emplace_back();
      return out;
    }
    // The aliasing constructor shares ownership of the block while pointing at the data, so the
    // block outlives this ArrayMeta if the buffer does.
    std::shared_ptr<void> holder(std::const_pointer_cast<std::uint8_t[]>(owned->block()),
                                 const_cast<std::uint8_t*>(owned->data()));
    out.zero_copy_buffers.push_back(ZeroCopyBuffer{ForeignRef(std::move(holder)), owned->data(), owned->size(), true});
    return out;
  }
  const auto& borrowed = std::get<BorrowedArrayData>(data);
  // A layout without one stride per extent cannot be followed; its producer
  // meant C order.
  if (strides.size() != shape.size() || is_c_contiguous(*this)) {
    out.zero_copy_buffers.push_back(ZeroCopyBuffer{borrowed.owner, borrowed.data, nbytes});
    return out;
  }
  Bytes gathered(static_cast<std::size_t>(nbytes));
  gather(*this, gathered.data());
  out.buffers.push_back(std::move(gathered));
  return out;
}

std::optional<ArrayMeta> ArrayMeta::from_serialized(const SerializedValue& value) {
  auto header = parse_array_header(value.header);
  if (!header) return std::nullopt;
  std::span<const std::uint8_t> bytes;
  // A zero-copy buffer wins over an owned one; with neither, the array gets empty data.
  if (!value.zero_copy_buffers.empty()) {
    bytes = value.zero_copy_buffers.front().span();
  } else if (!value.buffers.empty()) {
    bytes = value.buffers.front();
  }
  return owned(SharedBytes(bytes), std::move(header->dtype), std::move(header->shape), header->itemsize);
}

// Borrowed data carries no length, so only the overflow check applies to it. An owned {2, 3} array
// with item size 8 needs 48 bytes; a longer block passes.
Result<void> ArrayMeta::check_data() const {
  auto needed = array_byte_size(shape, itemsize);
  if (!needed) return fail(std::move(needed.error().message), ErrorCode::kInvalidArgument);
  const auto* owned = std::get_if<SharedBytes>(&data);
  if (owned && owned->size() < *needed) {
    return fail(fmt::format("array data holds {} bytes but shape {} with item size {} needs {}", owned->size(), shape,
                            itemsize, *needed),
                ErrorCode::kInvalidArgument);
  }
  return {};
}

}  // namespace zelkor::core
