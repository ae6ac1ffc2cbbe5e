/*
 * Pins down the binary wire format from several sides: fixed values against exact bytes, malformed
 * inputs against exact error text, and random values through encode, decode and encode again. The
 * serialize templates name a type's fields once, and that order is the layout for sizing, writing
 * and reading alike. Table inputs are hex text; unhex turns them into bytes and decode_error
 * reduces a decode of some type to a message, so cases for different types share one table. The
 * UTF-8 checker has its own table, since text decoding reports its faults. The hostile cases
 * switch on tracking in the replaced operator new around a decode and bound the largest
 * allocation.
 */
#include <gtest/gtest.h>

// This file replaces the global allocation functions (below) with malloc/free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "core/base/utf8.hpp"
#include "core/observe/log.hpp"
#include "core/wire/wire.hpp"

using namespace zelkor::core;

namespace {

// The space goes in front of each byte but the first, so the result has no trailing space and
// compares equal to literals. For 0xAB the high half gives index 10, 'A', and the low half index
// 11, 'B'.
std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Spaces are skipped between bytes, also doubled or at the end, so literals can be joined freely.
// The two digits of a byte must be adjacent. std::stoi throws when the text there is not a hex
// number.
Bytes unhex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// A small message family in the shape the real ones take.
struct KeyInMemory {
  TaskKey key;
  friend bool operator==(const KeyInMemory&, const KeyInMemory&) = default;
};
// A fieldless filler that brings ClientMsg to nine alternatives; the InnerTag error case depends
// on that count for its "0 <= i < 9" text.
struct Other {
  friend bool operator==(const Other&, const Other&) = default;
};
using ClientMsg = std::variant<KeyInMemory, Other, Other, Other, Other, Other, Other, Other, Other>;
// Third alternative of Envelope, so its tag on the wire is index 2, written 02 00 00 00.
struct ToClient {
  ClientId client;
  ClientMsg msg;
  friend bool operator==(const ToClient&, const ToClient&) = default;
};
// Adds no bytes of its own: an Envelope holding alternative 3 is just its four-byte tag. As the
// type occurs several times in Envelope, such a value has to be picked by index, not by type.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
using Envelope = std::variant<Empty, Empty, ToClient, Empty, Empty>;

// The same function serves writing and reading, which is why the message is taken by non-const
// reference: a reader stores into it.
template <class Ar>
void serialize(Ar& ar, KeyInMemory& m) {
  ar(m.key);
}
// The client comes before the message on the wire; swapping the arguments would change the format
// and break the golden bytes in ToClientKeyInMemory.
template <class Ar>
void serialize(Ar& ar, ToClient& m) {
  ar(m.client, m.msg);
}

// One of everything, for round trips and truncation.
struct Sample {
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  std::int32_t i32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  bool flag = false;
  TaskKey key;
  std::string note;
  Bytes blob;
  // Same type as blob but sent through bulk(). The difference shows when the payload is cut short:
  // bulk bytes fail with "io error: ", plain Bytes with "io error: unexpected end of file".
  Bytes header;
  std::vector<Bytes> buffers;
  SharedBytes run_spec;
  std::vector<TaskKey> keys;
  std::vector<std::uint64_t> sizes;
  std::vector<bool> flags;
  std::map<std::string, std::int64_t> counters;
  TextMap<Bytes> values;
  std::optional<std::string> group;
  // Goes through as_byte, so a set level takes one byte after the marker and its value is not
  // range-checked on reading.
  std::optional<LogLevel> min_level;
  std::optional<TaskPriority> priority;
  std::pair<std::string, std::uint32_t> pair;
  std::array<std::uint64_t, 5> fixed{};
  // Unlike min_level, this is written as a four-byte index and must be one of the five levels, or
  // decoding fails.
  LogLevel level = LogLevel::Trace;
  std::variant<Empty, KeyInMemory, std::uint64_t> choice;

