// The duration syntax of the scheduler's settings and its short text form.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/base/duration.hpp"

using namespace std::chrono_literals;
using zelkor::core::duration_or;
using zelkor::core::duration_text;
using zelkor::core::parse_duration;

namespace {

// Checks how duration text is parsed, how a duration is written as text, and when a setting falls
// back to its default. Each case pairs a text with the length it must give; an empty optional
// means the text is refused.
struct DurationCase {
  std::string text;
  std::optional<std::chrono::nanoseconds> expected;
};

TEST(ParseDuration, AcceptsWholeMillisecondsAndSecondsOnly) {
  // A number without a unit counts as seconds. White space may surround the number and the unit,
  // but a plus sign must touch its digits.
  const DurationCase cases[] = {
      {"250ms", 250ms},
      {" 3 s ", 3s},
      {"\t3\u00a0s\n", 3s},  // white space in the Unicode sense
      {"10", 10s},
      {"+5s", 5s},
      {"0", 0ns},
      {"0ms", 0ns},
      {"-5s", std::nullopt},
      {"1.5s", std::nullopt},
      {"5m", std::nullopt},
      {"ms", std::nullopt},
      {"s", std::nullopt},
      {"", std::nullopt},
      {"5 5s", std::nullopt},
      {"+ 5s", std::nullopt},
      {"5sms", std::nullopt},
      {"18446744073709551616", std::nullopt},  // 2^64
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ParseDuration, LengthsPastNanosecondsClampToTheLargest) {
  // 2^64 - 1 still parses as a number and is clamped, while 2^64 in the table above is refused.
  EXPECT_EQ(parse_duration("18446744073709551615"), std::chrono::nanoseconds::max());
  EXPECT_EQ(parse_duration("9223372036854775807ms"), std::chrono::nanoseconds::max());
  // This is 9223372036000000000 ns, just below the limit of 9223372036854775807, so it stays
  // exact.
  EXPECT_EQ(parse_duration("9223372036s"), 9223372036s);
}

TEST(DurationText, LargestUnitWithTrimmedFraction) {
  EXPECT_EQ(duration_text(10s), "10s");
  EXPECT_EQ(duration_text(250ms), "250ms");
  EXPECT_EQ(duration_text(1500ms), "1.5s");
  EXPECT_EQ(duration_text(1001ms), "1.001s");
  EXPECT_EQ(duration_text(1500us), "1.5ms");
  EXPECT_EQ(duration_text(7us), "7µs");
  EXPECT_EQ(duration_text(0ns), "0ns");
  EXPECT_EQ(duration_text(999ns), "999ns");
}

TEST(DurationOr, FallsBackWhenUnsetOrUnparsable) {
  EXPECT_EQ(duration_or(std::nullopt, 10s), 10s);
  EXPECT_EQ(duration_or("abc", 10s), 10s);
  EXPECT_EQ(duration_or("", 10s), 10s);
  EXPECT_EQ(duration_or("250ms", 10s), 250ms);
  EXPECT_EQ(duration_or("3", 10s), 3s);
}

}  // namespace
