/*
 * Tests a bounded in-memory store of log entries: how its capacity is read from text and the
 * environment, how it drops the oldest entries when full, and how queries filter and limit what
 * they return. A helper builds the entries, which are pushed and then read back through query,
 * mostly compared by message text in order. Two things outlive a single buffer and can carry over
 * between checks: the capacity variable in the environment, and the spare texts that pushed
 * entries leave for later captures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/observe/log_buffer.hpp"

using namespace zelkor::core;

namespace {

// The message comes first because it is what the tests vary most; the body puts the arguments back
// into the field order of LogEntry, where the timestamp leads.
LogEntry entry(std::string message, std::uint64_t ts = 0, LogLevel level = LogLevel::Info,
               std::string target = "zelkor", LogSource source = LogSourceScheduler{}) {
  return LogEntry{ts, level, std::move(target), std::move(message), std::move(source)};
}

std::vector<std::string> messages(const std::vector<LogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.message);
  return out;
}

LogFilter limit(std::uint64_t n) {
  LogFilter f;
  f.limit = n;
  return f;
}

}  // namespace

TEST(LogBufferCapacity, FromText) {
  struct Case {
    std::optional<std::string> text;
    std::uint64_t capacity;
  };
  // A leading plus is accepted, but spaces, a minus sign, zero and a bare plus fall back to 50000.
  // The largest 64-bit value is taken as it is, and one more than that would overflow, so it falls
  // back too.
  const std::vector<Case> cases = {
      {std::nullopt, 50000}, {"+20", 20},   {"20", 20},       {" 20", 50000},
      {"20 ", 50000},        {"0", 50000},  {"abc", 50000},   {"", 50000},
      {"+", 50000},          {"-5", 50000}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 50000},
  };
  for (const auto& c : cases) {
    // Stays empty for the unset case, which keeps it apart from an empty string. Otherwise it
    // borrows the text of the case, which outlives the loop body.
    std::optional<std::string_view> text;
    if (c.text) text = *c.text;
    EXPECT_EQ(log_buffer_capacity_from_text(text), c.capacity) << c.text.value_or("(unset)");
  }
}

TEST(LogBufferCapacity, ReadFromEnvironmentAtEachCreation) {
  ::setenv("ZELKOR_LOG_BUFFER_CAPACITY", "+20", 1);
  EXPECT_EQ(LogBuffer().capacity(), 20u);
  ::setenv("ZELKOR_LOG_BUFFER_CAPACITY", "\xff", 1);  // not UTF-8
  EXPECT_EQ(LogBuffer().capacity(), 50000u);
  ::unsetenv("ZELKOR_LOG_BUFFER_CAPACITY");
  // The variable is gone by now, so this checks the default and also leaves no setting behind for
  // later tests in the same process.
  EXPECT_EQ(LogBuffer().capacity(), 50000u);
}

TEST(LogBuffer, EvictsOldestAndQueriesNewestOldestFirst) {
  LogBuffer buffer(3);
  for (const char* m : {"A", "B", "C", "D"}) buffer.push(entry(m));
  EXPECT_EQ(buffer.size(), 3u);
  EXPECT_EQ(buffer.total_added(), 4u);
  EXPECT_EQ(messages(buffer.query(limit(10))), (std::vector<std::string>{"B", "C", "D"}));
  // The limit keeps the newest entries but returns them oldest first: of B, C and D, a limit of 2
  // gives C and D, not B and C.
  EXPECT_EQ(messages(buffer.query(limit(2))), (std::vector<std::string>{"C", "D"}));
  EXPECT_TRUE(buffer.query(limit(0)).empty());
  // Keep wrapping: order stays right across the seam.
  for (const char* m : {"E", "F", "G", "H"}) buffer.push(entry(m));
  EXPECT_EQ(messages(buffer.query(limit(10))), (std::vector<std::string>{"F", "G", "H"}));
}

TEST(LogBuffer, KeepsItsOwnCopyAndLendsTheEntrysTextsToTheNextCapture) {
  // Only texts that hold memory of their own are lent; a lent text comes
  // back empty with its room, and writing into it changes nothing kept.
  while (spare_log_text().capacity() > std::string().capacity()) {
  }
  const std::string longer(200, 'm');
  LogBuffer b(2);
  b.push(entry("short"));
  EXPECT_EQ(spare_log_text().capacity(), std::string().capacity());
  b.push(entry(longer + "1"));
  // Two slots hold two entries here, so nothing has been evicted: the spare room comes from the
  // entry just pushed, whose text the buffer has already copied.
  std::string lent = spare_log_text();
  EXPECT_TRUE(lent.empty());
  EXPECT_GE(lent.capacity(), longer.size() + 1);
  // Overwrites the lent room while the first long record is still held; the query below would show
  // z's if the buffer still read from that memory.
  lent.assign(longer.size(), 'z');
  b.push(entry(longer + "2"));
  EXPECT_EQ(messages(b.query(limit(5))), (std::vector<std::string>{longer + "1", longer + "2"}));
  EXPECT_EQ(b.total_added(), 3u);
}

TEST(LogBuffer, TextsOfEveryLengthReadBackWhileOlderOnesAreLetGo) {
  // Lengths around the size of a block of texts, and far beyond it, pushed
  // through buffers that let records go at different rates: each query
  // reads exactly the texts of the records it holds.
  const std::vector<std::size_t> lengths = {0, 1, 15, 16, 100, 1000, 40000, 65535, 65536, 65537, 200000, 7};
  for (std::uint64_t capacity : {1u, 2u, 5u, 1000u}) {
    LogBuffer buffer(capacity);
    std::vector<LogEntry> pushed;
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < lengths.size(); ++i) {
        // Neighbouring records get different letters, so a text read from the wrong place shows up
        // even where the lengths agree.
        const char fill = static_cast<char>('a' + (pushed.size() % 26));
        LogEntry e = entry(std::string(lengths[i], fill), pushed.size(), LogLevel::Info,
                           std::string(i % 3 == 0 ? 40 : i % 3, static_cast<char>('A' + i)));
        // Copied before the move below, since the buffer may take over the strings of the entry it
        // is given.
        pushed.push_back(e);
        buffer.push(std::move(e));
        const std::size_t held = std::min<std::size_t>(pushed.size(), capacity);
        const std::vector<LogEntry> expected(pushed.end() - static_cast<std::ptrdiff_t>(held), pushed.end());
        ASSERT_EQ(buffer.query(limit(capacity)), expected) << "capacity " << capacity << ", record " << pushed.size();
      }
    }
  }
}

TEST(LogBuffer, CountsErrorsIncludingEvictedOnes) {
  LogBuffer buffer(1);
  buffer.push(entry("e1", 0, LogLevel::Error));
  buffer.push(entry("w", 0, LogLevel::Warn));
  buffer.push(entry("e2", 0, LogLevel::Error));
  // With one slot, e1 was evicted by w and w by e2, yet both errors still count.
  EXPECT_EQ(buffer.error_log_count(), 2u);
  EXPECT_EQ(buffer.total_added(), 3u);
  EXPECT_EQ(messages(buffer.query(limit(5))), (std::vector<std::string>{"e2"}));
}

TEST(LogBuffer, HugeCapacityGrowsOnlyWithEntries) {
  LogBuffer buffer(UINT64_MAX);  // must not try to reserve it
  for (int i = 0; i < 100; ++i) buffer.push(entry(std::to_string(i)));
  EXPECT_EQ(buffer.size(), 100u);
  EXPECT_EQ(messages(buffer.query(limit(2))), (std::vector<std::string>{"98", "99"}));
  LogBuffer zero(0);  // behaves as one slot rather than failing
  zero.push(entry("a"));
  zero.push(entry("b"));
  EXPECT_EQ(messages(zero.query(limit(5))), (std::vector<std::string>{"b"}));
}

TEST(LogBuffer, FilterTests) {
  LogBuffer buffer(100);
  buffer.push(entry("sched-info", 10, LogLevel::Info, "scheduling"));
  buffer.push(entry("w1-warn disk", 20, LogLevel::Warn, "spill", LogSourceWorker{"w1"}));
  buffer.push(entry("w10-error", 30, LogLevel::Error, "zelkor_worker::x", LogSourceWorker{"w10"}));
  buffer.push(entry("sched-debug", 40, LogLevel::Debug, "zelkor_core::s"));

  struct Case {
    std::string name;
    LogFilter filter;
    std::vector<std::string> expected;
  };
  // Starts from a limit above the four entries held, so a case that sets no limit of its own tests
  // its filter alone.
  auto f = [](auto set) {
    LogFilter filter = limit(10);
    set(filter);
    return filter;
  };
  const std::vector<Case> cases = {
      {"none", limit(10), {"sched-info", "w1-warn disk", "w10-error", "sched-debug"}},
      {"min_level", f([](LogFilter& x) { x.min_level = LogLevel::Warn; }), {"w1-warn disk", "w10-error"}},
      {"since excludes equal", f([](LogFilter& x) { x.since_ns = 20; }), {"w10-error", "sched-debug"}},
      {"empty target text", f([](LogFilter& x) { x.target_contains = ""; }),
       {"sched-info", "w1-warn disk", "w10-error", "sched-debug"}},
      {"target", f([](LogFilter& x) { x.target_contains = "zelkor"; }), {"w10-error", "sched-debug"}},
      {"target case", f([](LogFilter& x) { x.target_contains = "Spill"; }), {}},
      {"message", f([](LogFilter& x) { x.message_contains = "disk"; }), {"w1-warn disk"}},
      {"scheduler only", f([](LogFilter& x) { x.source = LogSourceScheduler{}; }),
       {"sched-info", "sched-debug"}},
      {"worker w1 not w10", f([](LogFilter& x) { x.source = LogSourceWorker{"w1"}; }), {"w1-warn disk"}},
      {"combined with limit", f([](LogFilter& x) {
         // The level drops sched-debug and the limit then keeps the newest two of the three left.
         // Applied before the level, the limit would have kept w10-error and sched-debug, and
         // w1-warn would be missing.
         x.min_level = LogLevel::Info;
         x.since_ns = 5;
         x.limit = 2;
       }),
       {"w1-warn disk", "w10-error"}},
  };
  for (const auto& c : cases) EXPECT_EQ(messages(buffer.query(c.filter)), c.expected) << c.name;
}