  friend bool operator==(const Sample& a, const Sample& b) {
    // f64 compared by bit pattern so NaN payloads count.
    auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
    // Each field has to be compared here. One left out could be lost or garbled in decoding while
    // the round-trip tests still pass.
    return a.u8 == b.u8 && a.u32 == b.u32 && a.i32 == b.i32 && a.u64 == b.u64 && a.i64 == b.i64 &&
           bits(a.f64) == bits(b.f64) && a.flag == b.flag && a.key == b.key && a.note == b.note && a.blob == b.blob &&
           a.header == b.header && a.buffers == b.buffers && a.run_spec == b.run_spec && a.keys == b.keys &&
           a.sizes == b.sizes && a.flags == b.flags && a.counters == b.counters && a.values == b.values &&
           a.group == b.group && a.min_level == b.min_level && a.priority == b.priority && a.pair == b.pair &&
           a.fixed == b.fixed && a.level == b.level && a.choice == b.choice;
  }
};

// The argument order is the layout. The SampleAllOnes case relies on it: the numbers before flag
// take 1 + 4 + 4 + 8 + 8 + 8 = 33 bytes and accept any bits, so the 34th byte is the first that
// can be refused. A new field belongs here, in operator== and in random_sample.
template <class Ar>
void serialize(Ar& ar, Sample& s) {
  ar(s.u8, s.u32, s.i32, s.u64, s.i64, s.f64, s.flag, s.key, s.note, s.blob, bulk(s.header), bulk(s.buffers),
     s.run_spec, s.keys, s.sizes, s.flags, s.counters, s.values, s.group, as_byte(s.min_level), s.priority, s.pair,
     s.fixed, s.level, s.choice);
}

// Also checks that the size computed ahead agrees with the bytes really written. A mismatch is
// recorded with EXPECT, so the caller still gets the bytes and can compare them.
template <class T>
Bytes encode_checked(const T& value) {
  Bytes out = wire_encode(value);
  EXPECT_EQ(out.size(), wire_size(value));
  return out;
}

// T cannot be deduced and is named by the caller; each instance then has the same plain function
// type and fits the decode pointer of the case tables. A decode that succeeds returns "<decoded>",
// which matches no expected error, so the case fails without touching error() on a good result.
template <class T>
std::string decode_error(std::string_view input_hex) {
  Bytes input = unhex(input_hex);
  auto got = wire_decode<T>(input);
  if (got) return "<decoded>";
  return got.error().message;
}

}  // namespace

TEST(WireGolden, Primitives) {
  // The type to decode is taken from the value passed in. A failed ASSERT returns from the lambda
  // only, so the later checks still run.
  auto check = [](const auto& value, std::string_view expected) {
    using T = std::decay_t<decltype(value)>;
    Bytes bytes = encode_checked(value);
    EXPECT_EQ(hex(bytes), expected) << typeid(T).name();
    auto back = wire_decode<T>(bytes);
    ASSERT_TRUE(back) << back.error().message;
    // A NaN is not equal to itself, so doubles are compared by their bits; this also shows that
    // the payload of the NaN below survives.
    if constexpr (std::is_same_v<T, double>) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(value));
    } else {
      EXPECT_TRUE(*back == value);
    }
  };
  check(std::uint8_t{0xAB}, "AB");
  // Numbers go lowest byte first: 0x01020304 starts with 04.
  check(std::uint32_t{0x01020304}, "04 03 02 01");
  check(std::int32_t{-2}, "FE FF FF FF");
  check(std::uint64_t{0x0102030405060708}, "08 07 06 05 04 03 02 01");
  check(std::int64_t{-1}, "FF FF FF FF FF FF FF FF");
  check(1.0, "00 00 00 00 00 00 F0 3F");
  check(-std::numeric_limits<double>::infinity(), "00 00 00 00 00 00 F0 FF");
  check(std::bit_cast<double>(std::uint64_t{0x7FF8000000000123}), "23 01 00 00 00 00 F8 7F");
  check(true, "01");
  check(false, "00");
  check(SharedText("k"), "01 00 00 00 00 00 00 00 6B");
  check(std::string(), "00 00 00 00 00 00 00 00");
  // The eight-byte count is in bytes, not characters: two characters here, but the second takes
  // two bytes, so the count is 3.
  check(std::string("h\xC3\xA9"), "03 00 00 00 00 00 00 00 68 C3 A9");
  check(Bytes{0, 255}, "02 00 00 00 00 00 00 00 00 FF");
  check(SharedBytes(std::string_view("ab")), "02 00 00 00 00 00 00 00 61 62");
  check(std::vector<std::uint32_t>{}, "00 00 00 00 00 00 00 00");
  check(std::vector<std::uint32_t>{7, 8}, "02 00 00 00 00 00 00 00 07 00 00 00 08 00 00 00");
  // Counts nest: one for the list, then one for the text of its single key.
  check(std::vector<TaskKey>{"a"}, "01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 61");
  check(std::optional<std::uint64_t>{}, "00");
  // An optional is a marker byte, 00 or 01, followed by the value only when there is one.
  check(std::optional<std::uint64_t>{5}, "01 05 00 00 00 00 00 00 00");
  // Eight bytes for the first number and four for the second, twelve in all, with no padding from
  // the struct's memory layout.
  check(TaskPriority{-1, 2}, "FF FF FF FF FF FF FF FF 02 00 00 00");
  check(std::pair<std::uint8_t, bool>{9, true}, "09 01");
  // No count is written, since the length is part of the type; compare the lists above.
  check(std::array<std::uint8_t, 3>{1, 2, 3}, "01 02 03");
  check(LogLevel::Warn, "03 00 00 00");
  // A count of entries, then key and value in turn. std::map iterates in key order, so equal maps
  // give equal bytes.
  check(std::map<std::uint8_t, bool>{{1, true}, {2, false}}, "02 00 00 00 00 00 00 00 01 01 02 00");
  check(Envelope{std::in_place_index<3>}, "03 00 00 00");
}

