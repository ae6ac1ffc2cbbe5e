// Termination dumps read back at start: which file is reported, and what is
// left on disk.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "worker/death_dump/prior_death.hpp"
#include "worker_dirs.hpp"
#include "worker_fixture.hpp"

namespace zelkor::worker {
namespace {

namespace fs = std::filesystem;

// Must stay above kWindow + 1: the tests subtract the window and one more nanosecond from it in
// unsigned arithmetic, which would wrap around to a time far in the future.
constexpr std::uint64_t kNow = 1'000'000'000'000'000;
constexpr std::uint64_t kWindow = kPriorDeathWindowNs;

// The address is pasted in without escaping, so it must hold no quotes or backslashes. The
// directory tests compare the reported text with this string byte for byte.
std::string dump_json(std::string_view worker, std::uint64_t ts) {
  return "{\"worker\":\"" + std::string(worker) + "\",\"timestamp_ns\":" + std::to_string(ts) + "}";
}

// The name doubles as text and path, which lets a test tell by the text which entry was chosen.
DumpFile dump(std::string worker, std::uint64_t ts, std::string name) {
  return DumpFile{.worker = std::move(worker), .text = name, .path = name, .timestamp_ns = ts};
}

// A dump counts up to an age of exactly kWindow; one nanosecond older, or a timestamp after kNow,
// rules it out. Among those left, the worker's own address goes first and its newest dump wins.
// Without one, the oldest dump of any other address is taken, so successive calls work through
// them in order of age.
TEST(PriorDeath, OwnNewestElseOldestOfAnyAddressInTheWindow) {
  struct Case {
    const char* what;
    std::vector<DumpFile> dumps;
    std::optional<std::string> chosen;  // by name
  } cases[] = {
      {"nothing", {}, std::nullopt},
      {"own newest wins",
       {dump("me", kNow - 5, "old"), dump("me", kNow - 1, "new"), dump("other", kNow, "x")},
       "new"},
      {"equal times: the one listed later", {dump("me", kNow - 1, "a"), dump("me", kNow - 1, "b")}, "b"},
      {"own 10 s old beats another address 5 s old",
       {dump("other", kNow - 5, "x"), dump("me", kNow - 10, "own")},
       "own"},
      {"only other addresses: the oldest in the window",
       {dump("other", kNow - 1, "x"), dump("", kNow - 2, "y"), dump("third", kNow - kWindow - 1, "stale")},
       "y"},
      {"other addresses at equal times: the one listed first",
       {dump("a", kNow - 3, "first"), dump("b", kNow - 3, "second")},
       "first"},
      {"another address from the future is not chosen", {dump("other", kNow + 1, "future")}, std::nullopt},
      {"exactly at the window's edge", {dump("me", kNow - kWindow, "edge")}, "edge"},
      {"one ns too old", {dump("me", kNow - kWindow - 1, "stale")}, std::nullopt},
      {"from the future", {dump("me", kNow + 1, "future")}, std::nullopt},
      {"a newer out-of-window dump does not hide an older valid one",
       {dump("me", kNow + 10, "future"), dump("me", kNow - 10, "valid")},
       "valid"},
  };
  for (const auto& c : cases) {
    auto got = choose_prior_death(c.dumps, "me", kNow);
    std::optional<std::string> name;
    // The choice comes back as an index into the list that was passed in, not as a copy of the
    // entry.
    if (got) name = c.dumps[*got].text;
    EXPECT_EQ(name, c.chosen) << c.what;
  }
}

// The timestamp has to be an unsigned JSON integer, up to the largest 64-bit value: 5.0, -5 and
// "5" are refused. The address is optional, and a missing one or one that is not a string becomes
// empty instead of causing a refusal.
TEST(PriorDeath, DumpContentRules) {
  struct Case {
    const char* text;
    bool accepted;
    const char* worker;
  } cases[] = {
      {R"({"worker":"w","timestamp_ns":5})", true, "w"},
      {R"({"timestamp_ns":5})", true, ""},
      {R"({"worker":7,"timestamp_ns":5})", true, ""},
      {R"({"worker":"w","timestamp_ns":18446744073709551615})", true, "w"},
      {R"({"worker":"w","timestamp_ns":5.0})", false, ""},
      {R"({"worker":"w","timestamp_ns":-5})", false, ""},
      {R"({"worker":"w","timestamp_ns":"5"})", false, ""},
      {R"({"worker":"w"})", false, ""},
      {R"([{"worker":"w","timestamp_ns":5}])", false, ""},
      {R"({"worker":"w","timestamp_ns":5)", false, ""},
      {"\xff\xfe", false, ""},
  };
  for (const auto& c : cases) {
    auto d = parse_dump(c.text, "p");
    EXPECT_EQ(d.has_value(), c.accepted) << c.text;
    if (d) {
      EXPECT_EQ(d->worker, c.worker) << c.text;
      // The text is kept exactly as read, not written out again from the parsed values.
      EXPECT_EQ(d->text, c.text);
    }
  }
  // Prefix and extension must both match, while the part between them may be empty. The byte \xff
  // never occurs in valid UTF-8, and a name holding it is refused.
  EXPECT_TRUE(is_dump_file_name("zelkor-worker-sigterm-1.json"));
  EXPECT_TRUE(is_dump_file_name("zelkor-worker-sigterm-.json"));
  EXPECT_FALSE(is_dump_file_name("zelkor-worker-sigterm-1.txt"));
  EXPECT_FALSE(is_dump_file_name("other-worker-sigterm-1.json"));
  EXPECT_FALSE(is_dump_file_name("zelkor-worker-sigterm-\xff.json"));
}

class PriorDeathDir : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // directory is read. Writing to an existing name replaces its content.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
  bool present(const std::string& name) const { return fs::exists(dir / name); }

