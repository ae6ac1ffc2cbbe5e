/*
 * Checks the bytes that the pickle emitter writes for small value trees against expected bytes
 * spelled as text. hex() turns the expected text into Bytes and emitted() runs emit_value on a
 * fresh buffer, so a parameterised case is one comparison of the two. The plain tests cover what
 * the table doesn't: the string length boundary, the framing of a whole argument pickle, and a
 * subtree that occurs twice.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/payload/pickle_emit.hpp"
#include "core/payload/task_specs.hpp"

using namespace zelkor::core;
using namespace zelkor::core::pickle_emit;

namespace {

// "4B 00" -> bytes; quoted text in between is taken as its bytes.
Bytes hex(std::string_view spec) {
  // Digits must come in pairs and each quote must be closed, as nothing here checks for a missing
  // one. The search for the closing quote also lets quoted text hold spaces.
  Bytes out;
  for (std::size_t i = 0; i < spec.size();) {
    if (spec[i] == ' ') {
      ++i;
    } else if (spec[i] == '"') {
      const std::size_t end = spec.find('"', i + 1);
      out.insert(out.end(), spec.begin() + i + 1, spec.begin() + end);
      i = end + 1;
    } else {
      out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(spec.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// Gives the bare value, without the protocol header and stop opcode that argument_pickle adds.
Bytes emitted(const PickleValue& v) {
  Bytes out;
  emit_value(out, v);
  return out;
}

PickleValue i(std::int64_t v) { return PickleValue{v}; }
PickleValue none() { return PickleValue{}; }

// `bytes` is in the notation of hex(). `name` becomes the test's suffix, so it must be unique and
// hold just letters, digits and underscores.
struct Case {
  const char* name;
  PickleValue value;
  const char* bytes;
};

class Emission : public ::testing::TestWithParam<Case> {};

TEST_P(Emission, WritesTheStandardOpcodes) { EXPECT_EQ(emitted(GetParam().value), hex(GetParam().bytes)); }

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The integers sit on both sides of each width change: 255 takes one byte, 256 two, 65536 four.
// Negative numbers skip the short unsigned forms, so -1 already takes four bytes. Beyond 32 bits
// comes 8A with a byte count and the shortest little-endian two's complement: 2147483648 needs a
// fifth byte 00, since the top bit of 80 would otherwise make it negative.
INSTANTIATE_TEST_SUITE_P(
    Values, Emission,
    ::testing::Values(
        Case{"zero", i(0), "4B 00"}, Case{"byte_max", i(255), "4B FF"}, Case{"two_bytes", i(256), "4D 00 01"},
        Case{"two_bytes_max", i(65535), "4D FF FF"}, Case{"four_bytes", i(65536), "4A 00 00 01 00"},
        Case{"minus_one", i(-1), "4A FF FF FF FF"}, Case{"i32_min", i(-2147483648LL), "4A 00 00 00 80"},
        Case{"i32_max", i(2147483647), "4A FF FF FF 7F"},
        Case{"above_i32", i(2147483648LL), "8A 05 00 00 00 80 00"},
        Case{"below_i32", i(-2147483649LL), "8A 05 FF FF FF 7F FF"},
        Case{"i64_max", i(kMax), "8A 08 FF FF FF FF FF FF FF 7F"},
        Case{"i64_min", i(kMin), "8A 08 00 00 00 00 00 00 00 80"},
        Case{"six_bytes", i(1LL << 40), "8A 06 00 00 00 00 00 01"},
        Case{"none", none(), "4E"}, Case{"true", PickleValue{true}, "88"}, Case{"false", PickleValue{false}, "89"},
        Case{"float", PickleValue{1.5}, "47 3F F8 00 00 00 00 00 00"},
        Case{"empty_text", PickleValue{std::string()}, "8C 00"},
        Case{"utf8_text", PickleValue{std::string("\xC3\xA9")}, "8C 02 C3 A9"},
        Case{"empty_tuple", PickleValue{Tuple{}}, "29"}, Case{"tuple1", PickleValue{Tuple{{i(1)}}}, "4B 01 85"},
        Case{"tuple2", PickleValue{Tuple{{i(1), none()}}}, "4B 01 4E 86"},
        Case{"tuple3", PickleValue{Tuple{{none(), none(), none()}}}, "4E 4E 4E 87"},
        Case{"tuple4", PickleValue{Tuple{{none(), none(), none(), none()}}}, "28 4E 4E 4E 4E 74"},
        Case{"empty_list", PickleValue{List{}}, "5D"}, Case{"list1", PickleValue{List{{i(1)}}}, "5D 4B 01 61"},
        Case{"list2", PickleValue{List{{i(1), i(2)}}}, "5D 28 4B 01 4B 02 65"},
        Case{"nested", PickleValue{List{{PickleValue{Tuple{}}}}}, "5D 29 61"},
        Case{"slice", PickleValue{Slice{std::nullopt, 5, std::nullopt}},
             "8C 08 \"builtins\" 8C 05 \"slice\" 93 4E 4B 05 4E 87 52"},
        Case{"future_key", PickleValue{FutureKey{"x"}},
             "8C 05 \"types\" 8C 0F \"SimpleNamespace\" 93 29 52 7D 8C 15 \"__zelkor_future_key__\" 8C 01 78 73 62"}),
    [](const auto& info) { return std::string(info.param.name); });

// Up to 255 bytes the head is 8C and a one-byte length; from 256 it is 58 and a four-byte
// little-endian length, hence 2 and 5 bytes of head.
TEST(Emission, TextLengthPicksTheOpcodeByUtf8Bytes) {
  const std::string short_text(255, 'a');
  Bytes out;
  emit_str(out, short_text);
  ASSERT_EQ(out.size(), 2u + 255u);
  EXPECT_EQ(out[0], 0x8C);
  EXPECT_EQ(out[1], 0xFF);

  const std::string long_text(256, 'a');
  out.clear();
  emit_str(out, long_text);
  ASSERT_EQ(out.size(), 5u + 256u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), hex("58 00 01 00 00"));

  // 128 two-byte characters: 256 bytes, so the long form.
  std::string accented;
  for (int k = 0; k < 128; ++k) accented += "\xC3\xA9";
  out.clear();
  emit_str(out, accented);
  EXPECT_EQ(out[0], 0x58);
}

TEST(Emission, ArgumentPickleIsFramedWithProtocolFourAndStop) {
  // (1, "a")
  const PickleValue args{Tuple{{i(1), PickleValue{std::string("a")}}}};
  EXPECT_EQ(payload::argument_pickle(args), hex("80 04 4B 01 8C 01 61 86 2E"));
}

// The expected bytes are the key's own bytes twice and then the two-tuple opcode 86. An emitter
// that memoised the first key and referred back to it would fail here.
TEST(Emission, SameTreeSameBytesAndRepeatedSubtreesWrittenTwice) {
  const PickleValue key{FutureKey{"k"}};
  const PickleValue pair{Tuple{{key, key}}};
  const Bytes one = emitted(key);
  Bytes twice = one;
  twice.insert(twice.end(), one.begin(), one.end());
  twice.push_back(0x86);
  EXPECT_EQ(emitted(pair), twice);
  EXPECT_EQ(emitted(pair), emitted(pair));
}

}  // namespace