TEST(WireGolden, ToClientKeyInMemory) {
  Envelope msg = ToClient{"c", KeyInMemory{"k"}};
  Bytes bytes = encode_checked(msg);
  EXPECT_EQ(hex(bytes),
            "02 00 00 00 "
            "01 00 00 00 00 00 00 00 63 "
            "00 00 00 00 "
            "01 00 00 00 00 00 00 00 6B");
  // 4 for the outer tag, 8 + 1 for the client, 4 for the inner tag and 8 + 1 for the key.
  EXPECT_EQ(bytes.size(), 26u);
  auto back = wire_decode<Envelope>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, msg);

  // Extra bytes after the message are not examined.
  bytes.push_back(0xEE);
  back = wire_decode<Envelope>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, msg);
}

// Drives Writer, SizeCounter and Reader directly, because as_byte is a choice made per field and
// not a property of the type.
TEST(WireGolden, LevelAsOneByte) {
  struct Holder {
    static void run(std::optional<LogLevel> level, std::string_view expected) {
      Bytes out;
      Writer w(out);
      w(as_byte(level));  // the outermost call leaves every byte in `out`
      SizeCounter c;
      c(as_byte(level));
      EXPECT_EQ(hex(out), expected);
      EXPECT_EQ(c.size(), out.size());
    }
  };
  Holder::run(std::nullopt, "00");
  // Marker, then a single byte for index 4. Without as_byte the level alone would take four bytes.
  Holder::run(LogLevel::Error, "01 04");

  // Any byte is accepted; the reader keeps it as is.
  Bytes input = unhex("01 FF");
  Reader r(input);
  std::optional<LogLevel> level;
  r(as_byte(level));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(level);
  // 0xFF is outside the five levels and still comes through, while the four-byte form refuses 5 in
  // the LevelTag case. Code that reads such a field must cope with unknown values.
  EXPECT_EQ(static_cast<std::uint8_t>(*level), 0xFF);
}

// Each append grows the buffer at its end: 1 byte already there, 4 for the number, then 8 + 1 for
// the text, 14 in all.
TEST(WireGolden, AppendKeepsEarlierBytes) {
  Bytes out{0xAA};
  wire_append(out, std::uint32_t{1});
  wire_append(out, SharedText("x"));
  EXPECT_EQ(hex(out), "AA 01 00 00 00 01 00 00 00 00 00 00 00 78");
}

struct ErrorCase {
  std::string name;
  // Points at a decode_error instance, which hides the decoded type and lets one table hold cases
  // for many types.
  std::string (*decode)(std::string_view);
  std::string input;
  std::string error;
};

class WireErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(WireErrors, Text) { EXPECT_EQ(GetParam().decode(GetParam().input), GetParam().error); }

