// The spill directory: naming, the private root, the lock between workers of
// one address, the orphan sweep and teardown.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "worker/base/private_dir.hpp"
#include "worker/spill_dir.hpp"
#include "worker_dirs.hpp"
#include "worker_fixture.hpp"

namespace zelkor::worker {
namespace {

namespace fs = std::filesystem;
using core::LogLevel;
using core::worker::test_support::LogCapture;

// Runs the spill directory functions against real files under a temporary base and checks what is
// on disk together with the log lines. A start goes through create_spill_directory, whose result
// holds the lock on one address until it is reset or emptied with remove_all; a refused start
// gives an empty result. Expected paths come from spill_paths or from the held lock. A LogCapture
// is opened just before the call under test where lines are counted, so earlier starts add nothing
// to the count.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // lstat reads the entry itself, so a symlink would show its own mode and not its target's. The
  // 0777 mask drops the file type bits, which leaves a number comparable with 0700.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

void touch(const fs::path& p) { std::ofstream(p) << ""; }

TEST(SpillDir, NamesFollowTheAddress) {
  struct Case {
    const char* address;
    const char* name;
  } cases[] = {
      {"10.0.0.5:40123", "spill-10.0.0.5-40123"},
      {"tcp://10.0.0.5:40123", "spill-tcp-__10.0.0.5-40123"},
      {"inproc://3", "spill-inproc-__3"},
      {"[::1]:80", "spill-[--1]-80"},
  };
  for (const auto& c : cases) {
    auto p = spill_paths("/base", c.address);
    EXPECT_EQ(p.root, fs::path("/base") / per_user_name("zelkor")) << c.address;
    EXPECT_EQ(p.dir, p.root / c.name) << c.address;
    EXPECT_EQ(p.lock, p.root / (std::string(c.name) + ".lock")) << c.address;
  }
  EXPECT_EQ(per_user_name("zelkor"), "zelkor-" + std::to_string(::geteuid()));
}

TEST(SpillDir, IsCreatedPrivateAndLockedAndTeardownLeavesNothing) {
  test::TempDir tmp;
  LogCapture logs;
  auto lock = create_spill_directory(tmp.path(), "10.0.0.5:1", 1000);
  ASSERT_TRUE(lock);
  const auto paths = spill_paths(tmp.path(), "10.0.0.5:1");
  EXPECT_EQ(lock->dir(), paths.dir);
  EXPECT_EQ(mode_of(paths.root), 0700u);
  EXPECT_EQ(mode_of(paths.dir), 0700u);
  EXPECT_EQ(mode_of(paths.lock), 0600u);
  EXPECT_TRUE(logs.has(LogLevel::Debug, "lifecycle",
                       "Worker 10.0.0.5:1 using spill directory \"" + paths.dir.string() +
                           "\" with memory limit 1000 bytes"));

  // A file and a subdirectory make the teardown remove a tree, which a plain rmdir could not do.
  touch(paths.dir / "a.spill");
  fs::create_directory(paths.dir / "sub");
  lock->remove_all();
  EXPECT_FALSE(lock->held());
  EXPECT_FALSE(fs::exists(paths.dir));
  EXPECT_FALSE(fs::exists(paths.lock));
  // The root outlives the teardown, because other addresses keep their directories in it.
  EXPECT_TRUE(fs::is_empty(paths.root));
  EXPECT_TRUE(logs.has(LogLevel::Debug, "zelkor_worker::loops",
                       "Cleaned up spill directory \"" + paths.dir.string() + "\""));
}

TEST(SpillDir, ASecondWorkerOnTheSameAddressIsRefusedAndTheFirstKeepsItsDirectory) {
  test::TempDir tmp;
  auto first = create_spill_directory(tmp.path(), "h:1", 1);
  ASSERT_TRUE(first);
  touch(first->dir() / "kept.spill");

  LogCapture logs;
  auto second = create_spill_directory(tmp.path(), "h:1", 1);
  EXPECT_FALSE(second);
  ASSERT_EQ(logs.messages("lifecycle").size(), 1u);
  const std::string line = logs.messages("lifecycle")[0];
  // The part between the two fixed ends is the reason for the failure, which is left unchecked.
  EXPECT_TRUE(line.starts_with("Failed to acquire lock on \"" + first->lock_path().string() + "\": ")) << line;
  EXPECT_TRUE(line.ends_with(". Another worker may be using this address.")) << line;
  EXPECT_TRUE(fs::exists(first->dir() / "kept.spill"));

  // Another address on the same root is not in the way.
  EXPECT_TRUE(create_spill_directory(tmp.path(), "h:2", 1));
  // Once the first lets go, the address is free again (its leftovers swept).
  first.reset();
  EXPECT_TRUE(create_spill_directory(tmp.path(), "h:1", 1));
}

TEST(SpillDir, OrphansAreSweptAndLiveDirectoriesKept) {
  test::TempDir tmp;
  const auto root = spill_paths(tmp.path(), "x").root;
  // A live worker (its own start sweeps the root, so it comes first).
  auto live = create_spill_directory(tmp.path(), "live:3", 1);
  ASSERT_TRUE(live);
  // A worker that died: lock file and directory, nobody holding the lock.
  fs::create_directory(root / "spill-dead-1");
  // The file inside forces the sweep to remove a directory that is not empty.
  touch(root / "spill-dead-1" / "v.spill");
  touch(root / "spill-dead-1.lock");
  // A lock file whose directory is already gone.
  touch(root / "spill-gone-2.lock");
  // Names the sweep does not own.
  touch(root / "other.lock");
  fs::create_directory(root / "spill-nolock");

  LogCapture logs;
  cleanup_orphaned_spill_dirs(root);
  EXPECT_FALSE(fs::exists(root / "spill-dead-1"));
  EXPECT_FALSE(fs::exists(root / "spill-dead-1.lock"));
  EXPECT_FALSE(fs::exists(root / "spill-gone-2.lock"));
  EXPECT_TRUE(fs::exists(live->dir()));
  EXPECT_TRUE(fs::exists(live->lock_path()));
  EXPECT_TRUE(fs::exists(root / "other.lock"));
  EXPECT_TRUE(fs::exists(root / "spill-nolock"));
  // Only the removed directory is logged; the lone lock file of spill-gone-2 goes without a line.
  EXPECT_EQ(logs.messages("zelkor_worker::setup"),
            std::vector<std::string>{"Cleaned up orphaned spill directory \"" + (root / "spill-dead-1").string() +
                                     "\""});
}

TEST(SpillDir, ASymlinkedOrForeignRootIsRefused) {
  test::TempDir tmp;
  const auto root = spill_paths(tmp.path(), "h:1").root;
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", root);
  {
    LogCapture logs;
    EXPECT_FALSE(create_spill_directory(tmp.path(), "h:1", 1));
    EXPECT_TRUE(logs.has(LogLevel::Warn, "lifecycle",
                         "Failed to create zelkor temp directory \"" + root.string() + "\": is a symbolic link"));
    // Anything created through the link would show up here, so the refusal must come before the
    // first write.
    EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
  }
  // This removes the link and not its target, which frees the name for a real directory.
  fs::remove(root);

  // A root of ours that others could enter is tightened.
  fs::create_directory(root);
  ::chmod(root.c_str(), 0777);
  EXPECT_TRUE(create_spill_directory(tmp.path(), "h:1", 1));
  EXPECT_EQ(mode_of(root), 0700u);
}

TEST(SpillDir, ARootOwnedByAnotherUserIsRefused) {
  // Giving a directory to another user needs root's rights.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a directory to another user";
  test::TempDir tmp;
  const auto root = spill_paths(tmp.path(), "h:1").root;
  fs::create_directory(root);
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  LogCapture logs;
  EXPECT_FALSE(create_spill_directory(tmp.path(), "h:1", 1));
  EXPECT_TRUE(logs.has(LogLevel::Warn, "lifecycle",
                       "Failed to create zelkor temp directory \"" + root.string() +
                           "\": owned by another user (uid 65534)"));
  // Root could write here whoever owns the directory, so the missing lock file shows that
  // ownership is checked before locking.
  EXPECT_FALSE(fs::exists(root / "spill-h-1.lock"));
}

TEST(SpillDir, ALockFileThatIsASymlinkIsNotFollowed) {
  test::TempDir tmp;
  const auto paths = spill_paths(tmp.path(), "h:1");
  // The root has to exist first, or the link below could not be placed in it.
  ASSERT_TRUE(ensure_private_dir(paths.root));
  touch(tmp.path() / "target");
  fs::create_symlink(tmp.path() / "target", paths.lock);
  LogCapture logs;
  // The link's target exists and can be opened, so an open that followed the link would succeed
  // and the start would go through.
  EXPECT_FALSE(create_spill_directory(tmp.path(), "h:1", 1));
  ASSERT_EQ(logs.messages("lifecycle").size(), 1u);
  EXPECT_TRUE(logs.messages("lifecycle")[0].starts_with("Failed to create lock file ")) << logs.messages("lifecycle")[0];
  EXPECT_TRUE(fs::exists(tmp.path() / "target"));
}

}  // namespace
}  // namespace zelkor::worker
