/*
 * Checks how array values turn into a header plus data buffers and back. Most tests build an
 * ArrayMeta, owned or borrowed from a Block of known doubles, serialize it, compare header bytes
 * and buffer pointers, then read it back and compare shape, strides and elements. Because element
 * i of a Block holds the value i, the doubles in a result show directly which source elements were
 * taken and in what order. Malformed headers are expected to be refused on reading, while data too
 * short for its shape is accepted there and reported only by check_data.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "core/wire/array.hpp"
#include "core/wire/data_value.hpp"

using namespace zelkor::core;

namespace {

// Doubles 0, 1, 2, ... in one block owned by a shared foreign object.
struct Block {
  // Shared with owner, so the doubles live as long as either reference does.
  std::shared_ptr<std::vector<double>> values;
  ForeignRef owner;
  explicit Block(std::size_t n) : values(std::make_shared<std::vector<double>>(n)) {
    std::iota(values->begin(), values->end(), 0.0);
    owner = ForeignRef(values);
  }
  // Takes an element index, not a byte offset: at(3) points 24 bytes into the block.
  const std::uint8_t* at(std::size_t i) const { return reinterpret_cast<const std::uint8_t*>(values->data() + i); }
};

// Strides are in bytes and may be negative; `first` is the element at index zero of each axis.
// Nothing is checked here, so the caller must keep every reachable element inside the block.
ArrayMeta borrowed(const Block& b, std::size_t first, std::vector<std::uint64_t> shape,
                   std::vector<std::int64_t> strides) {
  ArrayMeta a;
  a.data = BorrowedArrayData{b.at(first), b.owner};
  a.dtype = "<f8";
  a.shape = std::move(shape);
  a.strides = std::move(strides);
  a.itemsize = 8;
  return a;
}

// Copies rather than casts, since a byte buffer need not be aligned for double. Bytes beyond the
// last whole group of 8 are dropped.
std::vector<double> doubles(std::span<const std::uint8_t> bytes) {
  std::vector<double> out(bytes.size() / 8);
  std::memcpy(out.data(), bytes.data(), out.size() * 8);
  return out;
}

}  // namespace

TEST(ArrayHeader, Float64TwoByThree) {
  Block b(6);
  ArrayMeta a = ArrayMeta::owned(SharedBytes(std::span(b.at(0), 48)), "<f8", {2, 3}, 8);
  // Row-major strides: the last axis steps one item, 8 bytes, and the first steps a row of 3
  // items, 24 bytes.
  EXPECT_EQ(a.strides, (std::vector<std::int64_t>{24, 8}));
  SerializedValue v = a.to_serialized();
  // Integers are little-endian: 8 bytes of magic, item size in 4, length of the element type in 2,
  // its text, number of axes in 2, then 8 per extent. Here that is 8 + 4 + 2 + 3 + 2 + 16 = 35.
  Bytes expected = {'Z', 'L', 'K', 'R', 'N', 'P', 'Y', '1', 8, 0, 0, 0, 3, 0, '<', 'f', '8', 2, 0,
                    2,   0,   0,   0,   0,   0,   0,   0,   3, 0, 0, 0, 0, 0, 0,   0};
  EXPECT_EQ(v.header, expected);
  EXPECT_EQ(v.header.size(), 35u);
  // Owned data is lent, never copied.
  EXPECT_TRUE(v.buffers.empty());
  ASSERT_EQ(v.zero_copy_buffers.size(), 1u);
  EXPECT_TRUE(v.zero_copy_buffers[0].immutable);
  EXPECT_EQ(v.zero_copy_buffers[0].data, std::get<SharedBytes>(a.data).data());
  EXPECT_TRUE(v.borrows_only_immutable());
  EXPECT_EQ(doubles(v.data_buffers()[0]), (std::vector<double>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(v.buffer_itemsizes, (std::vector<std::uint8_t>{8}));

  auto back = ArrayMeta::from_serialized(v);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->is_owned());
  EXPECT_EQ(back->dtype, "<f8");
  EXPECT_EQ(back->shape, (std::vector<std::uint64_t>{2, 3}));
  // The header carries no strides, so these are derived again from the extents and the item size.
  EXPECT_EQ(back->strides, (std::vector<std::int64_t>{24, 8}));
  EXPECT_EQ(back->itemsize, 8u);
  EXPECT_EQ(doubles(std::get<SharedBytes>(back->data).span()), (std::vector<double>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(back->check_data());
}

TEST(ArrayHeader, ItemSizeEntryIsClamped) {
  // The entry is a single byte kept within 1 to 255, so 0 becomes 1 and 300 becomes 255. The full
  // item size has its own wider header field.
  const std::pair<std::uint64_t, std::uint8_t> cases[] = {{0, 1}, {1, 1}, {8, 8}, {254, 254}, {255, 255}, {300, 255}};
  for (auto [itemsize, entry] : cases) {
    // An entry is written even though this array has no data.
    ArrayMeta a = ArrayMeta::owned(SharedBytes(), "V", {0}, itemsize);
    EXPECT_EQ(a.to_serialized().buffer_itemsizes, (std::vector<std::uint8_t>{entry})) << itemsize;
  }
}

TEST(ArrayHeader, ZeroDimensionalAndEmpty) {
  Block b(1);
  ArrayMeta scalar = ArrayMeta::owned(SharedBytes(std::span(b.at(0), 8)), "<f8", {}, 8);
  SerializedValue v = scalar.to_serialized();
  // The fixed fields take 16 bytes and "<f8" takes 3; without axes no extents follow.
  EXPECT_EQ(v.header.size(), 16u + 3);
  EXPECT_EQ(v.header[17], 0);  // N
  ASSERT_EQ(v.data_buffers().size(), 1u);
  // An empty shape means one element, not none, so 8 bytes are still sent.
  EXPECT_EQ(v.data_buffers()[0].size(), 8u);
  auto back = ArrayMeta::from_serialized(v);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->shape.empty());
  EXPECT_TRUE(back->strides.empty());

  // One zero extent leaves no data, so no buffer is sent at all; reading must accept that and
  // still restore both extents.
  ArrayMeta empty = ArrayMeta::owned(SharedBytes(), "<f8", {4, 0}, 8);
  v = empty.to_serialized();
  EXPECT_TRUE(v.buffers.empty());
  EXPECT_TRUE(v.zero_copy_buffers.empty());
  back = ArrayMeta::from_serialized(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<SharedBytes>(back->data).size(), 0u);
  EXPECT_EQ(back->shape, (std::vector<std::uint64_t>{4, 0}));
  EXPECT_TRUE(back->check_data());
}

TEST(ArrayMeta, CopySharesOwnedBlock) {
  ArrayMeta a = ArrayMeta::owned(SharedBytes(std::string_view("abcdefgh")), "<f8", {1}, 8);
  ArrayMeta b = a;
  EXPECT_EQ(std::get<SharedBytes>(a.data).data(), std::get<SharedBytes>(b.data).data());
  // The counts prove sharing: a and b make 2, and the copy inside the DataValue makes 3.
  EXPECT_EQ(std::get<SharedBytes>(a.data).use_count(), 2);
  DataValue stored = b;
  EXPECT_EQ(std::get<SharedBytes>(std::get<ArrayMeta>(stored).data).use_count(), 3);
}

struct LayoutCase {
  std::string name;
  std::size_t first;  // element the data pointer starts at
  std::vector<std::uint64_t> shape;
  std::vector<std::int64_t> strides;
  // True if the data should be lent in place, false if it must be gathered into a new buffer.
  bool zero_copy;
  // Expected elements in row-major order, whichever way they are passed on.
  std::vector<double> c_order;
};

class BorrowedLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(BorrowedLayout, ToSerialized) {
  const auto& c = GetParam();
  // Must hold every element the table reaches, the highest being 20 in Strided3d, and must outlive
  // v, which may point into it.
  Block b(24);
  SerializedValue v = borrowed(b, c.first, c.shape, c.strides).to_serialized();
  std::span<const std::uint8_t> data;
  if (c.zero_copy) {
    ASSERT_EQ(v.zero_copy_buffers.size(), 1u);
    EXPECT_TRUE(v.buffers.empty());
    EXPECT_EQ(v.zero_copy_buffers[0].data, b.at(c.first));
    EXPECT_EQ(v.zero_copy_buffers[0].owner, b.owner);
    data = v.zero_copy_buffers[0].span();
  } else {
    EXPECT_TRUE(v.zero_copy_buffers.empty());
    ASSERT_EQ(v.buffers.size(), 1u);
    data = v.buffers[0];
  }
  EXPECT_EQ(doubles(data), c.c_order);

  // Read back: owned, C order, same elements.
  auto back = ArrayMeta::from_serialized(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->shape, c.shape);
  EXPECT_EQ(doubles(std::get<SharedBytes>(back->data).span()), c.c_order);
}

// Only layouts already contiguous in row-major order are lent. An axis of extent 1 is never
// stepped along, so its stride of -1000 does not matter. In Transposed, index (i, j) lies at
// element i + 2j, which gives 0, 2, 4 and then 1, 3, 5. RowsReversed starts at element 3 and steps
// back 24 bytes, three elements, to reach its second row.
INSTANTIATE_TEST_SUITE_P(
    Table, BorrowedLayout,
    ::testing::Values(
        LayoutCase{"Contiguous", 0, {2, 3}, {24, 8}, true, {0, 1, 2, 3, 4, 5}},
        LayoutCase{"UnitAxisAnyStride", 0, {2, 1, 3}, {24, -1000, 8}, true, {0, 1, 2, 3, 4, 5}},
        LayoutCase{"Transposed", 0, {2, 3}, {8, 16}, false, {0, 2, 4, 1, 3, 5}},
        LayoutCase{"Reversed", 5, {6}, {-8}, false, {5, 4, 3, 2, 1, 0}},
        LayoutCase{"EveryOther", 0, {3}, {16}, false, {0, 2, 4}},
        LayoutCase{"RowsReversed", 3, {2, 3}, {-24, 8}, false, {3, 4, 5, 0, 1, 2}},
        LayoutCase{"Strided3d", 0, {2, 2, 3}, {96, 48, 8}, false, {0, 1, 2, 6, 7, 8, 12, 13, 14, 18, 19, 20}},
        LayoutCase{"Scalar", 7, {}, {}, true, {7}}),
    [](const auto& info) { return info.param.name; });

TEST(ArrayHeader, NotAnArray) {
  // A valid 35-byte header; each case below spoils one thing in a copy of it, so a refusal has a
  // single cause.
  Bytes good = encode_array_header(8, "<f8", std::vector<std::uint64_t>{2, 3});
  auto reads = [](Bytes header) {
    SerializedValue v;
    v.header = std::move(header);
    return ArrayMeta::from_serialized(v).has_value();
  };
  EXPECT_TRUE(reads(good));

  // Cuts inside the two-byte length of the element type, at offsets 12 and 13.
  EXPECT_FALSE(reads(Bytes(good.begin(), good.begin() + 13)));
  Bytes magic = good;
  magic[7] = '2';
  EXPECT_FALSE(reads(magic));
  Bytes long_dtype = good;
  long_dtype[12] = 200;  // L beyond the header
  EXPECT_FALSE(reads(long_dtype));
  Bytes bad_text = good;
  // Offset 15 is the middle of the three text bytes, and 0xFF occurs nowhere in valid UTF-8.
  bad_text[15] = 0xFF;  // element type not UTF-8
  EXPECT_FALSE(reads(bad_text));
  EXPECT_FALSE(reads(Bytes(good.begin(), good.end() - 1)));  // last extent cut short
  EXPECT_FALSE(reads({}));

  // Bytes after the extents are ignored.
  Bytes trailing = good;
  trailing.push_back(0xEE);
  EXPECT_TRUE(reads(trailing));
}

TEST(ArrayHeader, FirstDataBufferOnly) {
  SerializedValue v;
  v.header = encode_array_header(1, "|u1", std::vector<std::uint64_t>{2});
  v.buffers = {{1, 2}, {3, 4}};
  auto a = ArrayMeta::from_serialized(v);
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<SharedBytes>(a->data).to_bytes(), (Bytes{1, 2}));

  // Borrowed buffers win over owned ones.
  Block b(1);
  // Lends the first two bytes of the double 0.0, both zero, so the result cannot be mistaken for
  // the owned {1, 2}.
  v.zero_copy_buffers.push_back(ZeroCopyBuffer{b.owner, b.at(0), 2});
  a = ArrayMeta::from_serialized(v);
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<SharedBytes>(a->data).to_bytes(), (Bytes{b.at(0)[0], b.at(0)[1]}));
}

TEST(ArrayMeta, CheckDataRejectsShortOrOverflowingShapes) {
  // A header may claim more than its data holds: consumers must ask first.
  SerializedValue v;
  v.header = encode_array_header(8, "<f8", std::vector<std::uint64_t>{2, 3});
  // 2 * 3 * 8 needs 48 bytes, 8 more than given. Reading still succeeds.
  v.buffers = {Bytes(40)};
  auto a = ArrayMeta::from_serialized(v);
  ASSERT_TRUE(a);
  auto short_data = a->check_data();
  ASSERT_FALSE(short_data);
  EXPECT_EQ(short_data.error().message, "array data holds 40 bytes but shape [2, 3] with item size 8 needs 48");

  // The extents alone multiply to 2^63, which fits in 64 bits; only the item size of 8 pushes the
  // total to 2^66. The check must therefore cover that last multiplication too.
  v.header = encode_array_header(8, "<f8", std::vector<std::uint64_t>{1ull << 32, 1ull << 31});
  a = ArrayMeta::from_serialized(v);
  ASSERT_TRUE(a);
  auto overflow = a->check_data();
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message, "array size overflows: shape [4294967296, 2147483648] with item size 8");
  // Such a value still converts back without touching the missing bytes.
  EXPECT_EQ(a->to_serialized().data_buffers().size(), 1u);

  // An extent of 0 makes any product 0.
  EXPECT_EQ(array_byte_size(std::vector<std::uint64_t>{UINT64_MAX, 0, UINT64_MAX}, 8).value(), 0u);
}
