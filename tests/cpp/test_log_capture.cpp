#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.hpp"
#include "core/observe/log_buffer.hpp"
#include "core/observe/log_capture.hpp"

using namespace zelkor::core;

TEST(CaptureLevel, FromText) {
  EXPECT_EQ(capture_level_from_text(std::nullopt), LogLevel::Info);
  EXPECT_EQ(capture_level_from_text("WARNING"), LogLevel::Warn);
  EXPECT_EQ(capture_level_from_text("trace"), LogLevel::Trace);
  EXPECT_EQ(capture_level_from_text("loud"), LogLevel::Info);
  EXPECT_EQ(capture_level_from_text(" error"), LogLevel::Info);
}

TEST(CaptureWants, LevelAndTargets) {
  struct Case {
    LogLevel level;
    std::string target;
    LogLevel capture;
    bool wanted;
  };
  const std::vector<Case> cases = {
      {LogLevel::Info, "scheduling", LogLevel::Info, true},
      {LogLevel::Debug, "scheduling", LogLevel::Info, false},
      {LogLevel::Info, "scheduling", LogLevel::Warn, false},
      {LogLevel::Warn, "scheduling", LogLevel::Warn, true},
      {LogLevel::Error, "spill", LogLevel::Warn, true},
      {LogLevel::Info, "zelkor_worker::runtime", LogLevel::Info, true},
      {LogLevel::Info, "zelkor", LogLevel::Info, true},
      {LogLevel::Info, "dev", LogLevel::Info, true},
      {LogLevel::Info, "devices", LogLevel::Info, false},
      {LogLevel::Info, "Scheduling", LogLevel::Info, false},
      {LogLevel::Error, "hyper::client", LogLevel::Info, false},
      {LogLevel::Error, "Zelkor", LogLevel::Info, false},
      {LogLevel::Error, "", LogLevel::Info, false},
      {LogLevel::Info, "lifecycle", LogLevel::Info, true},
      {LogLevel::Info, "transfers", LogLevel::Info, true},
      {LogLevel::Info, "transfer", LogLevel::Info, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture_wants(c.level, c.target, c.capture), c.wanted)
        << to_text(c.level) << " " << c.target << " at " << to_text(c.capture);
  }
}

TEST(LogCaptureLayer, CapturesWantedEventsOfItsThreadWithSource) {
  // The process's capture level is Info here (the variable is unset in tests).
  auto [layer, receiver] = LogCaptureLayer::make(LogSourceWorker{"tcp://w1:1"});
  std::uint64_t before = wall_clock_now_ns();
  std::thread([layer = layer] {
    layer.install();
    ZLOG_INFO("scheduling", "placed {} tasks", 3);
    ZLOG_DEBUG("scheduling", "too quiet");
    ZLOG_ERROR("other_library", "not ours");
    ZLOG_WARN("zelkor_core::x", "\"quoted\"");
  }).join();
  std::uint64_t after = wall_clock_now_ns();
  auto entries = receiver.drain();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, LogLevel::Info);
  EXPECT_EQ(entries[0].target, "scheduling");
  EXPECT_EQ(entries[0].message, "placed 3 tasks");
  EXPECT_EQ(entries[0].source, LogSource(LogSourceWorker{"tcp://w1:1"}));
  EXPECT_GE(entries[0].timestamp_ns, before);
  EXPECT_LE(entries[1].timestamp_ns, after);
  // A message that arrives as text is kept as it is.
  EXPECT_EQ(entries[1].message, "\"quoted\"");
  EXPECT_TRUE(receiver.drain().empty());
}

TEST(LogCaptureLayer, FullQueueDropsWithoutBlockingAndTheDrainSaysHowMany) {
  auto [layer, receiver] = LogCaptureLayer::make(LogSourceWorker{"tcp://w1:1"});
  for (int i = 0; i < 1500; ++i) layer.on_event(LogLevel::Info, "zelkor", std::to_string(i));
  auto entries = receiver.drain();
  ASSERT_EQ(entries.size(), kLogCaptureQueueCapacity + 1);
  EXPECT_EQ(entries.front().message, "0");
  EXPECT_EQ(entries[kLogCaptureQueueCapacity - 1].message, "999");
  // One record after the kept ones names the number dropped, with the role's source.
  EXPECT_EQ(entries.back().message, "log capture queue full: 500 log records dropped");
  EXPECT_EQ(entries.back().level, LogLevel::Warn);
  EXPECT_EQ(entries.back().source, LogSource(LogSourceWorker{"tcp://w1:1"}));
  // Room again after a drain, and the count starts afresh.
  layer.on_event(LogLevel::Info, "zelkor", "again");
  auto next = receiver.drain();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].message, "again");

  { auto gone = std::move(receiver); }
  layer.on_event(LogLevel::Error, "zelkor", "nobody listens");  // must not block or crash
}

TEST(LogCaptureLayer, LinesAFullQueueRefusesAreCountedAsDroppedAndTheRestKept) {
  // Lines of the thread's own hook, whose text is not written once the
  // queue is full: the count of drops and the lines kept are as for any send.
  auto [layer, receiver] = LogCaptureLayer::make(LogSourceScheduler{});
  layer.install();
  for (int i = 0; i < 1500; ++i) ZLOG_INFO("zelkor_core::burst", "line {} of {}", i, std::string_view("burst"));
  auto entries = receiver.drain();
  ZLOG_INFO("zelkor_core::burst", "after {}", 1);
  auto next = receiver.drain();
  set_thread_log_hook(LogHook{});
  ASSERT_EQ(entries.size(), kLogCaptureQueueCapacity + 1);
  for (std::size_t i = 0; i < kLogCaptureQueueCapacity; ++i) {
    ASSERT_EQ(entries[i].message, fmt::format("line {} of burst", i));
  }
  EXPECT_EQ(entries.back().message, "log capture queue full: 500 log records dropped");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].message, "after 1");
}

