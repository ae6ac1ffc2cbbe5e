#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/base/clock.hpp"
#include "core/observe/process_metrics.hpp"

using namespace zelkor::core;

TEST(ProcStat, CpuTicksCountedFromTheLastParenthesis) {
  // utime (14) = 250, stime (15) = 50; the command name holds ") (" and spaces.
  const char* stat =
      "4242 (my ) (odd name) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 50 0 0 20 0 3 0 100 "
      "12345678 900 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 2 0 0 0 0 0\n";
  EXPECT_EQ(parse_proc_stat_cpu_ticks(stat), 300u);
  EXPECT_EQ(parse_proc_stat_cpu_ticks("4242 (x) S 1 2 3"), std::nullopt);
  EXPECT_EQ(parse_proc_stat_cpu_ticks("4242 x S 1 2 3 4 5 6 7 8 9 10 11 12"), std::nullopt);
  EXPECT_EQ(parse_proc_stat_cpu_ticks("1 (x) S 1 1 1 0 -1 0 0 0 0 0 2a 3 0"), std::nullopt);
}

TEST(ProcStatus, ResidentMemory) {
  EXPECT_EQ(parse_proc_status_rss_bytes("Name:\tx\nVmPeak:\t 9 kB\nVmRSS:\t    1234 kB\nThreads: 1\n"),
            1234u * 1024u);
  EXPECT_EQ(parse_proc_status_rss_bytes("Name:\tx\n"), std::nullopt);
  EXPECT_EQ(parse_proc_status_rss_bytes("VmRSS:\t12 MB\n"), std::nullopt);
}

TEST(CpuPercent, UnitsAreOneProcessor) {
  EXPECT_DOUBLE_EQ(cpu_percent_of(100, 100, 1'000'000'000), 100.0);
  EXPECT_DOUBLE_EQ(cpu_percent_of(100, 100, 500'000'000), 200.0);
  EXPECT_DOUBLE_EQ(cpu_percent_of(5, 100, 0), 0.0);
}

namespace {

std::uint64_t process_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Spins until this thread has used `cpu_ns` of processor time.
void burn(std::uint64_t cpu_ns) {
  std::uint64_t start = thread_cpu_ns();
  volatile std::uint64_t sink = 0;
  while (thread_cpu_ns() - start < cpu_ns) {
    for (int i = 0; i < 10000; ++i) sink = sink + static_cast<std::uint64_t>(i);
  }
}

// The sampler's figure over a window in which `threads` threads each burn
// 300 ms of CPU, beside the same figure measured independently.
std::pair<double, double> measure_busy(int threads) {
  ProcessSampler sampler;
  auto wall0 = std::chrono::steady_clock::now();
  std::uint64_t cpu0 = process_cpu_ns();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) workers.emplace_back([] { burn(300'000'000); });
  for (auto& w : workers) w.join();
  std::uint64_t cpu1 = process_cpu_ns();
  auto wall1 = std::chrono::steady_clock::now();
  ProcessSample s = sampler.sample();
  double wall_ns = std::chrono::duration<double, std::nano>(wall1 - wall0).count();
  return {s.cpu_percent, static_cast<double>(cpu1 - cpu0) / wall_ns * 100.0};
}

}  // namespace

TEST(ProcessSampler, IdleReadsNearZero) {
  ProcessSampler sampler;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ProcessSample s = sampler.sample();
  EXPECT_GE(s.cpu_percent, 0.0);
  EXPECT_LT(s.cpu_percent, 15.0);  // one 10 ms tick over 300 ms is about 3
  EXPECT_GT(s.memory_bytes, 0u);
  EXPECT_GT(s.total_memory_bytes, s.memory_bytes);
}

TEST(ProcessSampler, BusyThreadsReadAboutOneHundredEach) {
  for (int threads : {1, 2}) {
    auto [figure, independent] = measure_busy(threads);
    // Clock ticks are coarse (10 ms at 100 Hz): allow a few of them over the
    // window, and a little for the time spent outside it.
    EXPECT_NEAR(figure, independent, 15.0 + 0.1 * independent) << threads << " thread(s)";
    // The threads cannot use more than one processor each (a loaded machine
    // may give them less, which the independent figure accounts for).
    EXPECT_LE(figure, 100.0 * threads + 20.0) << threads << " thread(s)";
  }
}

TEST(ProcessSampler, TimestampsIncreaseAndTotalMemoryIsFixed) {
  capture_time_base();
  ProcessSampler sampler;
  ProcessSample a = sampler.sample();
  ProcessSample b = sampler.sample();
  EXPECT_GE(b.timestamp_ns, a.timestamp_ns);
  EXPECT_EQ(a.total_memory_bytes, b.total_memory_bytes);
  EXPECT_EQ(a.total_memory_bytes, sampler.total_memory_bytes());
}
