#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/scheduler/events.hpp"

using namespace zelkor::core;
using namespace zelkor::core::scheduler;

namespace {
constexpr std::uint64_t kB = TaskStreamBuffer::kBucketNs;

TaskStreamEvent exec(std::string key, std::vector<Startstop> phases) {
  TaskStreamEvent e;
  e.key = TaskKey(key);
  e.worker = WorkerAddress("w");
  e.startstops = std::move(phases);
  return e;
}
double cores(const TaskStreamBuffer& b, std::uint64_t bucket, std::string_view prefix) {
  auto it = b.activity().find(bucket);
  if (it == b.activity().end()) return 0.0;
  auto p = it->second.prefixes.find(prefix);
  return p == it->second.prefixes.end() ? 0.0 : p->second;
}
}  // namespace

TEST(EventLog, EvictsOldestAndCounts) {
  EventLog log(3);
  for (int i = 0; i < 5; ++i) log.push(ev::WorkerAdded{WorkerAddress("w" + std::to_string(i))}, i);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log.total(), 5u);
  EXPECT_EQ(log.evicted(), 2u);
  EXPECT_EQ(std::get<ev::WorkerAdded>(log.events().front().kind).worker, "w2");
  EXPECT_EQ(log.events().back().timestamp_us, 4u);
  // Oldest first across the wrap, by position and by iteration.
  for (int extra = 5; extra < 9; ++extra) {
    std::vector<std::uint64_t> stamps;
    for (const Event& e : log.events()) stamps.push_back(e.timestamp_us);
    const auto n = static_cast<std::uint64_t>(extra);
    EXPECT_EQ(stamps, (std::vector<std::uint64_t>{n - 3, n - 2, n - 1}));
    EXPECT_EQ(log.events()[1].timestamp_us, n - 2);
    log.push(ev::WorkerAdded{WorkerAddress("w")}, n);
  }
  log.clear();
  EXPECT_TRUE(log.events().empty());
  log.push(ev::WorkerAdded{WorkerAddress("again")}, 1);
  EXPECT_EQ(std::get<ev::WorkerAdded>(log.events().front().kind).worker, "again");
  EXPECT_EQ(log.total(), 1u);
}

TEST(EventLog, KindNamesAndKeyInvolvement) {
  EventKind start = ev::TransferStart{TaskKey("k"), WorkerAddress("a"), WorkerAddress("b"), 1, TaskKey("x")};
  EXPECT_EQ(event_kind_name(start), "transfer_start");
  EXPECT_TRUE(involves_key(start, "k"));
  EXPECT_TRUE(involves_key(start, "x"));
  EXPECT_FALSE(involves_key(start, "a"));
  EXPECT_TRUE(involves_key(ev::DepsErred{TaskKey("d"), TaskKey("cause")}, "cause"));
  EXPECT_FALSE(involves_key(ev::WorkerAdded{WorkerAddress("k")}, "k"));
  EXPECT_FALSE(involves_key(ev::ClientEvent{ClientId("c"), "kind", std::nullopt, {}}, "c"));
  EXPECT_TRUE(involves_key(ev::ClientEvent{ClientId("c"), "kind", TaskKey("k"), {}}, "k"));
  EXPECT_EQ(event_kind_name(ev::ClientEvent{}), "client_event");
}

TEST(TaskStream, FoldsPhasesIntoHalfSecondBuckets) {
  TaskStreamBuffer b;
  const std::uint64_t base = 1000 * kB;
  b.record(exec("load-1", {{StartstopAction::Compute, base + kB / 2, base + 5 * kB / 2},
                           {StartstopAction::Transfer, base, base + kB},
                           {StartstopAction::Disk, base + 3 * kB, base + 3 * kB},
                           {StartstopAction::Erred, base, base + kB}}));
  EXPECT_DOUBLE_EQ(cores(b, base, "load"), 0.5);
  EXPECT_DOUBLE_EQ(cores(b, base + kB, "load"), 1.0);
  EXPECT_DOUBLE_EQ(cores(b, base + 2 * kB, "load"), 0.5);
  // A phase that ends on a bucket boundary does not touch the next bucket.
  EXPECT_DOUBLE_EQ(b.activity().at(base).transfer_cores, 1.0);
  EXPECT_EQ(b.activity().at(base + kB).transfer_cores, 0.0);
  EXPECT_FALSE(b.activity().contains(base + 3 * kB));  // empty phase adds nothing
  EXPECT_EQ(b.activity().size(), 3u);
  EXPECT_EQ(b.size(), 1u);
}

