/*
 * Checks the basic text types: splitting a key into its prefix, reading the name out of a tuple
 * key, ordering priorities, state names, and the shared, hashed text behind TaskKey. Table tests
 * pin the parsing rules, and random keys check that the quick prefix test agrees with the full
 * split. The TaskKey::recent tests depend on what the current thread asked for before and on the
 * known texts installed for it, so the test that installs a set removes it again.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "core/base/shared_text.hpp"
#include "core/base/types.hpp"

using namespace zelkor::core;

struct KeySplitCase {
  std::string key;
  std::string prefix;
};

class KeySplit : public ::testing::TestWithParam<KeySplitCase> {};

TEST_P(KeySplit, Prefix) { EXPECT_EQ(key_split(GetParam().key), GetParam().prefix); }

// Leading parentheses and quotes are skipped, then the text is cut at hyphens. The first piece
// always stays; later ones stay while they are non-empty and made of ASCII letters only. So
// "x-y-z-1" stops before "1" and gives "x-y-z", "a--b" stops at the empty piece and gives "a", and
// "x-deadbeef" stays whole. A leading space is not skipped.
INSTANTIATE_TEST_SUITE_P(
    Table, KeySplit,
    ::testing::Values(KeySplitCase{"inc-1f2e", "inc"}, KeySplitCase{"x-y-z-1", "x-y-z"},
                      KeySplitCase{"load_data-abc", "load_data-abc"},
                      KeySplitCase{"('sum-aggregate-8c7f', 3)", "sum-aggregate"},
                      KeySplitCase{"('x', 0)", "x', 0)"}, KeySplitCase{"x-deadbeef", "x-deadbeef"},
                      KeySplitCase{"a--b", "a"}, KeySplitCase{"abc-", "abc"}, KeySplitCase{"-abc", "-abc"},
                      KeySplitCase{"", ""}, KeySplitCase{"(((", ""}, KeySplitCase{"\"'(x-y", "x-y"},
                      KeySplitCase{"foo-b\xc3\xa4r", "foo"}, KeySplitCase{" x-y", " x-y"},
                      KeySplitCase{"a-b c-d", "a"}, KeySplitCase{"nohyphen", "nohyphen"}));

TEST(KeySplit, ReturnsViewIntoKey) {
  std::string key = "('x-y-1', 0)";
  auto p = key_split(key);
  // The prefix is a view into the key's own bytes, so the key must outlive it.
  EXPECT_GE(p.data(), key.data());
  EXPECT_LE(p.data() + p.size(), key.data() + key.size());
}

TEST(KeySplit, IsAgreesWithSplitForPrefixesOfKeys) {
  // Random keys over the characters that steer a split; each is checked
  // against the prefixes of others, and against its own prefix extended.
  std::mt19937 rng(7);
  // Bytes are drawn one at a time, so the two-byte character \xc3\xa4 also turns up in halves and
  // the keys include invalid UTF-8. The fixed seed makes a failure repeatable.
  const std::string alphabet = "ab-1('\" \xc3\xa4Z-";
  auto random_text = [&](std::size_t max_len) {
    std::string s;
    // Lengths run from 0 to max_len inclusive, so empty keys occur too.
    const std::size_t n = rng() % (max_len + 1);
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  std::vector<std::string> keys;
  for (int i = 0; i < 400; ++i) keys.push_back(random_text(9));
  std::size_t fast = 0;
  for (const std::string& a : keys) {
    const std::string prefix(key_split(a));
    std::vector<std::string> probes = {prefix + "-" + random_text(5), prefix + "-" + random_text(5) + "-x",
                                       prefix, prefix + "-"};
    for (int i = 0; i < 8; ++i) probes.push_back(keys[rng() % keys.size()]);
    for (const std::string& b : probes) {
      // The full split is the reference; key_split_is must give the same answer for every probe,
      // matching or not.
      const bool want = key_split(b) == prefix;
      ASSERT_EQ(key_split_is(b, prefix), want) << "key " << quote_text(b) << " prefix " << quote_text(prefix);
      fast += want;
    }
  }
  // Requires more than one match per key on average, so the test can't pass on mismatches alone.
  EXPECT_GT(fast, 400u);
}

struct TupleCase {
  std::string key;
  // Empty when the key is not a tuple with a readable name.
  std::optional<std::string> name;
};
class TupleName : public ::testing::TestWithParam<TupleCase> {};
TEST_P(TupleName, Name) {
  auto got = tuple_key_name(GetParam().key);
  if (GetParam().name) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *GetParam().name);
  } else {
    EXPECT_FALSE(got.has_value()) << *got;
  }
}
// A name needs an opening parenthesis, optional whitespace, and a non-empty quoted text that is
// closed. The whitespace may be Unicode: \xc2\xa0 is a no-break space and \xe3\x80\x80 an
// ideographic one. Only the quote that opened the name closes it, so "a'b" in double quotes keeps
// its apostrophe. Unlike key_split, hyphens stay in the name.
INSTANTIATE_TEST_SUITE_P(Table, TupleName,
                         ::testing::Values(TupleCase{"('name', 0)", "name"}, TupleCase{"( 'a-b c', 1, 2)", "a-b c"},
                                           TupleCase{"(\"name\", 0)", "name"}, TupleCase{"('', 0)", std::nullopt},
                                           TupleCase{"('abc", std::nullopt}, TupleCase{"(name, 0)", std::nullopt},
                                           TupleCase{"name", std::nullopt},
                                           TupleCase{"(\t\n\xc2\xa0\xe3\x80\x80'u', 1)", "u"},
                                           TupleCase{"(\"a'b\", 1)", "a'b"}, TupleCase{"", std::nullopt}));

TEST(Priority, OrderIsLexicographicAndSigned) {
  EXPECT_LT((TaskPriority{0, 5}), (TaskPriority{1, -7}));
  // The first field decides alone unless it ties: -1 sorts before 0 even though the other second
  // field is the smallest possible value.
  EXPECT_LT((TaskPriority{-1, 0}), (TaskPriority{0, INT32_MIN}));
  EXPECT_LT((TaskPriority{3, 1}), (TaskPriority{3, 2}));
  EXPECT_EQ((TaskPriority{3, 1}), (TaskPriority{3, 1}));
}

TEST(States, TextFormsAndCodes) {
  // The arrays are indexed by the numeric code, so reordering or inserting a state breaks the
  // test. The codes must also fit in one byte.
  const char* sched[] = {"Released", "Waiting", "Queued", "NoWorker", "Processing", "Memory", "Erred", "Forgotten"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(to_text(static_cast<SchedulerTaskState>(i)), sched[i]);
  const char* work[] = {"Released", "Waiting", "WaitingOnDisk", "Ready", "Executing", "Memory", "Disk", "Error"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(to_text(static_cast<WorkerTaskState>(i)), work[i]);
  static_assert(sizeof(SchedulerTaskState) == 1 && sizeof(WorkerTaskState) == 1);
}

TEST(SharedText, SharesBytesAndComparesByContent) {
  TaskKey a("inc-1");
  TaskKey b = a;
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.use_count(), 2u);
  // Built separately from the same text; equality and hash go by content, not by which bytes are
  // shared.
  TaskKey c(std::string("inc-1"));
  EXPECT_EQ(a, c);
  EXPECT_EQ(a.hash(), c.hash());
  EXPECT_NE(a, TaskKey("inc-2"));
  TaskKey empty;
  EXPECT_EQ(empty, TaskKey(""));
  EXPECT_EQ(empty.hash(), TaskKey("").hash());
  b = std::move(c);
  EXPECT_EQ(b, a);
  TextMap<int> m;
  m[a] = 1;
  // Looking up by string_view works only if a plain view hashes the same as a TaskKey with that
  // text.
  EXPECT_EQ(m.count(std::string_view("inc-1")), 1u);
}

TEST(SharedText, RecentTextsShareBytesAndKeepTheirContent) {
  // A text made again soon shares the first copy's bytes.
  TaskKey first = TaskKey::recent("inc-recent-1");
  TaskKey again = TaskKey::recent(std::string("inc-recent-1"));
  EXPECT_TRUE(again.shares_bytes_with(first));
  EXPECT_EQ(again.hash(), TaskKey("inc-recent-1").hash());
  // Many texts evict one another from the slots; each still reads as made,
  // including texts that differ in one byte and texts too long to keep.
  std::vector<std::string> made;
  // Each number comes up twice, 2500 steps apart. As 2500 leaves remainder 1 when divided by 7, no
  // number gets the 300-character tail both times, so long and short forms of one number are
  // mixed.
  for (int i = 0; i < 5000; ++i) made.push_back("k-" + std::to_string(i % 2500) + (i % 7 == 0 ? std::string(300, 'x') : ""));
  for (int round = 0; round < 2; ++round) {
    for (const std::string& s : made) {
      TaskKey k = TaskKey::recent(s);
      ASSERT_EQ(k.view(), s);
      ASSERT_EQ(k.hash(), fast_hash(s.data(), s.size()));
    }
  }
  EXPECT_TRUE(TaskKey::recent("").empty());
}

TEST(SharedText, RecentTextsTakeTheThreadsKnownCopy) {
  // Known texts answer once the recent copies are long gone; unknown texts
  // are made as before, and other threads are not asked.
  struct Known final : KnownTexts {
    TextSet texts;
    mutable int asked = 0;
    const SharedText* find(std::string_view text, std::uint64_t hash) const noexcept override {
      ++asked;
      EXPECT_EQ(hash, fast_hash(text.data(), text.size()));
      auto it = texts.find(text);
      // Points into the set itself, so the set must not drop this entry while the pointer is in
      // use.
      return it == texts.end() ? nullptr : &*it;
    }
  };
  auto known = std::make_shared<Known>();
  const TaskKey held("held-key");
  // Not requested through recent while the set is installed, so the last check can't be satisfied
  // by a recent copy left over from it.
  const TaskKey unasked("held-but-not-asked");
  known->texts.insert(held);
  known->texts.insert(unasked);
  set_thread_known_texts(known);
  for (int i = 0; i < 5000; ++i) TaskKey::recent("evict-" + std::to_string(i));
  EXPECT_TRUE(TaskKey::recent("held-key").shares_bytes_with(held));
  const TaskKey other = TaskKey::recent("other-key");
  EXPECT_EQ(other.view(), "other-key");
  EXPECT_FALSE(other.shares_bytes_with(held));
  // Known texts belong to the thread that set them. Here the counter must not move, and it can be
  // read without a lock because the main thread is waiting in join.
  std::thread([&] {
    const int before = known->asked;
    EXPECT_FALSE(TaskKey::recent("held-key").shares_bytes_with(held));
    EXPECT_EQ(known->asked, before);
  }).join();
  // The setting outlives the test body, so it is cleared for later tests; afterwards even a held
  // key gets bytes of its own.
  set_thread_known_texts(nullptr);
  EXPECT_FALSE(TaskKey::recent("held-but-not-asked").shares_bytes_with(unasked));
}

TEST(SharedText, HashSpreadsOverLengths) {
  // Keys that differ in one byte at every position and length hash apart.
  std::string base(100, 'k');
  TextSet seen;
  std::set<std::uint64_t> hashes;
  for (std::size_t len = 0; len <= base.size(); ++len) {
    for (std::size_t pos = 0; pos < len; pos += 7) {
      std::string s = base.substr(0, len);
      s[pos] = 'x';
      hashes.insert(fast_hash(s.data(), s.size()));
      seen.insert(TaskKey(s));
    }
  }
  // The set counts distinct texts, so equal sizes mean that no two of them share a hash.
  EXPECT_EQ(hashes.size(), seen.size());
}

TEST(QuoteText, EscapesLikeDiagnostics) {
  EXPECT_EQ(quote_text("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  // A control character without a short escape is written as its hexadecimal code in braces.
  EXPECT_EQ(quote_text(std::string("\x01", 1)), "\"\\u{1}\"");
  EXPECT_EQ(quote_text("plain"), "\"plain\"");
}
