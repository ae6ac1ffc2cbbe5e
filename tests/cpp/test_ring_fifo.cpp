// The queues' item list (the loops' queues, the executor threads' task
// queue): first in, first out across wrap-arounds, growth and the release
// of a block a burst grew.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

#include "core/base/ring_fifo.hpp"

using zelkor::core::RingFifo;

TEST(RingFifo, MatchesADequeUnderBurstsAndSteadyTraffic) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    RingFifo<std::unique_ptr<int>> ring;
    std::deque<int> model;
    int next = 0;
    for (int step = 0; step < 3000; ++step) {
      // Mostly in step, now and then a burst past the kept room.
      const bool burst = rng() % 200 == 0;
      const int pushes = burst ? 150 : static_cast<int>(rng() % 3);
      for (int i = 0; i < pushes; ++i) {
        ring.push_back(std::make_unique<int>(next));
        model.push_back(next++);
      }
      const int pops = burst ? 0 : static_cast<int>(rng() % 3);
      for (int i = 0; i < pops && !model.empty(); ++i) {
        ASSERT_EQ(*ring.front(), model.front());
        ring.pop_front();
        model.pop_front();
      }
      ASSERT_EQ(ring.size(), model.size());
      ASSERT_EQ(ring.empty(), model.empty());
    }
    RingFifo<std::unique_ptr<int>> taken;
    taken.swap(ring);
    EXPECT_TRUE(ring.empty());
    for (int v : model) {
      ASSERT_EQ(*taken.front(), v);
      taken.pop_front();
    }
    EXPECT_TRUE(taken.empty());
  }
}
