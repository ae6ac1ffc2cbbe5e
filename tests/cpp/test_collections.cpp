/*
 * Checks four containers, HeapSet, LazySet, LazyMap and SmallSet, first by small fixed scenarios
 * and then by random runs. In a random run the same operation goes to the container and to a model
 * built from standard containers, and the two are compared as the run proceeds. The generators are
 * seeded with the loop counter, so a failing run repeats exactly. The HeapSet tests rest on one
 * idea: membership and heap entries are separate, so an entry can outlive its member and go stale.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <queue>
#include <random>

#include "core/base/collections.hpp"
#include "core/scheduler/small_set.hpp"

using namespace zelkor::core;

using KeyHeap = HeapSet<TaskKey, TaskPriority>;

// Priorities compare by the first number, then the second, and the smallest pops first: P(0, 9)
// comes before P(1, 0).
static TaskPriority P(std::int64_t a, std::int32_t b = 0) { return TaskPriority{a, b}; }

TEST(HeapSet, EqualKeysPopInInsertionOrder) {
  KeyHeap h;
  h.push("a", P(1));
  h.push("b", P(1));
  EXPECT_EQ(h.pop()->first, "a");
  EXPECT_EQ(h.pop()->first, "b");
  EXPECT_FALSE(h.pop());
  // Both items have been popped, so they may be pushed afresh. The first component outranks both
  // the second component and the push order.
  h.push("b", P(1, 0));
  h.push("a", P(0, 9));
  EXPECT_EQ(h.pop()->first, "a");
}

TEST(HeapSet, SecondPushOfMemberIsIgnored) {
  KeyHeap h;
  h.push("a", P(5));
  // The second push is the more urgent one, yet it neither adds an entry nor lowers the priority:
  // the pop still reports P(5).
  h.push("a", P(1));
  EXPECT_EQ(h.size(), 1u);
  auto got = h.pop();
  EXPECT_EQ(got->second, P(5));
  EXPECT_FALSE(h.pop());
}

TEST(HeapSet, RemoveLeavesStaleEntry) {
  KeyHeap h;
  h.push("a", P(1));
  h.push("b", P(2));
  // Removal ends the membership but leaves the entry in the heap, hence size 1 beside 2 heap
  // entries. The later pop passes over the entry for "a", because its item is no longer a member.
  h.remove("a");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.heap_entries(), 2u);
  EXPECT_FALSE(h.contains("a"));
  EXPECT_EQ(h.pop()->first, "b");
  EXPECT_TRUE(h.empty());
  EXPECT_FALSE(h.pop());
}

TEST(HeapSet, RepushAfterRemoveFollowsWhicheverEntrySurfacesFirst) {
  {
    // The heap holds "a" at 5 (stale) and at 1. The entry at 1 surfaces first and ends the
    // membership, so the one at 5 finds no member and yields nothing.
    KeyHeap h;
    h.push("a", P(5));
    h.remove("a");
    h.push("a", P(1));
    EXPECT_EQ(h.pop()->second, P(1));
    EXPECT_FALSE(h.pop());
  }
  {
    // Here the old entry at 1 surfaces first. Since "a" is a member again, that entry counts, and
    // the pop reports P(1) although the latest push asked for P(5).
    KeyHeap h;
    h.push("a", P(1));
    h.remove("a");
    h.push("a", P(5));
    EXPECT_EQ(h.pop()->second, P(1));
    EXPECT_FALSE(h.pop());
  }
}

TEST(HeapSet, PeekPushesBackBehindEqualKeys) {
  KeyHeap h;
  h.push("x", P(1));
  h.push("y", P(1));
  h.push("z", P(1));
  // Peeking takes the entries out and pushes them back, which gives them a later place among equal
  // priorities. So x, y, z becomes z, x, y, while membership stays as it was.
  auto first = h.peek_n(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "x");
  EXPECT_EQ(first[1], "y");
  EXPECT_EQ(h.pop()->first, "z");
  EXPECT_EQ(h.pop()->first, "x");
  EXPECT_EQ(h.pop()->first, "y");

  KeyHeap two;
  two.push("a", P(1));
  two.push("b", P(2));
  // Asking for more than is held returns what there is.
  EXPECT_EQ(two.peek_n(5).size(), 2u);
  EXPECT_EQ(two.size(), 2u);
}

TEST(HeapSet, HeadSkipsStaleEntries) {
  KeyHeap h;
  EXPECT_FALSE(h.head());
  h.push("a", P(1));
  h.push("b", P(2));
  h.remove("a");
  // Looking at the head discards the stale entry for "a" on the way, so heap entries fall from 2
  // to 1, while "b" stays a member.
  auto head = h.head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->first, "b");
  EXPECT_EQ(h.heap_entries(), 1u);
  EXPECT_EQ(h.size(), 1u);
}

struct Ready {
  TaskKey key;
  TaskPriority priority;
  bool operator==(const Ready&) const = default;
};
template <>
struct std::hash<Ready> {
  // The second priority component is left out of the hash. Values that differ just there collide,
  // and operator== tells them apart; equal values still hash alike, as a hash container needs.
  std::size_t operator()(const Ready& r) const noexcept { return r.key.hash() ^ r.priority.first; }
};

TEST(HeapSet, AddUsesKeyFn) {
  HeapSet<Ready, TaskPriority> h([](const Ready& r) { return r.priority; });
  h.add(Ready{"b", P(2)});
  h.add(Ready{"a", P(1)});
  // An equal value is already a member, so this add changes nothing and the size stays 2.
  h.add(Ready{"a", P(1)});
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.pop()->first.key, "a");
}

TEST(HeapSetDeathTest, AddWithoutKeyFnAborts) {
  // The statement runs in a child process, whose error output must match the pattern. The pattern
  // is a regular expression, so the parentheses are escaped.
  EXPECT_DEATH(
      {
        KeyHeap h;
        h.add("a");
      },
      "add\\(\\) requires key_fn; use push\\(\\) instead");
}

TEST(HeapSet, WithdrawnEntriesDoNotAccumulate) {
  KeyHeap h;
  // "keep" stays at the front throughout: even the entry for i = 0, which ties at P(0), was pushed
  // later. The withdrawn entries therefore never surface, and the bound of 200 holds only if the
  // heap sheds stale entries by other means.
  h.push("keep", P(0));
  for (int i = 0; i < 100000; ++i) {
    TaskKey k(std::to_string(i));
    h.push(k, P(i));
    h.remove(k);
  }
  EXPECT_EQ(h.size(), 1u);
  EXPECT_LT(h.heap_entries(), 200u);
  EXPECT_EQ(h.pop()->first, "keep");
}

TEST(HeapSet, MatchesReferenceQueueUnderRandomOperations) {
  // Against a model ordered by (priority, push order); items are never re-pushed
  // after removal, where the heap's stale-entry rule would differ from the model.
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    KeyHeap h;
    // The first element is the expected next pop; the push number breaks ties. `live` leads from
    // an item back to its key here, so that a random removal can find it.
    std::map<std::tuple<TaskPriority, std::uint64_t>, std::string> model;
    std::map<std::string, std::tuple<TaskPriority, std::uint64_t>> live;
    std::uint64_t next = 0;
    for (int step = 0; step < 5000; ++step) {
      int op = rng() % 10;
      // Of ten draws, 0 to 4 push and 5 or 6 remove. The rest pop, as does a removal with nothing
      // live, so popping from an empty heap is covered too.
      if (op < 5) {
        std::string item = "k" + std::to_string(next);
        // With 50 first values and second values from -1 to 1, ties are common enough to test the
        // push order.
        TaskPriority p = P(rng() % 50, static_cast<std::int32_t>(rng() % 3) - 1);
        h.push(item, p);
        model[{p, next}] = item;
        live[item] = {p, next};
        ++next;
      } else if (op < 7 && !live.empty()) {
        auto it = live.begin();
        std::advance(it, rng() % live.size());
        h.remove(it->first);
        model.erase(it->second);
        live.erase(it);
      } else {
        auto got = h.pop();
        if (model.empty()) {
          EXPECT_FALSE(got);
          continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, model.begin()->second);
        EXPECT_EQ(got->second, std::get<0>(model.begin()->first));
        // The item's name is read from the model's first element, so `live` must be updated before
        // that element is erased.
        live.erase(model.begin()->second);
        model.erase(model.begin());
      }
      ASSERT_EQ(h.size(), model.size());
    }
  }
}

TEST(LazySet, AllocatesFromTheSecondMemberAndPrints) {
  LazySet<TaskKey> s;
  EXPECT_FALSE(s.allocated());
  EXPECT_EQ(s.to_text(), "{}");
  // A lone member needs no allocation; the second one, "c" below, brings it. After that the
  // storage stays when the set shrinks to one member, until take() empties the set and gives it
  // up.
  s.insert("a");
  EXPECT_FALSE(s.allocated());
  EXPECT_FALSE(s.insert("a"));
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.to_text(), "{\"a\"}");
  EXPECT_FALSE(s.remove("b"));
  s.remove("a");
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(s.contains("a"));
  EXPECT_EQ(s.to_text(), "{}");
  s.insert("b");
  s.insert("c");
  EXPECT_TRUE(s.allocated());
  EXPECT_TRUE(s.contains("b"));
  s.remove("b");
  EXPECT_TRUE(s.allocated());
  s.insert("");  // the empty text is a member like any other
  EXPECT_EQ(s.size(), 2u);
  auto all = s.take();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_FALSE(s.allocated());
  EXPECT_TRUE(s.empty());
  LazySet<TaskKey> e;
  e.insert("");
  EXPECT_TRUE(e.contains(""));
  EXPECT_EQ(e.take(), std::vector<TaskKey>{""});
}

TEST(LazyMap, InsertReplaceClear) {
  LazyMap<SharedText, SharedText> m;
  EXPECT_EQ(m.to_text(), "{}");
  EXPECT_EQ(m.get("k"), nullptr);
  m.insert("k", "v1");
  // Inserting under a present key replaces the value, so the size stays 1. The quote in the value
  // is there to show that to_text() escapes it.
  m.insert("k", "v\"2");
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(*m.get("k"), "v\"2");
  EXPECT_EQ(m.to_text(), "{\"k\": \"v\\\"2\"}");
  m.clear();
  EXPECT_TRUE(m.empty());
}

TEST(LazyMap, HoldsOneEntryInlineAndMatchesAMapThroughout) {
  // Against a model under random inserts, replacements, removals, copies and
  // moves; the empty text is a key like any other.
  const std::vector<std::string> keys = {"", "a", "b", "c"};
  for (unsigned seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    LazyMap<SharedText, SharedText> m;
    std::map<std::string, std::string> model;
    // Records that a map has been allocated since the last clear. Shrinking back to one key does
    // not reset it, so the inline check below applies only before the first growth.
    bool grown = false;
    for (int step = 0; step < 200; ++step) {
      const std::string& k = keys[rng() % keys.size()];
      const std::string v = "v" + std::to_string(step);
      switch (rng() % 6) {
        case 0:
        case 1:
          m.insert(SharedText(k), SharedText(v));
          model[k] = v;
          break;
        case 2: EXPECT_EQ(m.remove(SharedText(k)), model.erase(k) > 0); break;
        case 3: {
          LazyMap<SharedText, SharedText> copy(m);
          m = LazyMap<SharedText, SharedText>();
          m = std::move(copy);
          break;
        }
        case 4: {
          // The copy assignment goes into a moved-from map, which must be usable again as a
          // target.
          LazyMap<SharedText, SharedText> moved(std::move(m));
          m = moved;
          break;
        }
        default:
          // Clearing is kept rare, about one step in 48, so that the map has time to grow;
          // otherwise this branch does nothing.
          if (rng() % 8 == 0) {
            m.clear();
            model.clear();
            grown = false;
          }
      }
      grown = grown || m.allocated();
      // No map until a second key, or a lone empty key, needs one.
      if (!grown && model.size() == 1 && !model.contains("")) { EXPECT_FALSE(m.allocated()); }
      ASSERT_EQ(m.size(), model.size());
      for (const std::string& key : keys) {
        const SharedText* got = m.get(SharedText(key));
        auto it = model.find(key);
        ASSERT_EQ(got != nullptr, it != model.end()) << key;
        if (got != nullptr) {
          EXPECT_EQ(got->view(), it->second);
        }
      }
      std::map<std::string, std::string> seen;
      m.for_each([&](const SharedText& key, const SharedText& value) { seen[key.str()] = value.str(); });
      EXPECT_EQ(seen, model);
    }
  }
}

TEST(SmallSet, KeepsInsertionOrderWhileSmallAndMembershipThroughout) {
  // Against a model: a vector with swap-removal while at most kInlineLimit
  // members have been held, a plain set after that. The empty text is a
  // member like any other.
  using zelkor::core::scheduler::SmallSet;
  for (unsigned seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    SmallSet s;
    std::vector<std::string> model;
    bool grown = false;
    // Six possible members make repeated inserts and successful removals frequent; forty, for one
    // seed in three, let the set grow larger.
    const int universe = seed % 3 == 0 ? 40 : 6;
    for (int step = 0; step < 400; ++step) {
      const int k = static_cast<int>(rng() % universe);
      const std::string item = k == 0 ? std::string() : "k" + std::to_string(k);
      const auto it = std::find(model.begin(), model.end(), item);
      if (rng() % 3 != 0) {
        ASSERT_EQ(s.insert(SharedText(item)), it == model.end());
        if (it == model.end()) {
          // A new member on top of kInlineLimit held ones ends the ordered phase. The flag is
          // never reset within a seed, even if removals shrink the set again.
          if (model.size() >= SmallSet::kInlineLimit) grown = true;
          model.push_back(item);
        }
      } else {
        ASSERT_EQ(s.remove(SharedText(item)), it != model.end());
        // The last member fills the gap, so removing a from [a, b, c] leaves [c, b].
        if (it != model.end()) {
          *it = model.back();
          model.pop_back();
        }
      }
      ASSERT_EQ(s.size(), model.size());
      ASSERT_EQ(s.empty(), model.empty());
      std::vector<std::string> got;
      s.for_each([&](const SharedText& x) { got.push_back(x.str()); });
      if (!grown) {
        ASSERT_EQ(got, model);
        // first() of an empty set gives the empty text, which looks the same as an empty member;
        // size() or empty() tells them apart.
        ASSERT_EQ(s.first().str(), model.empty() ? std::string() : model.front());
      } else {
        std::sort(got.begin(), got.end());
        std::vector<std::string> sorted = model;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(got, sorted);
      }
      for (int j = 0; j < universe; ++j) {
        const std::string probe = j == 0 ? std::string() : "k" + std::to_string(j);
        ASSERT_EQ(s.contains(SharedText(probe)), std::find(model.begin(), model.end(), probe) != model.end());
      }
      if (step % 97 == 0) {
        // A copy of a large set may iterate in another hash order.
        auto members = [&](const SmallSet& x) {
          auto v = x.to_vector();
          if (grown) std::sort(v.begin(), v.end());
          return v;
        };
        SmallSet copy(s);
        ASSERT_EQ(members(copy), members(s));
        SmallSet moved(std::move(copy));
        ASSERT_EQ(members(moved), members(s));
        EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from set is empty
        // Assigning into the moved-from set must make it whole again.
        copy = moved;
        ASSERT_EQ(members(copy), members(s));
      }
    }
    const auto all = s.take();
    EXPECT_EQ(all.size(), model.size());
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.to_text(), "{}");
  }
}