  test::TempDir tmp;
  // Members are initialised in the order they are declared, so tmp has to stand before dir. Using
  // a subdirectory leaves room beside it for link targets that a scan of dir must not pick up.
  fs::path dir = tmp.path() / "dumps";
  void SetUp() override { fs::create_directory(dir); }
};

TEST_F(PriorDeathDir, TheChosenDumpIsReportedAndDeletedAndEverythingElseStays) {
  write("zelkor-worker-sigterm-1.json", dump_json("me:1", kNow - 100));
  write("zelkor-worker-sigterm-2.json", dump_json("me:1", kNow - 10));
  write("zelkor-worker-sigterm-3.json", dump_json("other:2", kNow - 5));
  write("zelkor-worker-sigterm-4.json", "not json");
  write("zelkor-worker-sigterm-5.json", dump_json("me:1", kNow - kWindow - 1));
  write("unrelated.json", dump_json("me:1", kNow));

  // Of the two recent dumps for me:1, the one at kNow - 10 wins over kNow - 100. The dump of
  // other:2 is newer still, at kNow - 5, but is not considered while the worker has its own.
  EXPECT_EQ(take_prior_death(dir, "me:1", kNow), dump_json("me:1", kNow - 10));
  EXPECT_FALSE(present("zelkor-worker-sigterm-2.json"));
  for (auto name : {"zelkor-worker-sigterm-1.json", "zelkor-worker-sigterm-3.json", "zelkor-worker-sigterm-4.json",
                    "zelkor-worker-sigterm-5.json", "unrelated.json"}) {
    EXPECT_TRUE(present(name)) << name;
  }
  // A worker with no dump of its own takes the oldest recent one of another
  // address (a restart on a new port); what is out of the window stays.
  EXPECT_EQ(take_prior_death(dir, "third:3", kNow), dump_json("me:1", kNow - 100));
  // The same call gives a new answer because each report deletes its file. After this one only the
  // unreadable, the outdated and the wrongly named file are left, so the next call finds nothing.
  EXPECT_EQ(take_prior_death(dir, "third:3", kNow), dump_json("other:2", kNow - 5));
  EXPECT_EQ(take_prior_death(dir, "third:3", kNow), std::nullopt);
  EXPECT_TRUE(present("zelkor-worker-sigterm-5.json"));
}

TEST_F(PriorDeathDir, UnlistableDirectoriesAndSymlinkedFilesYieldNothing) {
  EXPECT_EQ(take_prior_death("", "me:1", kNow), std::nullopt);
  EXPECT_EQ(take_prior_death(dir / "missing", "me:1", kNow), std::nullopt);

  // The target is a valid, current dump for this very address, so only the link can be the reason
  // it is passed over.
  std::ofstream(tmp.path() / "elsewhere.json") << dump_json("me:1", kNow);
  fs::create_symlink(tmp.path() / "elsewhere.json", dir / "zelkor-worker-sigterm-9.json");
  EXPECT_EQ(take_prior_death(dir, "me:1", kNow), std::nullopt);
  EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere.json"));

  // A directory that is itself a symbolic link is not read, with a warning.
  write("zelkor-worker-sigterm-1.json", dump_json("me:1", kNow));
  // The linked directory now holds a regular, matching dump, which would be reported if the link
  // were followed.
  fs::create_directory_symlink(dir, tmp.path() / "link");
  core::worker::test_support::LogCapture logs;
  EXPECT_EQ(take_prior_death(tmp.path() / "link", "me:1", kNow), std::nullopt);
  EXPECT_TRUE(logs.any_containing("Ignoring death dump directory"));
  EXPECT_TRUE(present("zelkor-worker-sigterm-1.json"));
}

TEST_F(PriorDeathDir, FilesAboveTheSizeCapAreNotReadAndStay) {
  // Valid JSON either way: the padding is white space.
  const std::string head = dump_json("me:1", kNow - 1);
  // Pads the dump to exactly kMaxDumpFileBytes, the largest size still read. One more space,
  // written first below, puts it over the cap.
  const std::string at_cap = head + std::string(kMaxDumpFileBytes - head.size(), ' ');
  ASSERT_EQ(at_cap.size(), kMaxDumpFileBytes);
  write("zelkor-worker-sigterm-1.json", at_cap + " ");
  EXPECT_EQ(take_prior_death(dir, "me:1", kNow), std::nullopt);
  EXPECT_TRUE(present("zelkor-worker-sigterm-1.json"));
  write("zelkor-worker-sigterm-1.json", at_cap);
  // At the cap the file is reported whole, with its padding.
  EXPECT_EQ(take_prior_death(dir, "me:1", kNow), at_cap);
}

TEST(PriorDeath, TheDefaultDirectoryIsPerUser) {
  // A path that is given is used as it stands, even an empty one, for which take_prior_death
  // reports nothing. Only a missing value selects the default, whose last part ends in the
  // effective user id.
  EXPECT_EQ(death_dump_dir(std::string("/x/y")), fs::path("/x/y"));
  EXPECT_EQ(death_dump_dir(std::string("")), fs::path(""));
  const fs::path def = death_dump_dir(std::nullopt);
  EXPECT_EQ(def.filename(), "zelkor-death-dumps-" + std::to_string(::geteuid()));
}

}  // namespace
}  // namespace zelkor::worker