// Holds only bulk fields, so a short input can be aimed at either one. To reach buffers, an input
// starts with eight zero bytes, an empty header.
struct Bulky {
  Bytes header;
  std::vector<Bytes> buffers;
};
template <class Ar>
void serialize(Ar& ar, Bulky& v) {
  ar(bulk(v.header), bulk(v.buffers));
}
// The wording depends on what ran out. Text and bulk payloads shorter than their length give "io
// error: "; missing counts, numbers, list elements and plain bytes give the longer end-of-file
// text. The Short cases with 0A announce 10 bytes and supply 4. Tag errors quote the index found
// and the number of alternatives. In BadUtf8 the bytes are 61 C3 28: C3 needs a continuation byte
// and 28 is none, so the fault is one byte long at index 1.
INSTANTIATE_TEST_SUITE_P(
    Table, WireErrors,
    ::testing::Values(
        ErrorCase{"Empty", decode_error<Envelope>, "", "io error: unexpected end of file"},
        ErrorCase{"ShortU32", decode_error<std::uint32_t>, "01 02 03", "io error: unexpected end of file"},
        ErrorCase{"ShortCount", decode_error<std::vector<std::uint8_t>>, "01 00", "io error: unexpected end of file"},
        ErrorCase{"OuterTag", decode_error<Envelope>, "05 00 00 00",
                  "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        ErrorCase{"InnerTag", decode_error<Envelope>, "02 00 00 00 01 00 00 00 00 00 00 00 63 09 00 00 00",
                  "invalid value: integer `9`, expected variant index 0 <= i < 9"},
        ErrorCase{"HugeTag", decode_error<Envelope>, "FF FF FF FF",
                  "invalid value: integer `4294967295`, expected variant index 0 <= i < 5"},
        ErrorCase{"LevelTag", decode_error<LogLevel>, "05 00 00 00",
                  "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        ErrorCase{"Bool", decode_error<bool>, "02", "invalid u8 while decoding bool, expected 0 or 1, found 2"},
        ErrorCase{"BoolInList", decode_error<std::vector<bool>>, "02 00 00 00 00 00 00 00 01 FF",
                  "invalid u8 while decoding bool, expected 0 or 1, found 255"},
        ErrorCase{"Marker", decode_error<std::optional<std::uint8_t>>, "02", "tag for enum is not valid, found 2"},
        ErrorCase{"TextShort", decode_error<SharedText>, "0A 00 00 00 00 00 00 00 61 62 63 64", "io error: "},
        ErrorCase{"StringShort", decode_error<std::string>, "0A 00 00 00 00 00 00 00 61 62 63 64", "io error: "},
        ErrorCase{"HeaderShort", decode_error<Bulky>, "0A 00 00 00 00 00 00 00 61 62 63 64", "io error: "},
        ErrorCase{"BufferShort", decode_error<Bulky>,
                  "00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF 01", "io error: "},
        ErrorCase{"BytesShort", decode_error<Bytes>, "0A 00 00 00 00 00 00 00 61 62 63 64",
                  "io error: unexpected end of file"},
        ErrorCase{"SharedBytesShort", decode_error<SharedBytes>, "0A 00 00 00 00 00 00 00 61 62 63 64",
                  "io error: unexpected end of file"},
        ErrorCase{"HugeList", decode_error<std::vector<TaskKey>>, "00 00 00 00 00 01 00 00",
                  "io error: unexpected end of file"},
        ErrorCase{"HugeNumberList", decode_error<std::vector<std::uint64_t>>, "00 00 00 00 00 01 00 00 01",
                  "io error: unexpected end of file"},
        ErrorCase{"HugeMap", decode_error<TextMap<Bytes>>, "FF FF FF FF FF FF FF FF",
                  "io error: unexpected end of file"},
        ErrorCase{"HugeBulkList", decode_error<Bulky>, "00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00",
                  "io error: unexpected end of file"},
        ErrorCase{"BadUtf8", decode_error<SharedText>, "03 00 00 00 00 00 00 00 61 C3 28",
                  "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        ErrorCase{"CutUtf8", decode_error<std::string>, "03 00 00 00 00 00 00 00 61 62 E2",
                  "string is not valid utf8: incomplete utf-8 byte sequence from index 2"},
        ErrorCase{"Surrogate", decode_error<std::string>, "03 00 00 00 00 00 00 00 ED A0 80",
                  "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"}),
    [](const auto& info) { return info.param.name; });

// The count on the wire covers entries, not distinct keys: three are read and two remain. The
// second "a" overwrites {1} with {2} instead of failing the decode.
TEST(WireDecode, RepeatedMapKeyKeepsLastValue) {
  Bytes input = unhex(
      "03 00 00 00 00 00 00 00 "
      "01 00 00 00 00 00 00 00 61 01 00 00 00 00 00 00 00 01 "
      "01 00 00 00 00 00 00 00 62 00 00 00 00 00 00 00 00 "
      "01 00 00 00 00 00 00 00 61 01 00 00 00 00 00 00 00 02");
  auto got = wire_decode<TextMap<Bytes>>(input);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at("a"), Bytes{2});
  EXPECT_EQ(got->at("b"), Bytes{});
}

