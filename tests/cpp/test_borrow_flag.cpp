/*
 * Checks that a flag lets in several shared guards or a single exclusive one, that the error of a
 * refusal depends on which kind was asked for, and that the flag is free again once its guards are
 * destroyed.
 */
#include "python/borrow_flag.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace zelkor::python {
namespace {

TEST(BorrowFlag, SharedUsersExcludeAnExclusiveOne) {
  BorrowFlag flag;
  {
    auto a = flag.shared();
    auto b = flag.shared();
    ASSERT_TRUE(a && b);
    auto refused = flag.exclusive();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), core::Error("Already borrowed"));
    {
      auto moved = std::move(*a);  // a moved-from guard gives nothing back
    }
    EXPECT_FALSE(flag.exclusive());  // b still holds it
  }
  EXPECT_TRUE(flag.exclusive());
}

TEST(BorrowFlag, AnExclusiveUserExcludesEveryone) {
  BorrowFlag flag;
  {
    auto held = flag.exclusive();
    ASSERT_TRUE(held);
    auto shared = flag.shared();
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error(), core::Error("Already mutably borrowed"));
    auto second = flag.exclusive();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), core::Error("Already borrowed"));
  }
  // This guard is a temporary that dies with its statement, so it does not bar the exclusive
  // request on the next line.
  EXPECT_TRUE(flag.shared());
  EXPECT_TRUE(flag.exclusive());
}

}  // namespace
}  // namespace zelkor::python