TEST(TaskStream, AbsurdTimesAreBoundedByTheRetainedWindow) {
  TaskStreamBuffer b;
  // A start of 0 is skipped; a phase spanning centuries folds only the
  // newest 3600 buckets instead of looping over billions.
  b.record(exec("x", {{StartstopAction::Compute, 0, 1'700'000'000'000'000'000ull}}));
  EXPECT_TRUE(b.activity().empty());
  b.record(exec("x", {{StartstopAction::Compute, 1, UINT64_MAX}}));
  EXPECT_EQ(b.activity().size(), TaskStreamBuffer::kMaxBuckets);
  const std::uint64_t first_kept = b.activity().begin()->first;
  // A phase wholly older than the window adds nothing that survives.
  b.record(exec("x", {{StartstopAction::Compute, 10 * kB, 20 * kB}}));
  EXPECT_EQ(b.activity().size(), TaskStreamBuffer::kMaxBuckets);
  EXPECT_EQ(b.activity().begin()->first, first_kept);
}

TEST(TaskStream, EventsAndBucketsAreBounded) {
  TaskStreamBuffer b;
  for (std::uint64_t i = 0; i < TaskStreamBuffer::kCapacity + 1; ++i)
    b.record(exec("t-" + std::to_string(i), {{StartstopAction::Compute, (i + 1) * kB, (i + 1) * kB + 1}}));
  EXPECT_EQ(b.size(), TaskStreamBuffer::kCapacity);
  EXPECT_EQ(b.at(0).key, "t-1");
  EXPECT_EQ(b.activity().size(), TaskStreamBuffer::kMaxBuckets);
  auto drained = b.drain_events();
  EXPECT_EQ(drained.size(), TaskStreamBuffer::kCapacity);
  EXPECT_TRUE(b.empty());
}

// The ring against a plain list: oldest first across the wrap, a drain while
// wrapped, and the block filled again after a drain or a clear.
TEST(TaskStream, KeepsTheNewestInOrderAcrossWrapsAndDrains) {
  constexpr std::size_t kCap = TaskStreamBuffer::kCapacity;
  TaskStreamBuffer b;
  std::deque<std::string> model;
  std::uint64_t next = 0;
  auto add = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, ++next) {
      std::string key = "k-" + std::to_string(next);
      b.record(exec(key, {{StartstopAction::Compute, kB, kB + 1}}));
      model.push_back(key);
      if (model.size() > kCap) model.pop_front();
    }
  };
  auto matches = [&] {
    if (b.size() != model.size()) return false;
    for (std::size_t i = 0; i < model.size(); ++i)
      if (b.at(i).key.view() != model[i]) return false;
    return model.empty() || b.back().key.view() == model.back();
  };
  add(kCap + 37);  // wrapped: the oldest now sits mid-block
  EXPECT_TRUE(matches());
  std::vector<TaskStreamEvent> drained = b.drain_events();
  ASSERT_EQ(drained.size(), model.size());
  for (std::size_t i = 0; i < model.size(); ++i) EXPECT_EQ(drained[i].key.view(), model[i]) << i;
  model.clear();
  add(5);
  EXPECT_TRUE(matches());
  add(kCap);
  EXPECT_TRUE(matches());
  b.clear();
  model.clear();
  EXPECT_TRUE(b.empty());
  add(3);
  EXPECT_TRUE(matches());
  EXPECT_EQ(b.at(0).startstops.size(), 1u);
}

// The failure's summary in the task stream: the last line with visible
// text, exactly as written apart from its line end.
TEST(TaskStream, LastNonBlankLine) {
  struct Case {
    std::string_view traceback;
    std::optional<std::string> summary;
  };
  const Case cases[] = {
      {"Traceback:\n  x\nValueError: bad\n\n", "ValueError: bad"},
      {"a\r\n  b  \r\n \t\n", "  b  "},
      {"last\r\n", "last"},
      // Lines of Unicode white space (no-break and ideographic spaces) are blank.
      {"err\n\u00a0\u3000\n", "err"},
      // A carriage return goes only with the line feed after it.
      {"tail\r", "tail\r"},
      {"\xff\n", "\xff"},
      {"only", "only"},
      {"", std::nullopt},
      {"\n \n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(last_nonblank_line(c.traceback), c.summary) << quote_text(c.traceback);
}
