// Memory trimming and garbage collection: the settings and thresholds, the decisions over
// a fake clock, the two jobs' log lines, and the byte formatter.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <string>

#include "worker/base/format_bytes.hpp"
#include "worker/malloc_trim/allocator.hpp"
#include "worker/malloc_trim/jobs.hpp"
#include "worker/malloc_trim/policy.hpp"
#include "worker/malloc_trim/threshold.hpp"
#include "worker_fixture.hpp"

using namespace zelkor;
using namespace zelkor::worker::malloc_trim;
using namespace std::chrono_literals;
using core::worker::test_support::LogCapture;

namespace {

// A lookup over `env`, as the environment would answer.
std::function<std::optional<std::string>(const char*)> lookup_in(const std::map<std::string, std::string>& env) {
  // The returned function refers to env rather than copying it, so the map must outlive each call.
  // A name that is present with an empty value yields an empty string, which stays distinct from
  // an absent name.
  return [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A map written in the call lives until the whole expression ends, so the lookup stays valid
// throughout the parse.
TrimSettings settings_of(const std::map<std::string, std::string>& env) { return TrimSettings::parse(lookup_in(env)); }

}  // namespace

// The rows have no labels, so a failure is identified by its environment text. Each row checks
// three outputs together because a trim setting affects the pairing but not the mmap threshold.
TEST(ThresholdSettings, WhatEachEnvironmentAsksOfTheAllocator) {
  constexpr std::uint64_t kMiB = 1 << 20;
  // The largest accepted threshold also pins down the pairing arithmetic: twice kMax, taken modulo
  // 2^64, is kMax - 1, the value that row expects.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::map<std::string, std::string> env;
    // This is the raw text, not a number, so "junk" comes through unchanged. The ZELKOR_ name wins
    // over MALLOC_TRIM_THRESHOLD_, while a trim threshold inside GLIBC_TUNABLES leaves this empty
    // yet still prevents the pairing.
    std::optional<std::string> trim_text;
    // Empty means the allocator's own rule stays in force. Unreadable text such as "1 MiB" is
    // different: it falls back to the 4 MiB default. A readable ZELKOR_ value takes precedence
    // over MALLOC_MMAP_THRESHOLD_.
    std::optional<std::uint64_t> mmap;
    // Filled only when an mmap threshold is chosen and the user gave no trim threshold: 1048576
    // gives 2 MiB, but adding any trim setting gives nothing.
    std::optional<std::uint64_t> paired_trim;
  };
  const Case cases[] = {
      // By default 4 MiB, with the allocator's pairing of twice that.
      {{}, std::nullopt, 4 * kMiB, 8 * kMiB},
      {{{"GLIBC_TUNABLES", "glibc.malloc.arena_max=2"}}, std::nullopt, 4 * kMiB, 8 * kMiB},
      {{{"ZELKOR_MALLOC_MMAP_THRESHOLD_BYTES", "+1048576"}}, std::nullopt, kMiB, 2 * kMiB},
      {{{"ZELKOR_MALLOC_MMAP_THRESHOLD_BYTES", "1 MiB"}}, std::nullopt, 4 * kMiB, 8 * kMiB},
      {{{"ZELKOR_MALLOC_MMAP_THRESHOLD_BYTES", "18446744073709551615"}}, std::nullopt, kMax, kMax - 1},
      // 0, or a threshold given to the C library, leaves the allocator's own rule.
      {{{"ZELKOR_MALLOC_MMAP_THRESHOLD_BYTES", "0"}}, std::nullopt, std::nullopt, std::nullopt},
      {{{"MALLOC_MMAP_THRESHOLD_", "65536"}}, std::nullopt, std::nullopt, std::nullopt},
      {{{"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=65536"}}, std::nullopt, std::nullopt, std::nullopt},
      {{{"ZELKOR_MALLOC_MMAP_THRESHOLD_BYTES", "2097152"}, {"MALLOC_MMAP_THRESHOLD_", "65536"}},
       std::nullopt,
       2 * kMiB,
       4 * kMiB},
      // A trim threshold the user set, readable or not, is kept unpaired.
      {{{"ZELKOR_MALLOC_TRIM_THRESHOLD_BYTES", "123"}}, "123", 4 * kMiB, std::nullopt},
      {{{"ZELKOR_MALLOC_TRIM_THRESHOLD_BYTES", "junk"}, {"MALLOC_TRIM_THRESHOLD_", "456"}},
       "junk",
       4 * kMiB,
       std::nullopt},
      {{{"MALLOC_TRIM_THRESHOLD_", "456"}}, "456", 4 * kMiB, std::nullopt},
      {{{"GLIBC_TUNABLES", "glibc.malloc.trim_threshold=1"}}, std::nullopt, 4 * kMiB, std::nullopt},
      {{{"ZELKOR_MALLOC_MMAP_THRESHOLD_BYTES", "0"}, {"ZELKOR_MALLOC_TRIM_THRESHOLD_BYTES", "5"}},
       "5",
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    const ThresholdSettings s = ThresholdSettings::parse(lookup_in(c.env));
    std::string where;
    for (const auto& [name, value] : c.env) where += name + "=" + value + " ";
    EXPECT_EQ(s.trim_text, c.trim_text) << where;
    EXPECT_EQ(s.mmap_bytes, c.mmap) << where;
    EXPECT_EQ(s.paired_trim_bytes, c.paired_trim) << where;
  }
}

TEST(TrimSettings, Defaults) {
  const TrimSettings s = settings_of({});
  EXPECT_FALSE(s.trim_on_spill);
  EXPECT_TRUE(s.auto_trim);
  EXPECT_FALSE(s.gc_on_pressure);
  EXPECT_EQ(s.interval, 10s);
  EXPECT_EQ(s.idle, 10s);
  // The two byte defaults are 256 MiB of resident excess and 512 MiB free; the policy tests below
  // place their boundary rows on exactly these figures.
  EXPECT_EQ(s.min_rss_excess_bytes, 268435456u);
  EXPECT_EQ(s.min_free_bytes, 536870912u);
}

TEST(TrimSettings, SwitchRules) {
  struct Case {
    const char* value;
    // Only the exact text "1" turns these on. "true" and " 1" both leave them off, so there is no
    // trimming of spaces and no list of synonyms.
    bool exactly_one_on;  // ON_SPILL and GC_ON_PRESSURE
    // The opposite rule: on unless the value is 0, off, disable or false in any letter case.
    // Unknown words, an empty value and "off " with its trailing space all leave it on.
    bool auto_on;
  };
  const Case cases[] = {
      {"1", true, true},         {"true", false, true},   {"0", false, false},     {"OFF", false, false},
      {"Disable", false, false}, {"fAlSe", false, false}, {"no", false, true},     {"", false, true},
      {" 1", false, true},       {"off ", false, true},
  };
  for (const Case& c : cases) {
    const TrimSettings s = settings_of({{"ZELKOR_MALLOC_TRIM_ON_SPILL", c.value},
                                        {"ZELKOR_PYTHON_GC_ON_PRESSURE", c.value},
                                        {"ZELKOR_MALLOC_TRIM_AUTO", c.value}});
    EXPECT_EQ(s.trim_on_spill, c.exactly_one_on) << c.value;
    EXPECT_EQ(s.gc_on_pressure, c.exactly_one_on) << c.value;
    EXPECT_EQ(s.auto_trim, c.auto_on) << c.value;
  }
}

TEST(TrimSettings, NumbersFollowOneRule) {
  struct Case {
    const char* value;
    // Readable values are clamped to between 1 second and 2^32 seconds, so "0" becomes 1 s. The
    // upper bound is about 4.3e18 nanoseconds, which still fits a signed 64-bit count. Unreadable
    // text gives the 10 s default.
    std::chrono::seconds interval;
    // Byte counts are not clamped: 0 stays 0 and 2^64 - 1 is taken whole. One more than that
    // overflows and counts as unreadable, giving the default. A single leading plus is accepted; a
    // second plus, a sign alone, a space or a suffix is not.
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"0", 1s, 0},
      {"1", 1s, 1},
      {"+15", 15s, 15},
      {"15s", 10s, 536870912},
      {"-15", 10s, 536870912},
      {"+", 10s, 536870912},
      {"", 10s, 536870912},
      {" 15", 10s, 536870912},
      {"++15", 10s, 536870912},
      {"18446744073709551615", std::chrono::seconds(std::int64_t{1} << 32), 18446744073709551615u},
      {"18446744073709551616", 10s, 536870912},
  };
  for (const Case& c : cases) {
    const TrimSettings s = settings_of({{"ZELKOR_MALLOC_TRIM_INTERVAL_SECS", c.value},
                                        {"ZELKOR_MALLOC_TRIM_IDLE_SECS", c.value},
                                        {"ZELKOR_MALLOC_TRIM_MIN_FREE_BYTES", c.value}});
    EXPECT_EQ(s.interval, c.interval) << c.value;
    EXPECT_EQ(s.idle, c.interval) << c.value;
    EXPECT_EQ(s.min_free_bytes, c.bytes) << c.value;
  }
}

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

// Facts of a tick that meets the automatic rule's memory thresholds: 600 MiB
// free in the allocator, 300 MiB of resident memory beyond its own use.
TickFacts roomy() {
  // The excess is 1000 - (600 + 100) = 300 MiB, above the 256 MiB default, and 600 MiB free is
  // above 512. Neither pressure nor idle is set, so a test must add its own trigger through the
  // helpers below or a memory limit.
  return TickFacts{.pressure = false,
                   .idle = false,
                   .io_active = false,
                   .inbound_in_flight_bytes = 0,
                   .rss_bytes = 1000 * kMiB,
                   .managed_bytes = 77,
                   .allocated_bytes = 600 * kMiB,
                   .free_bytes = 600 * kMiB,
                   .mmap_bytes = 100 * kMiB};
}

// Works on a copy, so the caller's facts are unchanged and one base can serve several ticks.
TickFacts idle(TickFacts f) {
  f.idle = true;
  return f;
}

TickFacts pressure(TickFacts f) {
  f.pressure = true;
  return f;
}

struct FakeClock {
  Clock::time_point now{};
  // Moves first and then returns, so the first advance(1s) gives one second past the epoch.
  Clock::time_point advance(Clock::duration d) { return now += d; }
};

}  // namespace

