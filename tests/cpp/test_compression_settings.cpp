/*
 * Checks how compression settings are read from text and how the thread pool runs indexed jobs.
 * The table tests hand raw strings, or null for an unset variable, straight to the parsers and so
 * do not depend on the environment, while the policy test changes two process-wide variables and
 * leaves both unset. The pool tests pass lambdas that write to captured locals and read the
 * results as soon as run returns, so they rely on run blocking until its jobs are done.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "comm/compression/pool.hpp"
#include "comm/compression/settings.hpp"

namespace zelkor::comm::compression {
namespace {

// The match is on the exact text: "1" turns a switch on and "0" turns a setting off. Near misses
// such as "01", "1 " or "false" behave like an unset variable.
TEST(CompressionSettings, SwitchesAndEnables) {
  struct Case {
    const char* value;
    bool switch_on;
    bool enabled;
  };
  const Case cases[] = {
      {nullptr, false, true}, {"1", true, true},     {"0", false, false}, {"00", false, true},
      {" 0", false, true},    {"false", false, true}, {"1 ", false, true}, {"01", false, true},
      {"true", false, true},  {"", false, true},
  };
  for (const auto& c : cases) {
    const std::string shown = c.value ? c.value : "<unset>";
    EXPECT_EQ(parse_switch_on(c.value), c.switch_on) << shown;
    EXPECT_EQ(parse_enabled(c.value), c.enabled) << shown;
  }
}

TEST(CompressionSettings, NumericSettingsFallBackToTheirDefaults) {
  struct Case {
    const char* value;
    int zstd_level;
    double test_budget;
    double cold_ratio;
    std::size_t chunk_size;
    unsigned threads;
  };
  // Taking "64": it is a level, a ratio and a thread count, gives 64 * 1024 = 65536 bytes as a
  // chunk size, and is above the budget's upper end of 1, so that stays 0.02. The largest accepted
  // chunk setting is 2064384; one more falls back. 18014398509481984 is 2^54, which times 1024
  // would wrap a 64-bit size to zero, so it must fall back too.
  const Case cases[] = {
      {nullptr, 3, 0.02, 0.5, 131072, 4},
      {"-5", -5, 0.02, 0.5, 131072, 4},
      {"+", 3, 0.02, 0.5, 131072, 4},
      {"-", 3, 0.02, 0.5, 131072, 4},
      {"3.0", 3, 0.02, 3.0, 131072, 4},
      {"1.5", 3, 0.02, 1.5, 131072, 4},
      {"-0.1", 3, 0.02, 0.5, 131072, 4},
      {"0", 0, 0.0, 0.5, 131072, 0},
      {"1", 1, 1.0, 1.0, 1024, 1},
      {"+2", 2, 0.02, 2.0, 2048, 2},
      {"64", 64, 0.02, 64.0, 65536, 64},
      {"0.25", 3, 0.25, 0.25, 131072, 4},
      {"abc", 3, 0.02, 0.5, 131072, 4},
      {" 7", 3, 0.02, 0.5, 131072, 4},
      {"7 ", 3, 0.02, 0.5, 131072, 4},
      {"+-1", 3, 0.02, 0.5, 131072, 4},
      {"", 3, 0.02, 0.5, 131072, 4},
      {"2147483647", 2147483647, 0.02, 2147483647.0, 131072, 2147483647},
      {"-2147483648", -2147483647 - 1, 0.02, 0.5, 131072, 4},
      {"2147483648", 3, 0.02, 2147483648.0, 131072, 2147483648u},
      {"4294967296", 3, 0.02, 4294967296.0, 131072, 4},
      {"2064384", 2064384, 0.02, 2064384.0, 2064384u * 1024, 2064384},
      {"2064385", 2064385, 0.02, 2064385.0, 131072, 2064385},
      {"18014398509481984", 3, 0.02, 18014398509481984.0, 131072, 4},
      {"99999999999999999999", 3, 0.02, 99999999999999999999.0, 131072, 4},
  };
  for (const auto& c : cases) {
    const std::string shown = c.value ? c.value : "<unset>";
    EXPECT_EQ(parse_zstd_level(c.value), c.zstd_level) << shown;
    EXPECT_EQ(parse_test_budget(c.value), c.test_budget) << shown;
    EXPECT_EQ(parse_cold_ratio(c.value), c.cold_ratio) << shown;
    EXPECT_EQ(parse_chunk_size(c.value), c.chunk_size) << shown;
    EXPECT_EQ(parse_compress_threads(c.value), c.threads) << shown;
  }
  // The rate has no default to fall back to, so zero and unreadable text both come back as no
  // value.
  EXPECT_EQ(parse_compress_bps("0"), std::nullopt);
  EXPECT_EQ(parse_compress_bps("x"), std::nullopt);
  EXPECT_EQ(parse_compress_bps("2.5e8"), 2.5e8);
}

TEST(CompressionSettings, TcpPolicyReadsTheEnvironmentAtEveryCall) {
  struct Case {
    const char* no_compress;
    const char* tcp_no_compress;
    bool off;
  };
  const Case cases[] = {
      {nullptr, nullptr, false}, {"1", nullptr, true},  {nullptr, "1", true},  {"0", "1", true},
      {"true", nullptr, false},  {"1 ", "01", false},  {"yes", "true", false},
  };
  for (const auto& c : cases) {
    // A null entry has to unset the variable, or the value of the row before would still be in
    // force.
    c.no_compress ? ::setenv("ZELKOR_NO_COMPRESS", c.no_compress, 1) : ::unsetenv("ZELKOR_NO_COMPRESS");
    c.tcp_no_compress ? ::setenv("ZELKOR_TCP_NO_COMPRESS", c.tcp_no_compress, 1)
                      : ::unsetenv("ZELKOR_TCP_NO_COMPRESS");
    EXPECT_EQ(tcp::tcp_compression_policy(), c.off)
        << (c.no_compress ? c.no_compress : "-") << " / " << (c.tcp_no_compress ? c.tcp_no_compress : "-");
    EXPECT_EQ(no_compress_env(), parse_switch_on(c.no_compress));
  }
  ::unsetenv("ZELKOR_NO_COMPRESS");
  ::unsetenv("ZELKOR_TCP_NO_COMPRESS");
}

std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(CompressionPool, ThreadsAreNamedByTheirIndex) {
  CompressionPool pool(2);
  EXPECT_EQ(pool.concurrency(), 2u);
  // Two jobs that wait for each other can only finish on two pool threads.
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  bool both = true;
  std::set<std::string> names;
  pool.run(2, [&](std::size_t) {
    std::unique_lock lock(mutex);
    names.insert(current_thread_name());
    ++arrived;
    cv.notify_all();
    // Waiting releases the mutex, which lets the second job in. The time limit turns a pool with a
    // single working thread into a failed check instead of a hang.
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == 2; })) both = false;
  });
  EXPECT_TRUE(both);
  EXPECT_EQ(names, (std::set<std::string>{"compress-0", "compress-1"}));
  EXPECT_NE(current_thread_name().rfind("compress-", 0), 0u);
}

TEST(CompressionPool, RunsEveryJobNestedCallsAndRethrows) {
  CompressionPool pool(3);
  std::atomic<int> sum{0};
  // The values i * 10 + j run through 0 to 999 once each, so the sum is 499500; a lost or repeated
  // job changes it unless the value is 0.
  pool.run(100, [&](std::size_t i) {
    // A job that itself waits on the pool must not starve it.
    pool.run(10, [&](std::size_t j) { sum += static_cast<int>(i * 10 + j); });
  });
  EXPECT_EQ(sum.load(), 999 * 1000 / 2);
  pool.run(0, [](std::size_t) { FAIL(); });
  EXPECT_THROW(pool.run(8, [](std::size_t i) {
                 if (i == 5) throw std::runtime_error("job failed");
               }),
               std::runtime_error);
}

TEST(CompressionPool, ProcessPoolUsesTheThreadSetting) {
  EXPECT_EQ(get_compress_threads(), parse_compress_threads(std::getenv("ZELKOR_COMPRESS_THREADS")));
  std::atomic<int> count{0};
  run_chunk_jobs(16, [&](std::size_t) {
    // The prefix must be at position 0, so a job run on the calling thread would fail here.
    EXPECT_EQ(current_thread_name().rfind("compress-", 0), 0u);
    ++count;
  });
  EXPECT_EQ(count.load(), 16);
}

}  // namespace
}  // namespace zelkor::comm::compression
