/*
 * Drives a log facade from its text parsers to delivery: level names and directive lists are
 * parsed, lines are formatted, and events logged through the ZLOG macros go to a hook set on the
 * calling thread and to a stderr output shared by the process. The hooks record into a Seen owned
 * by the test and captured by reference, so filter calls and delivered messages can be checked
 * separately. Hooks and output stay installed past the end of a scope, so a test that sets them on
 * the main thread takes them off again before its Seen goes away.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/observe/log.hpp"
#include "core/observe/log_hooks.hpp"
#include "core/observe/log_message.hpp"

using namespace zelkor::core;

// The whole text has to match, ignoring case: a space at either end, a shortened name or a longer
// one gives nullopt. "off" is refused here although directive lists accept it.
TEST(ParseLogLevel, AcceptsLevelNamesInAnyCaseOnly) {
  struct Case {
    std::string text;
    std::optional<LogLevel> level;
  };
  // The last text is split after \xa0 because a hex escape takes every hex digit that follows, and
  // the "c" of "ce" would be read as part of it.
  const std::vector<Case> cases = {
      {"trace", LogLevel::Trace}, {"DEBUG", LogLevel::Debug},  {"Info", LogLevel::Info},
      {"warn", LogLevel::Warn},   {"WARNING", LogLevel::Warn}, {"eRRoR", LogLevel::Error},
      {"", std::nullopt},         {" info", std::nullopt},     {"info ", std::nullopt},
      {"warnings", std::nullopt}, {"fatal", std::nullopt},     {"off", std::nullopt},
      {"inf", std::nullopt},      {"tr\xc3\xa0" "ce", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_log_level(c.text), c.level) << '"' << c.text << '"';
}

TEST(LogLevel, OrderAndText) {
  EXPECT_LT(LogLevel::Trace, LogLevel::Debug);
  EXPECT_LT(LogLevel::Warn, LogLevel::Error);
  EXPECT_EQ(static_cast<int>(LogLevel::Error), 4);
  EXPECT_EQ(to_text(LogLevel::Warn), "Warn");
}

// A target is matched against the prefixes in the list, and the longest match decides alone.
// "zelkor_core::scheduler::transitions" fits both zelkor_core=debug and
// zelkor_core::scheduler=error, so it gets Error and its Info events are refused. The space after
// the first comma is ignored.
TEST(LogDirectives, DefaultAndLongestPrefixWins) {
  auto d = parse_log_directives("warn, zelkor_core=debug,zelkor_core::scheduler=error,spill=off");
  EXPECT_TRUE(d.invalid.empty());
  EXPECT_EQ(d.level_for("other"), LogLevel::Warn);
  EXPECT_EQ(d.level_for("zelkor_core::worker"), LogLevel::Debug);
  EXPECT_EQ(d.level_for("zelkor_core::scheduler::transitions"), LogLevel::Error);
  EXPECT_EQ(d.level_for("spill"), std::nullopt);
  EXPECT_TRUE(d.wants(LogLevel::Debug, "zelkor_core::x"));
  EXPECT_FALSE(d.wants(LogLevel::Info, "zelkor_core::scheduler"));
  EXPECT_FALSE(d.wants(LogLevel::Error, "spill"));
  // The minimum over the default and the targets: Warn, Debug and Error give Debug, and "off" adds
  // nothing.
  EXPECT_EQ(d.lowest(), LogLevel::Debug);
}

// Without a bare level in the list there is no default, so unmatched targets are off. Prefixes are
// compared as plain text with no "::" boundary: "zelkor" also covers "zelkor_worker". An empty
// item is skipped silently, while malformed ones are kept whole and in order.
TEST(LogDirectives, TargetsOnlyLeaveOthersOffAndBadItemsAreReported) {
  auto d = parse_log_directives("zelkor=info,,=debug,bogus,x=loud");
  EXPECT_EQ(d.default_level, std::nullopt);
  EXPECT_EQ(d.level_for("elsewhere"), std::nullopt);
  EXPECT_EQ(d.level_for("zelkor_worker"), LogLevel::Info);
  EXPECT_EQ(d.invalid, (std::vector<std::string>{"=debug", "bogus", "x=loud"}));
  EXPECT_EQ(parse_log_directives("off").lowest(), std::nullopt);
}

TEST(FormatLogLine, PlainAndColoured) {
  // 2021-01-02T03:04:05.000006789Z
  std::uint64_t ns = 1609556645ull * 1'000'000'000ull + 6789;
  // 6789 ns is cut, not rounded, to 6 microseconds, and the level is padded to five columns, hence
  // two spaces before WARN.
  EXPECT_EQ(format_log_line(ns, LogLevel::Warn, "spill", "disk full", false),
            "2021-01-02T03:04:05.000006Z  WARN spill: disk full\n");
  std::string coloured = format_log_line(ns, LogLevel::Error, "t", "m", true);
  EXPECT_NE(coloured.find("\x1b[31mERROR"), std::string::npos);
  EXPECT_EQ(coloured.back(), '\n');
}

namespace {
// Must outlive the hook that refers to it.
struct Seen {
  int wants_calls = 0;
  std::vector<std::string> events;
};

LogHook recording_hook(Seen& seen, LogLevel floor) {
  LogHook hook;
  hook.floor = floor;
  // Counts before deciding, so refusals count too. The "noisy" target is refused at any level,
  // which tells this filter apart from the floor.
  hook.wants = [&seen, floor](LogLevel level, std::string_view target) {
    ++seen.wants_calls;
    return level >= floor && target != "noisy";
  };
  hook.on_event = [&seen](LogLevel, std::string_view target, std::string_view message) {
    seen.events.push_back(std::string(target) + ":" + std::string(message));
  };
  return hook;
}
}  // namespace

TEST(LogFacade, HookFiltersAndBelowFloorCostsNoHookCall) {
  Seen seen;
  set_thread_log_hook(recording_hook(seen, LogLevel::Info));
  ZLOG_DEBUG("zelkor", "never formatted {}", 1);
  EXPECT_EQ(seen.wants_calls, 0);  // stopped by the floor alone
  ZLOG_INFO("zelkor", "x={}", 42);
  ZLOG_WARN("noisy", "dropped");
  EXPECT_EQ(seen.events, (std::vector<std::string>{"zelkor:x=42"}));
  // An empty hook takes the thread's hook off, so the error below is not recorded.
  set_thread_log_hook(LogHook{});
  ZLOG_ERROR("zelkor", "after removal");
  EXPECT_EQ(seen.events.size(), 1u);
}

TEST(LogFacade, HooksArePerThreadAndWithdrawnWhenTheThreadEnds) {
  Seen other;
  // The thread leaves its hook set on purpose. join() returns after the thread's own cleanup, so
  // the checks below see its floor withdrawn and can read `other` without a lock.
  std::thread([&] {
    set_thread_log_hook(recording_hook(other, LogLevel::Trace));
    EXPECT_TRUE(log_level_maybe_enabled(LogLevel::Trace));
    ZLOG_TRACE("t", "on the other thread");
  }).join();
  EXPECT_EQ(other.events.size(), 1u);
  // This thread has no hook: the event does not reach the other thread's.
  ZLOG_ERROR("t", "here");
  EXPECT_EQ(other.events.size(), 1u);
  // The ended thread's floor no longer keeps Trace enabled.
  EXPECT_FALSE(log_level_maybe_enabled(LogLevel::Trace));
}

TEST(LogFacade, StderrOutputFiltersIndependentlyOfTheHook) {
  Seen seen;
  set_thread_log_hook(recording_hook(seen, LogLevel::Error));
  StderrLogSettings settings;
  settings.directives = parse_log_directives("off,chatty=debug");
  install_stderr_log(settings);
  // This check knows no target, so one directive at debug is enough to let Debug through;
  // log_wanted then decides per target.
  EXPECT_TRUE(log_level_maybe_enabled(LogLevel::Debug));
  EXPECT_TRUE(log_wanted(LogLevel::Debug, "chatty::sub"));  // only the output wants it
  EXPECT_FALSE(log_wanted(LogLevel::Debug, "other"));
  ZLOG_DEBUG("chatty", "to stderr only");
  EXPECT_TRUE(seen.events.empty());  // the hook's own filter still holds
  remove_stderr_log();
  EXPECT_FALSE(log_wanted(LogLevel::Debug, "chatty"));
  EXPECT_FALSE(log_level_maybe_enabled(LogLevel::Debug));
  set_thread_log_hook(LogHook{});
}

namespace {
// What the log facade writes for `format` and `args`, and what fmt writes.
template <class... Args>
std::pair<std::string, std::string> both_ways(std::string_view format, const Args&... args) {
  fmt::memory_buffer ours;
  ours.append(std::string_view("kept:"));  // what the buffer held before stays
  vformat_log_message(ours, format, fmt::make_format_args(args...));
  // Written into a text (as a captured record's) it reads the same.
  std::string text = "kept:";
  vformat_log_message(text, format, fmt::make_format_args(args...));
  EXPECT_EQ(text, fmt::to_string(ours));
  // The prefix is added to fmt's result by hand, so a formatter that cleared the buffer, or wrote
  // the start twice when passing a message on to fmt, would differ.
  return {fmt::to_string(ours), "kept:" + fmt::vformat(format, fmt::make_format_args(args...))};
}
}  // namespace

TEST(LogFacade, MessagesReadAsFmtWritesThemWhicheverWayTheyAreFormatted) {
  const std::string_view key = "noop-4f2a-17";
  const std::string owned = "client-9";
  const char* worker = "tcp://127.0.0.1:4000";
  // Doubled braces come out single, so the literal case reads "{literal} 65535 }{", and surplus
  // arguments are ignored.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Plain fields over texts and integers.
      both_ways("Preemptive GetData for key {} -> worker {} on behalf of client {}", key, worker, owned),
      both_ways("Forwarding TaskResult for key {} to client {} ({} bytes)", key, owned, std::uint64_t{18446744073709551615u}),
      both_ways("{}{}{}", -7, 0, std::int64_t{-9223372036854775807 - 1}),
      both_ways("no fields at all"),
      both_ways(""),
      both_ways("{{literal}} {} }}{{", static_cast<unsigned short>(65535)),
      both_ways("more arguments {} than fields", 1, 2, 3),
      // Whatever else goes through fmt, even after a plain field was written.
      both_ways("{} then {:>6}", key, 42),
      both_ways("{0} and {0}", owned),
      both_ways("{} {:x}", 1, 255),
      both_ways("{} {}", key, true),
      both_ways("{} {}", key, 'c'),
      both_ways("{} {}", key, 2.5),
  };
  for (const auto& [ours, theirs] : cases) EXPECT_EQ(ours, theirs);
}

namespace {
// One call site, so that what it remembers between calls is put to the test.
void log_from_one_site(int i) { ZLOG_INFO("zelkor_core::site", "event {}", i); }

// steady_wants promises that the answer for a level and target stays the same, which lets a call
// site remember it. The target is kept as a view, so its text must outlive the hook.
LogHook steady_hook(Seen& seen, std::string_view wanted_target) {
  LogHook hook;
  hook.floor = LogLevel::Info;
  hook.steady_wants = true;
  hook.wants = [&seen, wanted_target](LogLevel, std::string_view target) {
    ++seen.wants_calls;
    return target == wanted_target;
  };
  hook.on_event = [&seen](LogLevel, std::string_view, std::string_view message) {
    seen.events.emplace_back(message);
  };
  return hook;
}
}  // namespace

TEST(LogFacade, ACallSiteAsksAgainWhenTheHookOrTheOutputChanges) {
  Seen wants, refuses, changing;
  set_thread_log_hook(steady_hook(wants, "zelkor_core::site"));
  log_from_one_site(1);
  log_from_one_site(2);
  EXPECT_EQ(wants.events, (std::vector<std::string>{"event 1", "event 2"}));
  EXPECT_EQ(wants.wants_calls, 1);  // a steady filter is asked once per site

  // The site still remembers a yes from the previous hook; unless it asks again, event 3 would be
  // delivered to this one.
  set_thread_log_hook(steady_hook(refuses, "elsewhere"));
  log_from_one_site(3);
  EXPECT_TRUE(refuses.events.empty());
  // The same hook installed again (as work handed to another thread does).
  {
    // Replaces the refusing hook for this block only and puts it back at the end, so event 4 is
    // recorded and event 5 is not.
    ScopedThreadLogHook again(std::make_shared<const LogHook>(steady_hook(wants, "zelkor_core::site")));
    log_from_one_site(4);
  }
  log_from_one_site(5);
  EXPECT_EQ(wants.events, (std::vector<std::string>{"event 1", "event 2", "event 4"}));
  EXPECT_TRUE(refuses.events.empty());

  // A filter that may change its mind is asked at every event.
  bool open = false;
  // steady_wants is left unset, so events 6 and 7 each ask: two calls, with only the second let
  // through.
  LogHook hook;
  hook.wants = [&](LogLevel, std::string_view) {
    ++changing.wants_calls;
    return open;
  };
  hook.on_event = [&](LogLevel, std::string_view, std::string_view message) { changing.events.emplace_back(message); };
  set_thread_log_hook(hook);
  log_from_one_site(6);
  open = true;
  log_from_one_site(7);
  EXPECT_EQ(changing.events, (std::vector<std::string>{"event 7"}));
  EXPECT_EQ(changing.wants_calls, 2);

  // The process output, installed and removed, is seen at once by a site
  // that remembers the hook refusing.
  set_thread_log_hook(steady_hook(refuses, "elsewhere"));
  StderrLogSettings settings;
  settings.directives = parse_log_directives("zelkor_core::site=info");
  // Makes the site remember a refusal before the output exists, so event 9 is printed only if
  // installing the output discards that answer.
  log_from_one_site(8);
  testing::internal::CaptureStderr();
  install_stderr_log(settings);
  log_from_one_site(9);
  remove_stderr_log();
  log_from_one_site(10);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("zelkor_core::site: event 9\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("event 10"), std::string::npos) << printed;
  EXPECT_TRUE(refuses.events.empty());
  set_thread_log_hook(LogHook{});
}

// The two threads need opposite answers from the same site at the same time. If one used what the
// other had remembered, `wants` would lose events or `refuses` would gain some.
TEST(LogFacade, ThreadsSharingACallSiteEachReachTheirOwnHook) {
  Seen wants, refuses;
  constexpr int kEvents = 2000;
  auto run = [](Seen& seen, std::string_view target) {
    // `seen` refers to the caller's object, so it stays valid after run returns. Each Seen is
    // touched by one thread until the joins.
    return std::thread([&seen, target] {
      set_thread_log_hook(steady_hook(seen, target));
      for (int i = 0; i < kEvents; ++i) log_from_one_site(i);
    });
  };
  std::thread a = run(wants, "zelkor_core::site");
  std::thread b = run(refuses, "elsewhere");
  a.join();
  b.join();
  EXPECT_EQ(wants.events.size(), static_cast<std::size_t>(kEvents));
  EXPECT_TRUE(refuses.events.empty());
}
