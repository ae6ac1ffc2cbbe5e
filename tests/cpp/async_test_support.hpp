#pragma once
// Helpers for tests of coroutine code: a bounded run on a fresh loop, and an
// assertion that ends the coroutine (gtest's ASSERT_* cannot co_return).

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

#include "runtime/event_loop.hpp"
#include "runtime/race.hpp"

#define CO_ASSERT_TRUE(cond)                           \
  do {                                                 \
    if (!(cond)) {                                     \
      ADD_FAILURE() << "assertion failed: " #cond;     \
      co_return;                                       \
    }                                                  \
  } while (0)

#define CO_ASSERT_EQ(a, b)                             \
  do {                                                 \
    bool eq_ = ((a) == (b));                           \
    EXPECT_EQ(a, b);                                   \
    if (!eq_) co_return;                               \
  } while (0)

namespace zelkor::test {

inline constexpr auto kDeadline = std::chrono::seconds(20);

// Fails the test if it ever ends: the guard of a race.
inline runtime::Async<void> deadline() {
  co_await runtime::sleep_for(kDeadline);
  ADD_FAILURE() << "wait not finished within the deadline";
}

// Runs `body` on a fresh loop, bounded by the deadline.
inline void run_bounded(runtime::Async<void> body) {
  runtime::EventLoop loop;
  std::vector<runtime::Async<void>> loops;
  loops.push_back(std::move(body));
  loops.push_back(deadline());
  EXPECT_EQ(loop.block_on(runtime::race(std::move(loops))), 0u);
}

// Lets other tasks of the loop run for a few turns.
inline runtime::Async<void> yield_a_while() {
  for (int i = 0; i < 20; ++i) co_await runtime::sleep_for(std::chrono::milliseconds(0));
}

}  // namespace zelkor::test