TEST(WireDecode, FirstFailureSticks) {
  // A bad bool, then a perfectly readable u32: the error stays the bool's and
  // nothing more is consumed.
  Bytes input = unhex("07 01 00 00 00");
  Reader r(input);
  bool b = false;
  std::uint32_t n = 0;
  // Both fields are read in one call, so the reader has to skip n by itself once b has failed.
  r(b, n);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "invalid u8 while decoding bool, expected 0 or 1, found 7");
  // The refused bool byte counts as consumed; the four bytes of the number do not.
  EXPECT_EQ(r.consumed(), 1u);
}

// A recursive shape no message has, to reach the nesting bound.
struct Node {
  // A vector may hold its own still incomplete element type. A leaf encodes as a zero count, eight
  // bytes.
  std::vector<Node> children;
};
template <class Ar>
void serialize(Ar& ar, Node& n) {
  ar(n.children);
}

TEST(WireDecode, NestingIsBounded) {
  // Builds a single line of descendants, depth nodes below the root. The pointer stays valid
  // because each vector receives exactly one element and is not grown again.
  auto chain = [](int depth) {
    Node root;
    Node* at = &root;
    for (int i = 0; i < depth; ++i) at = &at->children.emplace_back();
    return root;
  };
  // Each level is a record plus its list.
  auto ok = wire_decode<Node>(wire_encode(chain(kWireMaxDepth / 2 - 1)));
  // With the bound of 100 that the message states, this chain has 49 nodes under the root, 50 in
  // all. At two levels each they use exactly 100, which still decodes.
  EXPECT_TRUE(ok);
  // Writing has no such bound: the deep chain encodes, and only reading it back is refused.
  auto deep = wire_decode<Node>(wire_encode(chain(kWireMaxDepth)));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "nesting deeper than 100 levels");

  // A forged input of nothing but "one child" counts fails the same way,
  // without recursing as deep as the input is long.
  Bytes forged;
  // Each 1 announces a child whose own count is the next eight bytes, so these 800,000 bytes
  // describe 100,000 nested nodes.
  for (int i = 0; i < 100000; ++i) wire_append(forged, std::uint64_t{1});
  auto forged_result = wire_decode<Node>(forged);
  ASSERT_FALSE(forged_result);
  EXPECT_EQ(forged_result.error().message, "nesting deeper than 100 levels");
}

struct Utf8Case {
  std::string bytes;
  // Empty means the bytes are valid. Otherwise it holds where the bad sequence starts and how long
  // it is, with no length when the text ends in the middle of a sequence.
  std::optional<Utf8Fault> fault;
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, Fault) {
  Bytes raw = unhex(GetParam().bytes);
  auto got = check_utf8(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  EXPECT_EQ(got, GetParam().fault) << GetParam().bytes << " -> " << (got ? got->text() : "valid");
}

Utf8Case valid(std::string b) { return {std::move(b), std::nullopt}; }
// A fault with a known length: the bytes that could still have begun a sequence, or one if the
// first is already wrong. E1 80 41 gives 2, because 80 may follow E1 but 41 may not come third.
Utf8Case bad(std::string b, std::size_t at, std::uint8_t len) { return {std::move(b), Utf8Fault{at, len}}; }
// The text stops while the sequence could still be completed, so there is no length to report.
Utf8Case cut(std::string b, std::size_t at) { return {std::move(b), Utf8Fault{at, std::nullopt}}; }

// The cases sit on the edges of the valid ranges: ED 9F BF passes and ED A0 80, the first
// surrogate, does not. A wrong byte wins over a short text: E0 80 is bad and not cut, because 80
// cannot follow E0 whatever comes next.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8,
    ::testing::Values(
        valid(""), valid("41 42 43 44 45 46 47 48 49"), valid("C2 80"), valid("DF BF"), valid("E0 A0 80"),
        valid("ED 9F BF"), valid("EE 80 80"), valid("EF BF BF"), valid("F0 90 80 80"), valid("F4 8F BF BF"),
        valid("41 41 41 41 41 41 41 41 E2 82 AC 41"),
        // Bytes that never start a sequence.
        bad("80", 0, 1), bad("BF", 0, 1), bad("C0 80", 0, 1), bad("C1 BF", 0, 1), bad("F5 80 80 80", 0, 1),
        bad("FF", 0, 1),
        // Two-byte sequences.
        bad("C2 41", 0, 1), cut("C2", 0), cut("41 41 41 41 41 41 41 41 41 DF", 9),
        // Three-byte: overlong, surrogate, bad second or third byte, truncation.
        bad("E0 80 80", 0, 1), bad("E0 9F BF", 0, 1), bad("ED A0 80", 0, 1), bad("ED BF BF", 0, 1),
        bad("E1 41", 0, 1), bad("E1 80 41", 0, 2), bad("E0 A0 C0", 0, 2), cut("E1", 0), cut("E1 80", 0),
        bad("E0 80", 0, 1),
        // Four-byte: overlong, above U+10FFFF, bad later bytes, truncation.
        bad("F0 80 80 80", 0, 1), bad("F0 8F BF BF", 0, 1), bad("F4 90 80 80", 0, 1), bad("F1 80 41 80", 0, 2),
        bad("F1 80 80 41", 0, 3), cut("F1", 0), cut("F1 80", 0), cut("F1 80 80", 0), bad("F4 90", 0, 1),
        // The index is where the bad sequence starts.
        bad("61 62 E2 82 41", 2, 2), cut("E2 82 AC E2 82", 3),
        // A text's last bytes after an ASCII run, which are read as one word
        // with the bytes before them.
        valid("E2 82 AC 41 41 41 41 41 41 41 41 41"), valid("E2 82 AC 41 41 41 41 41"),
        bad("41 41 41 41 41 41 41 41 41 80", 9, 1), bad("E2 82 AC 41 41 41 41 41 41 41 FF", 10, 1),
        bad("41 41 41 41 41 41 FF 41 41 41 41 41 41 41 41 41", 6, 1)));