TEST(TrimPolicy, WithoutAllocatorFiguresOnlyTrimOnSpillFires) {
  TrimPolicy quiet(settings_of({}));
  TrimPolicy on_spill(settings_of({{"ZELKOR_MALLOC_TRIM_ON_SPILL", "1"}}));
  // Trim on spill must fire from pressure alone, since these facts would never satisfy the
  // automatic rule's need for free bytes.
  const TickFacts bare = pressure(TickFacts{.rss_bytes = 4000 * kMiB});  // free bytes 0
  FakeClock clock;
  std::vector<int> requests;
  // With the default 10 s interval and ticks 1 s apart, a trim at tick 0 allows the next at tick
  // 10: an elapsed time equal to the interval is enough.
  for (int tick = 0; tick < 25; ++tick) {
    const auto now = clock.advance(1s);
    EXPECT_FALSE(quiet.decide(bare, now).trim.has_value());
    EXPECT_FALSE(quiet.decide(idle(TickFacts{}), now).trim.has_value());
    if (auto t = on_spill.decide(bare, now).trim) {
      EXPECT_EQ(*t, TrimReason::Pressure);
      requests.push_back(tick);
    }
  }
  EXPECT_EQ(requests, (std::vector<int>{0, 10, 20}));  // one per interval
}

