// Rules of submissions that need no Python: map batch sizes, task numbers
// within a priority, the group record of a map and HTML escaping.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "client/html_card.hpp"
#include "client/submission_rules.hpp"
#include "core/base/error.hpp"

using namespace zelkor::client;

namespace {

// These tests call plain functions that turn one input into a number, an error or a text, with no
// client or state shared between them.
TEST(ClientMapBatchSize, OnlyPositiveDecimalsCount) {
  struct Case {
    std::optional<std::string_view> text;
    std::size_t expected;
  };
  // 1000 is the fallback. A leading plus is accepted but a space on either side is not, and a
  // number too large for the type falls back rather than wrapping.
  const Case cases[] = {
      {std::nullopt, 1000}, {"2", 2},     {"+7", 7},   {"0", 1000},  {"-3", 1000},
      {" 7", 1000},         {"7 ", 1000}, {"abc", 1000}, {"", 1000}, {"99999999999999999999999", 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map_batch_size(c.text), c.expected) << (c.text ? *c.text : "<unset>");
  }
}

TEST(ClientPriority, TaskNumbersWithinI32) {
  EXPECT_EQ(priority_order_i32(0, 1), 1);
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  // max - 1 plus 1 is 2147483647, the last number that fits; starting one higher gives 2147483648
  // and an error.
  EXPECT_EQ(priority_order_i32(max - 1, 1), std::numeric_limits<std::int32_t>::max());
  auto beyond = priority_order_i32(max, 1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message, "task priority 2147483648 is outside the supported i32 range");
  EXPECT_EQ(beyond.error().code, zelkor::core::ErrorCode::kOutOfRange);
  // This sum would wrap to 0 in 64 bits and look valid, so it must be refused; the text then names
  // no number.
  auto wrapped = priority_order_i32(std::numeric_limits<std::uint64_t>::max(), 1);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message, "task priority is outside the supported i32 range");
}

TEST(ClientMapGroup, MetadataIsCompactJson) {
  // The whole string is compared, so key order and the lack of spaces matter.
  EXPECT_EQ(map_group_metadata("inc", 3), R"({"function":"inc","ntasks":3,"op":"map"})");
  EXPECT_EQ(map_group_metadata("a\"b\\c\n", 0), R"({"function":"a\"b\\c\n","ntasks":0,"op":"map"})");
}

TEST(ClientHtml, EscapesTheFiveSpecialCharacters) {
  // Each ampersand of the input is escaped once; escaping it after "<" would turn "&lt;" into
  // "&amp;lt;".
  EXPECT_EQ(html_escape("a<b&\"c'"), "a&lt;b&amp;&quot;c&#39;");
  EXPECT_EQ(html_escape("plain > text"), "plain &gt; text");
}

}  // namespace
