/*
 * Checks how environment text becomes scheduler settings, from the number parsers up to the two
 * from_env loaders. The parsers answer nullopt for text they refuse, and the loaders are expected
 * to keep a setting's default when its text is refused or out of range. Variables reach the
 * loaders through a lookup over an in-memory map, so no test here has to set a process variable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "core/base/env.hpp"
#include "core/scheduler/settings.hpp"

using namespace zelkor::core::scheduler;
using zelkor::core::parse_float;

namespace {
// The returned lambda owns its copy of the map, so the lookup outlives the argument. An absent
// name gives nullopt while a name set to "" gives an empty string, which keeps unset and empty
// apart.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}
}  // namespace

TEST(SchedulerSettings, NumberSyntaxes) {
  struct U {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  // UINT64_MAX is 18446744073709551615, so the row after it is one past the range and must be
  // refused rather than wrap to 0.
  for (const U& c : std::vector<U>{{"0", 0}, {"+3", 3}, {"18446744073709551615", UINT64_MAX},
                                   {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
                                   {"-1", std::nullopt}, {" 1", std::nullopt}, {"1a", std::nullopt}, {"++1", std::nullopt}})
    EXPECT_EQ(zelkor::core::parse_u64_decimal(c.text), c.want) << c.text;
  EXPECT_EQ(parse_signed("-5"), -5);
  EXPECT_EQ(parse_signed("+9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_signed("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_signed("-"), std::nullopt);
  struct F {
    const char* text;
    double want;
  };
  for (const F& c : std::vector<F>{{"1.5", 1.5}, {"-2", -2}, {".5", 0.5}, {"5.", 5.0}, {"1e-3", 1e-3}, {"+.25", 0.25}})
    EXPECT_EQ(parse_float(c.text), c.want) << c.text;
  // isinf holds for either sign and NaN is unequal to itself, so these rows use predicates instead
  // of EXPECT_EQ.
  EXPECT_TRUE(std::isinf(*parse_float("INF")));
  EXPECT_TRUE(std::isinf(*parse_float("-Infinity")));
  EXPECT_TRUE(std::isnan(*parse_float("nan")));
  // 1e999 is well formed but beyond the largest double, about 1.8e308; it is refused instead of
  // turning into infinity.
  for (const char* bad : {"", ".", "1.2.3", "0x10", "abc", "1 ", "--1", "e5", "1e999"}) EXPECT_EQ(parse_float(bad), std::nullopt) << bad;
}

TEST(SchedulerSettings, EventLogCapacity) {
  struct C {
    std::optional<std::string> raw;
    std::uint64_t want;
  };
  // Unlike parse_u64_decimal, this parser accepts surrounding spaces and underscores. Zero is
  // treated like bad text and gives 200000.
  for (const C& c : std::vector<C>{{" 2_000 ", 2000}, {"1_000", 1000}, {"+7", 7}, {"0", 200000}, {" 0 ", 200000},
                                   {"-5", 200000}, {"abc", 200000}, {"", 200000}, {std::nullopt, 200000}})
    EXPECT_EQ(parse_event_log_capacity(c.raw), c.want) << c.raw.value_or("<unset>");
}

TEST(SchedulerSettings, PerSchedulerValues) {
  auto s = SchedulerSettings::from_env(env_of({}));
  EXPECT_EQ(s.event_log_capacity, 200000u);
  EXPECT_EQ(s.speculate_depth, 8u);
  EXPECT_EQ(s.transfer_credit_count, 0u);
  // Zero is a real depth and is kept, not replaced by the default 8.
  s = SchedulerSettings::from_env(env_of({{"ZELKOR_SPECULATE_DEPTH", "0"}, {"ZELKOR_TRANSFER_CREDIT_COUNT", "+3"}}));
  EXPECT_EQ(s.speculate_depth, 0u);
  EXPECT_EQ(s.transfer_credit_count, 3u);
  for (const char* bad : {"", "-1", " 4"}) {
    s = SchedulerSettings::from_env(env_of({{"ZELKOR_SPECULATE_DEPTH", bad}, {"ZELKOR_TRANSFER_CREDIT_COUNT", bad}}));
    EXPECT_EQ(s.speculate_depth, 8u) << bad;
    EXPECT_EQ(s.transfer_credit_count, 0u) << bad;
  }
}

TEST(SchedulerSettings, ProcessTuning) {
  auto t = SchedulerTuning::from_env(env_of({}));
  EXPECT_EQ(t.speculate_dependent_limit, 5u);
  EXPECT_EQ(t.rootish_multiplier, 8.0);
  EXPECT_DOUBLE_EQ(t.rootish_target_backlog_secs, 0.8);
  EXPECT_EQ(t.rootish_gate_fraction, 0.4);
  EXPECT_EQ(t.senddata_max_keys, 4096u);
  EXPECT_EQ(t.senddata_max_bytes, 1048576);
  EXPECT_FALSE(t.detailed_metrics);
  EXPECT_EQ(t.spill_fraction, 0.5);

  // With no backlog variable set, the backlog follows the multiplier at a tenth of it: 8 gives 0.8
  // and 4 gives 0.4.
  t = SchedulerTuning::from_env(env_of({{"ZELKOR_ROOTISH_MULTIPLIER", "4"}}));
  EXPECT_DOUBLE_EQ(t.rootish_target_backlog_secs, 0.4);
  // The refused -1 leaves the backlog derived, so the infinite multiplier carries over into it.
  t = SchedulerTuning::from_env(env_of({{"ZELKOR_ROOTISH_MULTIPLIER", "inf"}, {"ZELKOR_ROOTISH_MIN_MULTIPLIER", "nan"},
                                        {"ZELKOR_ROOTISH_TARGET_BACKLOG_SECS", "-1"}}));
  EXPECT_TRUE(std::isinf(t.rootish_multiplier));
  EXPECT_EQ(t.rootish_min_multiplier, 2.0);
  EXPECT_TRUE(std::isinf(t.rootish_target_backlog_secs));

  struct G {
    const char* text;
    double want;
  };
  // Both ends, 0 and 1, are refused just like the unparsable x.
  for (const G& g : std::vector<G>{{"1", 0.4}, {"0", 0.4}, {"0.25", 0.25}, {"x", 0.4}}) {
    t = SchedulerTuning::from_env(env_of({{"ZELKOR_ROOTISH_GATE_FRACTION", g.text}, {"ZELKOR_SPILL_FRACTION", g.text}}));
    EXPECT_EQ(t.rootish_gate_fraction, g.want) << g.text;
    // A want of 0.4 marks a refused text, for which the spill fraction has its own default, 0.5.
    EXPECT_EQ(t.spill_fraction, g.want == 0.4 ? 0.5 : g.want) << g.text;
  }
  for (const char* v : {"0", "-1"}) {
    t = SchedulerTuning::from_env(env_of({{"ZELKOR_SENDDATA_MAX_BYTES", v}, {"ZELKOR_SENDDATA_MAX_KEYS", v}}));
    EXPECT_EQ(t.senddata_max_bytes, 1048576);
    EXPECT_EQ(t.senddata_max_keys, 4096u);
  }
  // Read as a number 01 would be 1, yet it leaves the flag off.
  for (const char* v : {"true", "01", "1 "})
    EXPECT_FALSE(SchedulerTuning::from_env(env_of({{"ZELKOR_DETAILED_METRICS", v}})).detailed_metrics) << v;
  EXPECT_TRUE(SchedulerTuning::from_env(env_of({{"ZELKOR_DETAILED_METRICS", "1"}})).detailed_metrics);
  EXPECT_EQ(SchedulerTuning::from_env(env_of({{"ZELKOR_SPECULATE_DEPENDENT_LIMIT", "0"}})).speculate_dependent_limit, 0u);
}