TEST(LogCaptureLayer, WritesIntoTextsAFullBufferLetGoOf) {
  // A full buffer lends the rooms of both texts of the record it evicts; the
  // next captures write into them and keep nothing of what they held.
  while (spare_log_text().capacity() > std::string().capacity()) {
  }
  while (spare_log_target().capacity() > std::string().capacity()) {
  }
  const std::string long_target = "zelkor_core::scheduler::a_long_target_name";
  const std::string long_message(300, 'x');
  LogBuffer buffer(1);
  buffer.push(LogEntry{1, LogLevel::Info, long_target, long_message, LogSourceScheduler{}});
  buffer.push(LogEntry{2, LogLevel::Info, long_target, long_message, LogSourceScheduler{}});
  auto [layer, receiver] = LogCaptureLayer::make(LogSourceScheduler{});
  layer.on_event(LogLevel::Info, "zelkor_core::scheduler", "short");
  layer.on_event(LogLevel::Info, "zelkor_core::scheduler::other", "next");  // nothing left to lend
  auto entries = receiver.drain();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].target, "zelkor_core::scheduler");
  EXPECT_EQ(entries[0].message, "short");
  // Each text came from its own kind in the evicted record.
  EXPECT_GE(entries[0].target.capacity(), long_target.size());
  EXPECT_LT(entries[0].target.capacity(), long_message.size());
  EXPECT_GE(entries[0].message.capacity(), long_message.size());
  EXPECT_EQ(entries[1].target, "zelkor_core::scheduler::other");
  EXPECT_EQ(entries[1].message, "next");
}

namespace {
// Logs one line through the facade and notes what fmt writes for it.
template <class... Args>
void line(std::vector<std::string>& expected, fmt::format_string<Args...> format, const Args&... args) {
  ZLOG_INFO("zelkor_core::lines", format, args...);
  expected.push_back(fmt::vformat(fmt::string_view(format), fmt::make_format_args(args...)));
}
}  // namespace

TEST(LogCaptureLayer, ALineWrittenStraightIntoItsRecordReadsAsFmtWritesIt) {
  // Texts a full buffer let go of, one short and one long, to write into.
  while (spare_log_text().capacity() > std::string().capacity()) {
  }
  LogBuffer buffer(1);
  for (const std::string& m : {std::string(20, 's'), std::string(400, 'l'), std::string("last")}) {
    buffer.push(LogEntry{1, LogLevel::Info, "zelkor", m, LogSourceScheduler{}});
  }
  auto [layer, receiver] = LogCaptureLayer::make(LogSourceScheduler{});
  // The hook's own listener sees the same text as the capture.
  std::vector<std::string> heard;
  LogHook hook = layer.hook();
  hook.on_event = [&heard](LogLevel, std::string_view, std::string_view message) { heard.emplace_back(message); };
  set_thread_log_hook(hook);
  const std::string key = "inc-0123456789abcdef0123456789abcdef";
  const std::string_view worker = "tcp://127.0.0.1:40123";
  std::vector<std::string> expected;
  line(expected, "Preemptive GetData for key {} -> worker {} on behalf of client {} (task just assigned)", key, worker,
       "Client-1");
  line(expected, "Forwarding TaskResult for key {} to client {} ({} bytes)", key, "Client-1", std::uint64_t{123456});
  line(expected, "{}", std::string(1000, 'x'));  // longer than any spare
  line(expected, "no fields {{}}");
  line(expected, "{} took {:.3f}s on {:>8}", key, 0.25, 7);  // not plain: through fmt
  line(expected, "{0}/{0}", worker);
  // Texts and integers of every width read at the call site.
  line(expected, "Forwarding TaskResult for key {} to client {} ({} bytes)", key, worker, std::uint64_t{123456});
  line(expected, "{}|{}|{}|{}|{}|{}|{}", worker, -42, std::int64_t{INT64_MIN}, std::uint64_t{UINT64_MAX},
       static_cast<short>(-7), static_cast<unsigned char>(200), static_cast<signed char>(-3));
  line(expected, "{{{}}} {} }}", std::string_view(), 0);
  line(expected, "{:>6}|{}", worker, 5);  // not plain: through fmt with the same arguments
  line(expected, "{}{}{}{}{}{}{}{}{}", 1, 2, 3, 4, 5, 6, 7, 8, 9);  // more numbers than a line keeps room for
  set_thread_log_hook(LogHook{});
  std::vector<std::string> captured;
  for (LogEntry& e : receiver.drain()) {
    EXPECT_EQ(e.target, "zelkor_core::lines");
    captured.push_back(std::move(e.message));
  }
  EXPECT_EQ(captured, expected);
  EXPECT_EQ(heard, expected);
}

TEST(BoundedQueue, ManySendersLoseNothingBelowCapacity) {
  auto [sender, receiver] = make_bounded_queue<int>(4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([s = sender, t] {
      for (int i = 0; i < 1000; ++i) EXPECT_TRUE(s.try_send(t * 1000 + i));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> got;
  receiver.drain_into(got);
  ASSERT_EQ(got.size(), 4000u);
  // Each sender's items arrive in its own order.
  std::vector<int> last(4, -1);
  for (int v : got) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}