TEST(TrimPolicy, AutomaticRuleNeedsFreeBytesAndExcess) {
  struct Case {
    const char* name;
    std::uint64_t free, rss, allocated, mmap;
    bool trims;
  };
  // The excess is rss - (allocated + mmap). In the first row it is 1000 - 744 = 256 MiB, exactly
  // the default minimum, so both comparisons are inclusive. Where the allocator's sum exceeds rss,
  // the excess must count as zero: an unsigned wrap would look enormous and cause a trim.
  const Case cases[] = {
      {"both met", 512 * kMiB, 1000 * kMiB, 600 * kMiB, 144 * kMiB, true},
      {"free short by one", 512 * kMiB - 1, 1000 * kMiB, 600 * kMiB, 144 * kMiB, false},
      {"excess short by one", 512 * kMiB, 1000 * kMiB - 1, 600 * kMiB, 144 * kMiB, false},
      {"allocator beyond rss", 512 * kMiB, 100 * kMiB, 600 * kMiB, 144 * kMiB, false},
      {"sums saturate", 512 * kMiB, UINT64_MAX, UINT64_MAX, UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new policy for each row keeps a trim in one row from holding back the next through the
    // interval.
    TrimPolicy p(settings_of({}));
    TickFacts f = roomy();
    f.free_bytes = c.free, f.rss_bytes = c.rss, f.allocated_bytes = c.allocated, f.mmap_bytes = c.mmap;
    // The very first decision may trim even at the clock's zero point, so having no earlier trim
    // must not be treated as a trim at time zero.
    const auto d = p.decide(pressure(f), Clock::time_point{});
    EXPECT_EQ(d.trim.has_value(), c.trims);
    if (d.trim) {
      EXPECT_EQ(*d.trim, TrimReason::Pressure);
    }
  }
  TrimPolicy off(settings_of({{"ZELKOR_MALLOC_TRIM_AUTO", "off"}}));
  EXPECT_FALSE(off.decide(pressure(roomy()), Clock::time_point{}).trim.has_value());
}

// After large values are let go the allocator keeps their memory: a worker
// whose resident memory is then over its limit gives it back at the next
// tick, busy or not; under the limit it waits to be idle.
TEST(TrimPolicy, FreeMemoryOverTheLimitIsGivenBackAtOnce) {
  struct Case {
    const char* name;
    // Resident memory must be strictly above the limit, and 0 means no limit rather than a limit
    // that is always exceeded.
    std::uint64_t limit;
    bool trims;
  };
  const Case cases[] = {
      {"over the limit", 1000 * kMiB - 1, true},
      {"at the limit", 1000 * kMiB, false},
      {"no limit", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrimPolicy p(settings_of({}));
    // With pressure and idle both unset, the limit is the only thing that can cause the trim,
    // which is still reported as Pressure.
    TickFacts f = roomy();  // rss 1000 MiB, busy
    f.memory_limit = c.limit;
    const auto d = p.decide(f, Clock::time_point{});
    EXPECT_EQ(d.trim.has_value(), c.trims);
    if (d.trim) {
      EXPECT_EQ(*d.trim, TrimReason::Pressure);
    }
  }
}

// A worker limited to 400 MiB that lets go of 300 MiB of values holds far
// less free memory than the defaults ask for: it gives it back at the next
// tick, busy or not, because the thresholds are measured against its limit
// and its managed memory fell by that much, even right after another trim.
// Without a limit the defaults hold; without a fall it waits to be idle.
TEST(TrimPolicy, ALargeReleaseIsGivenBackAtOnce) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::uint64_t managed_after;
    std::uint64_t free_after;
    const char* second_tick;
  };
  // A quarter of 400 MiB is 100 MiB. In the second row managed memory falls from 300 to 200 and
  // 100 MiB is free, so both meet it exactly and the trim fires. One byte less of either fall or
  // free memory prevents it.
  const Case cases[] = {
      {"300 of 400 MiB let go", 400 * kMiB, 0, 300 * kMiB, "release"},
      {"a fall of exactly a quarter", 400 * kMiB, 200 * kMiB, 100 * kMiB, "release"},
      {"a fall short of a quarter", 400 * kMiB, 200 * kMiB + 1, 300 * kMiB, "-"},
      {"free memory short of a quarter", 400 * kMiB, 0, 100 * kMiB - 1, "-"},
      {"no limit: the defaults", 0, 0, 300 * kMiB, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrimPolicy p(settings_of({}));
    FakeClock clock;
    // A trim a moment ago: a release does not wait for the interval.
    TickFacts over = roomy();
    over.memory_limit = 900 * kMiB;
    // This must really trim, or the later ticks would not show that a release ignores the
    // interval. The three that follow come 1 to 3 s later, well inside the default 10 s.
    ASSERT_TRUE(p.decide(over, clock.advance(1s)).trim.has_value());
    // Resident memory of 380 MiB stays under the 400 MiB limit, so the rule for being over the
    // limit cannot fire and hide the release rule.
    TickFacts holding{.rss_bytes = 380 * kMiB,
                      .managed_bytes = 300 * kMiB,
                      .allocated_bytes = 340 * kMiB,
                      .free_bytes = 10 * kMiB,
                      .memory_limit = c.limit};
    TickFacts released = holding;
    released.managed_bytes = c.managed_after;
    released.free_bytes = c.free_after;
    // Keeps the figures consistent: with 380 MiB resident and no mmap bytes given, the excess
    // equals the free bytes, so both thresholds see the same amount.
    released.allocated_bytes = 380 * kMiB - c.free_after;
    std::vector<std::string> log;
    // The order matters: the first tick sets the level that managed memory falls from, the second
    // shows the fall, and the third repeats it with no further fall.
    for (const TickFacts& f : {holding, released, released}) {
      const auto d = p.decide(f, clock.advance(1s));
      log.push_back(d.trim ? std::string(reason_text(*d.trim)) : "-");
    }
    // Once given back, the same figures are no new release.
    EXPECT_EQ(log, (std::vector<std::string>{"-", c.second_tick, "-"}));
  }
}

TEST(TrimPolicy, IdleTrimNeedsTheWholeIdlePeriod) {
  TrimPolicy p(settings_of({{"ZELKOR_MALLOC_TRIM_IDLE_SECS", "3"}, {"ZELKOR_MALLOC_TRIM_INTERVAL_SECS", "1"}}));
  FakeClock clock;
  std::vector<std::string> log;
  // Every call moves the clock one second, so the sequence of calls below is the timeline. Adding
  // or removing one shifts all later idle times.
  auto tick = [&](TickFacts f) {
    const auto d = p.decide(f, clock.advance(1s));
    log.push_back(d.trim ? std::string(reason_text(*d.trim)) : "-");
  };
  tick(idle(roomy()));  // idle clock starts
  tick(idle(roomy()));  // 1 s
  tick(roomy());        // a task is ready: the clock stops
  tick(idle(roomy()));  // starts again
  tick(idle(roomy()));  // 1 s
  tick(idle(roomy()));  // 2 s
  tick(idle(roomy()));  // 3 s: trims
  tick(idle(roomy()));  // still idle: trims once per interval
  TickFacts busy_disk = idle(roomy());
  // Disk activity blocks the idle trim even though the idle flag is set; below, a single inbound
  // byte in flight does the same.
  busy_disk.io_active = true;
  tick(busy_disk);
  TickFacts arriving = idle(roomy());
  arriving.inbound_in_flight_bytes = 1;
  tick(arriving);
  EXPECT_EQ(log, (std::vector<std::string>{"-", "-", "-", "-", "-", "-", "idle", "idle", "-", "-"}));
}

TEST(TrimPolicy, OneCollectionPerIntervalUnderPressure) {
  TrimPolicy p(settings_of({{"ZELKOR_PYTHON_GC_ON_PRESSURE", "1"}, {"ZELKOR_MALLOC_TRIM_INTERVAL_SECS", "5"}}));
  TrimPolicy off(settings_of({}));
  FakeClock clock;
  std::vector<int> collections;
  for (int tick = 0; tick < 12; ++tick) {
    const auto now = clock.advance(1s);
    // Tick 1 has no pressure. The gap does not restart the interval, so the next collection comes
    // at tick 5 and not at tick 2. Collection needs neither free bytes nor excess.
    TickFacts f = tick == 1 ? TickFacts{} : pressure(TickFacts{.managed_bytes = 42});
    if (auto gc = p.decide(f, now).collect_garbage) {
      // The decision carries the tick's managed bytes, the kind of figure the collection job takes
      // as its second argument and logs.
      EXPECT_EQ(*gc, 42u);
      collections.push_back(tick);
    }
    EXPECT_FALSE(off.decide(f, now).collect_garbage.has_value());
  }
  EXPECT_EQ(collections, (std::vector<int>{0, 5, 10}));
}

namespace {

// Returns the same prepared count or error on each call, so the job's log lines can be tested
// without a Python interpreter.
class AnsweringCollector final : public GarbageCollector {
 public:
  explicit AnsweringCollector(core::Result<std::uint64_t> answer) : answer_(std::move(answer)) {}
  core::Result<std::uint64_t> collect() const override { return answer_; }

 private:
  core::Result<std::uint64_t> answer_;
};

}  // namespace

TEST(GarbageCollectionJob, LogsCountAndFiguresOrTheFailure) {
  LogCapture logs;
  collect_python_gc_and_log(AnsweringCollector(17), 2'500'000);
  // A fatal check, because the next line indexes the first entry. That reference must not be used
  // after the entries are cleared below.
  ASSERT_EQ(logs.entries.size(), 1u);
  const auto& line = logs.entries[0];
  EXPECT_EQ(line.level, core::LogLevel::Info);
  EXPECT_EQ(line.target, "memory");
  EXPECT_TRUE(line.message.starts_with("python_gc_on_pressure collected=17 elapsed_ms=")) << line.message;
  // This log line counts in decimal units: 2,500,000 bytes is 2.5MB, whereas steps of 1024 would
  // give about 2.4. The formatter tested at the end follows the other convention.
  EXPECT_NE(line.message.find(" managed=2.5MB rss="), std::string::npos) << line.message;
  // These figures depend on the running process, so only their labels are checked, not their
  // values or order.
  for (const char* part : {" cgroup_nonreclaim=", " cgroup_current=", " arena_free=", " arena=", " mmap="}) {
    EXPECT_NE(line.message.find(part), std::string::npos) << part;
  }

  logs.entries.clear();
  collect_python_gc_and_log(AnsweringCollector(std::unexpected(core::Error("gc is broken"))), 0);
  EXPECT_TRUE(logs.has(core::LogLevel::Warn, "memory", "python_gc_on_pressure failed: gc is broken"));

  logs.entries.clear();
  collect_python_gc_and_log(NoInterpreterCollector(), 0);
  EXPECT_TRUE(logs.has(core::LogLevel::Warn, "memory", "python_gc_on_pressure failed: no interpreter in this process"));
}

TEST(TrimJob, TrimsAndSaysWhy) {
  LogCapture logs;
  trim_and_log(TrimReason::Idle);
  ASSERT_EQ(logs.entries.size(), 1u);
  EXPECT_EQ(logs.entries[0].level, core::LogLevel::Debug);
  // Both outcomes log one Debug line. The released amount varies from run to run, so only the
  // prefix is compared when trimming is available.
  if (trim_available()) {
    EXPECT_TRUE(logs.entries[0].message.starts_with("malloc_trim_on_idle released=")) << logs.entries[0].message;
  } else {
    EXPECT_EQ(logs.entries[0].message, "malloc_trim_on_idle requested but unavailable on this platform");
  }
}

TEST(Allocator, FiguresAndThreshold) {
  if (!trim_available()) GTEST_SKIP() << "no allocator controls here";
  auto stats = allocator_stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_GT(stats->arena_bytes, 0u);
  EXPECT_TRUE(parse_trim_threshold("+134217728"));
  EXPECT_FALSE(parse_trim_threshold("128MB"));
  // The value exceeds 2147483647, the most that the int parameter of mallopt can hold, so it must
  // be refused rather than narrowed.
  EXPECT_FALSE(parse_trim_threshold("99999999999"));  // beyond what the allocator takes
}

TEST(FormatBytes, StepsOf1024WithTheSign) {
  struct Case {
    std::int64_t n;
    const char* want;
  };
  // The unit is chosen before rounding: 1048575 is still below 1 MB, so it prints as 1024.0 KB. GB
  // is the largest unit, so 5 * 2^40 prints as 5120.0 GB. The minimum has magnitude 2^63, which a
  // signed 64-bit value cannot hold, so plain signed negation would overflow there.
  const Case cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {-3, "-3 B"},
      {-1023, "-1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {-2048, "-2.0 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {-1048576, "-1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {std::int64_t{5} << 40, "5120.0 GB"},
      {std::numeric_limits<std::int64_t>::max(), "8589934592.0 GB"},
      {std::numeric_limits<std::int64_t>::min(), "-8589934592.0 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(worker::format_bytes(c.n), c.want) << c.n;
}