TEST(Utf8Text, Forms) {
  EXPECT_EQ((Utf8Fault{7, 3}).text(), "invalid utf-8 sequence of 3 bytes from index 7");
  EXPECT_EQ((Utf8Fault{4, std::nullopt}).text(), "incomplete utf-8 byte sequence from index 4");
}

TEST(Utf8Text, InvalidSequencesAreReplaced) {
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  // One replacement stands for each faulty sequence, not for each byte. E1 80 before "A" is one
  // fault of two bytes and gives one; C0 and 80 after it are separate faults and give two. The
  // literal "a\xFF" "b" is split because b is a hex digit and would otherwise join the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"plain \xE2\x82\xAC", "plain \xE2\x82\xAC"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE1\x80" "A\xC0\x80", r + "A" + r + r},
      {"end\xF1\x80\x80", "end" + r},  // cut short: one replacement for the rest
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(replace_invalid_utf8(in), out) << in;
    // check_utf8 returns the fault, if any, so false means the replaced text is valid.
    EXPECT_FALSE(check_utf8(replace_invalid_utf8(in)));
  }
}

namespace {

// The values depend on the order of the draws. Adding or moving one changes the samples that the
// fixed seeds of the tests below produce.
Sample random_sample(std::mt19937_64& rng) {
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  auto text = [&] {
    static const std::vector<std::string> pieces = {"a", "key-", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "0", " "};
    std::string s;
    // Joins zero to five pieces. Each piece is a whole UTF-8 sequence or plain ASCII, so any
    // joining stays valid; decoding would refuse the text otherwise.
    for (std::uint64_t i = pick(6); i > 0; --i) s += pieces[pick(pieces.size())];
    return s;
  };
  auto bytes = [&] {
    Bytes b(pick(20));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  Sample s;
  s.u8 = static_cast<std::uint8_t>(rng());
  s.u32 = static_cast<std::uint32_t>(rng());
  s.i32 = static_cast<std::int32_t>(rng());
  s.u64 = rng();
  s.i64 = static_cast<std::int64_t>(rng());
  // Any bit pattern can come up, NaNs included, which is why Sample compares this field by bits.
  s.f64 = std::bit_cast<double>(rng());
  s.flag = rng() & 1;
  s.key = text();
  s.note = text();
  s.blob = bytes();
  s.header = bytes();
  for (std::uint64_t i = pick(4); i > 0; --i) s.buffers.push_back(bytes());
  s.run_spec = SharedBytes(bytes());
  for (std::uint64_t i = pick(5); i > 0; --i) s.keys.emplace_back(text());
  for (std::uint64_t i = pick(5); i > 0; --i) s.sizes.push_back(rng());
  for (std::uint64_t i = pick(5); i > 0; --i) s.flags.push_back(rng() & 1);
  // Texts can repeat or be empty, so a map may end up with fewer entries than were drawn.
  for (std::uint64_t i = pick(4); i > 0; --i) s.counters[text()] = static_cast<std::int64_t>(rng());
  for (std::uint64_t i = pick(4); i > 0; --i) s.values[text()] = bytes();
  if (rng() & 1) s.group = text();
  // Not limited to the five levels, since the one-byte form keeps whatever it is given. The plain
  // level further down is limited with pick(5), because its index is checked.
  if (rng() & 1) s.min_level = static_cast<LogLevel>(rng());
  if (rng() & 1) s.priority = TaskPriority{static_cast<std::int64_t>(rng()), static_cast<std::int32_t>(rng())};
  s.pair = {text(), static_cast<std::uint32_t>(rng())};
  for (auto& f : s.fixed) f = rng();
  s.level = static_cast<LogLevel>(pick(5));
  switch (pick(3)) {
    case 0: s.choice = Empty{}; break;
    case 1: s.choice = KeyInMemory{text()}; break;
    default: s.choice = rng(); break;
  }
  return s;
}

}  // namespace

// The seed is fixed, so the index printed on a failure leads to the same sample on the next run.
TEST(WireRoundTrip, RandomValues) {
  std::mt19937_64 rng(20261214);
  for (int i = 0; i < 500; ++i) {
    Sample s = random_sample(rng);
    Bytes bytes = wire_encode(s);
    ASSERT_EQ(bytes.size(), wire_size(s));
    auto back = wire_decode<Sample>(bytes);
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_TRUE(*back == s) << i;
    // Same bytes again from the decoded value.
    ASSERT_EQ(wire_encode(*back), bytes);
  }
}

// Counts, tags and markers come before what they announce, and the last field has at least its
// tag, so a cut anywhere leaves something missing. Lengths run from zero to one byte short of the
// whole.
TEST(WireRoundTrip, EveryPrefixFails) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    Sample s = random_sample(rng);
    Bytes bytes = wire_encode(s);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      // A copy of exactly the prefix, so the sanitizers see any over-read.
      Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      auto got = wire_decode<Sample>(prefix);
      ASSERT_FALSE(got) << "prefix of " << cut << " bytes decoded";
      const auto& msg = got.error().message;
      // Which of the two texts appears depends on where the cut falls. A cut inside a character
      // must be reported as short input too, not as bad UTF-8.
      ASSERT_TRUE(msg == "io error: unexpected end of file" || msg == "io error: ")
          << cut << ": " << msg;
    }
  }
}

