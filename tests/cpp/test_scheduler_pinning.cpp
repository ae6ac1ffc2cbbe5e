// Pinning the scheduler's event-loop thread: the core chosen for each
// ZELKOR_SCHEDULER_CORE text, and the affinity a pinned thread ends up with.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/observe/log.hpp"
#include "scheduler/process/pinning.hpp"

using namespace zelkor::scheduler;
using zelkor::core::LogLevel;

namespace {

TEST(Pinning, CoreChosenForEachText) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<std::uint64_t> core;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"off", std::nullopt},
      {" none ", std::nullopt},
      {"-1", std::nullopt},
      {" 2 ", 2},
      {"+1", 1},
      {"0", 0},
      // Anything unreadable or out of range takes the last core.
      {"3", 3},
      {"4", 3},
      {"9", 3},
      {"abc", 3},
      {"OFF", 3},
      {"-2", 3},
      {"1 2", 3},
      {"18446744073709551616", 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_scheduler_core(c.text, 4), c.core) << std::string(c.text.value_or("<unset>"));
  EXPECT_EQ(choose_scheduler_core("7", 1), 0u);
}

std::vector<int> allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof set, &set), 0);
  std::vector<int> out;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) out.push_back(i);
  return out;
}

// Runs `body` on a thread of its own so that the test thread stays unpinned.
template <class F>
void on_fresh_thread(F body) {
  std::thread t(body);
  t.join();
}

TEST(Pinning, PinnedThreadRunsOnTheChosenCoreOnly) {
  on_fresh_thread([] {
    const std::vector<int> before = allowed_cores();
    ASSERT_FALSE(before.empty());
    const int core = before.back();
    EXPECT_TRUE(pin_current_thread(static_cast<std::uint64_t>(core)));
    EXPECT_EQ(allowed_cores(), std::vector<int>{core});
    // A core the thread may not use (or that no machine has) is refused and
    // changes nothing.
    EXPECT_FALSE(pin_current_thread(CPU_SETSIZE + 1));
    if (core > 0) {
      EXPECT_FALSE(pin_current_thread(static_cast<std::uint64_t>(core - 1)));
    }
    EXPECT_EQ(allowed_cores(), std::vector<int>{core});
  });
}

TEST(Pinning, EventLoopThreadFollowsTheTextAndSaysSo) {
  std::vector<int> allowed = allowed_cores();
  ASSERT_FALSE(allowed.empty());
  const int core = allowed.front();
  if (static_cast<std::uint64_t>(core) >= configured_cores()) GTEST_SKIP() << "allowed core beyond configured ones";
  const std::string text = std::to_string(core);
  on_fresh_thread([&] {
    std::vector<std::string> seen;
    zelkor::core::LogHook hook;
    hook.on_event = [&](LogLevel, std::string_view target, std::string_view message) {
      if (target == "lifecycle") seen.emplace_back(message);
    };
    zelkor::core::set_thread_log_hook(std::move(hook));
    pin_event_loop_thread(text);
    zelkor::core::set_thread_log_hook({});
    EXPECT_EQ(allowed_cores(), std::vector<int>{core});
    EXPECT_EQ(seen, std::vector<std::string>{"Pinned scheduler event loop to core " + std::to_string(core) + " (of " +
                                             std::to_string(configured_cores()) + " cores)"});
  });
  on_fresh_thread([&] {
    pin_event_loop_thread("off");
    EXPECT_EQ(allowed_cores(), allowed);
  });
}

}  // namespace
