// The executor-thread hash is SipHash-1-3 with zero keys, the function
// Python hashes bytes with: the expected values are Python's hash() of the
// same bytes under PYTHONHASHSEED=0, over a whole block, a block and a
// partial tail, and several whole blocks.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "core/base/thread_hash.hpp"

using namespace zelkor::core;

TEST(ThreadHash, SipHash13MatchesPythonsBytesHash) {
  struct Case {
    std::vector<std::uint8_t> message;
    std::uint64_t hash;
  };
  std::vector<std::uint8_t> first15(15), first64(64);
  std::iota(first15.begin(), first15.end(), std::uint8_t{0});
  std::iota(first64.begin(), first64.end(), std::uint8_t{0});
  const std::vector<Case> cases = {
      {{1, 0, 0, 0, 0, 0, 0, 0}, 2206609067086327257ULL},
      {first15, 17514137373579004394ULL},
      {first64, 8493894268803903686ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(siphash13(0, 0, c.message), c.hash) << c.message.size() << " bytes";
}

TEST(ThreadHash, SameWithinAThreadDifferentBetweenThreads) {
  const std::uint64_t here = thread_hash();
  EXPECT_EQ(thread_hash(), here);
  std::uint64_t there = here;
  std::thread([&] { there = thread_hash(); }).join();
  EXPECT_NE(there, here);
}
