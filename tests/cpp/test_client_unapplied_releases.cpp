// A client's released keys stay pending until the scheduler's count of
// applied releases covers their latest release.

#include <gtest/gtest.h>

#include <vector>

#include "client/unapplied_releases.hpp"

using zelkor::client::UnappliedReleases;
using zelkor::core::TaskKey;

namespace {

std::vector<bool> pending(const UnappliedReleases& r, const std::vector<const char*>& keys) {
  std::vector<bool> out;
  for (const char* k : keys) out.push_back(r.pending(TaskKey(k)));
  return out;
}

}  // namespace

TEST(UnappliedReleases, AKeyIsPendingUntilTheCountCoversItsLatestRelease) {
  UnappliedReleases r;
  int sent = 0;
  for (const char* k : {"a", "b", "a", "c"}) r.release(TaskKey(k), [&] { ++sent; });
  EXPECT_EQ(sent, 4);
  EXPECT_EQ(pending(r, {"a", "b", "c", "d"}), (std::vector<bool>{true, true, true, false}));
  // a's first release (1) and b's (2) applied: a was released again at 3.
  r.applied(2);
  EXPECT_EQ(pending(r, {"a", "b", "c"}), (std::vector<bool>{true, false, true}));
  // A count that went back (an older message) changes nothing.
  r.applied(1);
  EXPECT_EQ(pending(r, {"a", "b", "c"}), (std::vector<bool>{true, false, true}));
  r.applied(4);
  EXPECT_EQ(pending(r, {"a", "b", "c"}), (std::vector<bool>{false, false, false}));
}

TEST(UnappliedReleases, DropPendingKeepsOnlyKeysWithNoReleaseInFlight) {
  UnappliedReleases r;
  r.release(TaskKey("x"), [] {});
  std::vector<TaskKey> keys{TaskKey("w"), TaskKey("x"), TaskKey("y")};
  r.drop_pending(keys, [](const TaskKey& k) -> const TaskKey& { return k; });
  EXPECT_EQ(keys, (std::vector<TaskKey>{TaskKey("w"), TaskKey("y")}));
}