// ---- hostile input ------------------------------------------------------------

namespace {

// The largest single allocation made while armed, to show that forged counts
// and lengths never turn into large reservations.
std::atomic<bool> g_track{false};
// Atomic because operator new serves all threads. Both variables are constant-initialised, so
// allocations made before main can already read them.
std::atomic<std::size_t> g_largest{0};

}  // namespace

// Replaces the allocator of the whole test program, so it must not allocate through new itself.
// Outside an armed test it costs one relaxed load.
void* operator new(std::size_t n) {
  if (g_track.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    // Raises the maximum without a lock. A failed exchange reloads seen: with n = 300 and seen =
    // 100, if another thread stores 500 first, seen becomes 500 and the loop ends.
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  // malloc(0) may return null, which would look like running out of memory, so at least one byte
  // is requested.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Goes through the single-object form so that array allocations are measured as well.
void* operator new[](std::size_t n) { return ::operator new(n); }
// The memory comes from malloc, so all four delete forms, sized ones included, must end in free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Puts counts inside counts. An input that targets specs must first give rows a zero count.
struct Nested {
  std::vector<std::vector<TaskKey>> rows;
  std::vector<std::optional<SharedBytes>> specs;
};
template <class Ar>
void serialize(Ar& ar, Nested& n) {
  ar(n.rows, n.specs);
}

struct HostileCase {
  std::string name;
  std::string (*decode)(std::string_view);
  std::string input;
  std::string error;
};

class Hostile : public ::testing::TestWithParam<HostileCase> {};

// The maximum is cleared before tracking starts, and tracking stops before the expectations, whose
// own allocations would otherwise count. The measured stretch also includes unhex and the copy of
// the message, and the limit leaves 4096 bytes beyond the reserve for such extras.
TEST_P(Hostile, FailsWithoutLargeAllocation) {
  g_largest = 0;
  g_track = true;
  std::string got = GetParam().decode(GetParam().input);
  g_track = false;
  EXPECT_EQ(got, GetParam().error);
  EXPECT_LE(g_largest.load(), kWireReserveBytes + 4096) << "largest allocation";
}

constexpr const char* kHuge = "00 00 00 00 00 01 00 00 ";   // 2^40
constexpr const char* kMax = "FF FF FF FF FF FF FF FF ";    // 2^64 - 1
constexpr const char* kOne = "01 00 00 00 00 00 00 00 ";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// Each input announces far more than it carries. In NestedRows the three counts are rows, keys in
// the first row and the length of the first key, so the decode gets as far as a text and ends with
// "io error: ". In Map the key "a" is read in full and its value then lacks 2^40 bytes.
INSTANTIATE_TEST_SUITE_P(
    Corpus, Hostile,
    ::testing::Values(
        HostileCase{"KeyList", decode_error<std::vector<TaskKey>>, cat({kHuge}), std::string(kWireEofText)},
        HostileCase{"KeyListOneShortKey", decode_error<std::vector<TaskKey>>, cat({kHuge, kOne}),
                    "io error: "},
        HostileCase{"ByteList", decode_error<std::vector<std::uint8_t>>, cat({kMax, "01 02"}),
                    std::string(kWireEofText)},
        HostileCase{"BoolList", decode_error<std::vector<bool>>, cat({kMax, "01 00"}), std::string(kWireEofText)},
        HostileCase{"Map", decode_error<TextMap<Bytes>>, cat({kMax, kOne, "61 ", kHuge}),
                    std::string(kWireEofText)},
        HostileCase{"OrderedMap", decode_error<std::map<std::string, std::int64_t>>, cat({kHuge, kHuge}),
                    "io error: "},
        HostileCase{"Text", decode_error<std::string>, cat({kMax}), "io error: "},
        HostileCase{"Bytes", decode_error<Bytes>, cat({kMax, "00"}), std::string(kWireEofText)},
        HostileCase{"RunSpec", decode_error<SharedBytes>, cat({kHuge, "00 00 00"}), std::string(kWireEofText)},
        HostileCase{"Buffers", decode_error<Bulky>, cat({"00 00 00 00 00 00 00 00 ", kMax, kHuge}), "io error: "},
        HostileCase{"NestedRows", decode_error<Nested>, cat({kHuge, kHuge, kHuge}), "io error: "},
        HostileCase{"NestedSpecs", decode_error<Nested>, cat({"00 00 00 00 00 00 00 00 ", kHuge, "01 ", kMax}),
                    std::string(kWireEofText)},
        HostileCase{"SampleAllOnes", decode_error<Sample>,
                    "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF "
                    "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF",
                    "invalid u8 while decoding bool, expected 0 or 1, found 255"}),
    [](const auto& info) { return info.param.name; });

}  // namespace

TEST(WireRoundTrip, MutatedInputsDecodeConsistentlyOrFail) {
  std::mt19937_64 rng(99);
  int decoded = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes bytes = wire_encode(random_sample(rng));
    switch (rng() % 3) {
      case 0:  // flip a few bytes
        // Flips one to four bits, each in a randomly chosen byte. The modulo is fine because a
        // Sample has fixed-size fields and cannot encode to nothing.
        for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) bytes[rng() % bytes.size()] ^= 1u << (rng() % 8);
        break;
      case 1:  // overwrite eight bytes with a large number (counts, lengths)
        if (bytes.size() > 8) {
          // Setting bit 62 makes the number at least 2^62, so wherever it lands on a count or
          // length it exceeds the input.
          std::uint64_t big = rng() | (std::uint64_t{1} << 62);
          std::memcpy(bytes.data() + rng() % (bytes.size() - 8), &big, 8);
        }
        break;
      default:  // random garbage
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        break;
    }
    auto got = wire_decode<Sample>(bytes);
    if (!got) continue;
    ++decoded;
    // Whatever decodes must survive its own round trip unchanged.
    Bytes again = wire_encode(*got);
    // Compared with the decoded value and not with the mutated bytes, which may differ
    // legitimately: trailing bytes are ignored and repeated map keys collapse into one entry.
    auto twice = wire_decode<Sample>(again);
    ASSERT_TRUE(twice) << twice.error().message;
    ASSERT_TRUE(*twice == *got);
  }
  // If each mutation failed to decode, the round-trip checks above would not run at all and the
  // test would prove nothing.
  EXPECT_GT(decoded, 0);
}
