// The scheduler's own containers: the key-to-record table, the record pool
// and the prefix queue, each against a plain model under random operations.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/scheduler/slot_array.hpp"
#include "core/scheduler/state.hpp"

using namespace zelkor::core;
using namespace zelkor::core::scheduler;

namespace {

struct Rec {
  TaskKey key;
  std::uint64_t generation = 0;
  int value = 0;
};

void expect_same(const KeyedRecordTable<Rec>& table, const std::map<std::string, Rec*>& model) {
  ASSERT_EQ(table.size(), model.size());
  std::set<std::string> seen;
  for (const auto& [k, r] : table) {
    EXPECT_EQ(k, r->key);
    EXPECT_TRUE(seen.insert(k.str()).second) << "listed twice: " << k.view();
  }
  EXPECT_EQ(seen.size(), model.size());
  for (const auto& [k, r] : model) EXPECT_EQ(table.get(TaskKey(k)), r) << k;
}

}  // namespace

// Few distinct keys over a table that starts small: long probe runs, runs
// that wrap around the end, and erasures in the middle of runs that must
// shift later members back.
TEST(KeyedRecordTable, MatchesAMapUnderRandomInsertsAndErasures) {
  for (unsigned seed = 1; seed <= 10; ++seed) {
    std::mt19937 rng(seed);
    KeyedRecordTable<Rec> table;
    RecordPool<Rec> pool;
    std::map<std::string, Rec*> model;
    for (int step = 0; step < 20000; ++step) {
      const std::string k = "key-" + std::to_string(rng() % 300);
      const int op = static_cast<int>(rng() % 3);
      if (op == 0 && !model.contains(k)) {
        Rec* r = pool.make();
        r->key = TaskKey(k);
        table.insert_new(r);
        model[k] = r;
      } else if (op == 1) {
        auto it = table.find(TaskKey(k));
        ASSERT_EQ(it != table.end(), model.contains(k)) << k;
        if (it != table.end()) {
          table.erase(it);
          pool.release(model[k]);
          model.erase(k);
        }
      } else {
        EXPECT_EQ(table.get(TaskKey(k)), model.contains(k) ? model[k] : nullptr) << k;
      }
      if (step % 997 == 0) expect_same(table, model);
    }
    expect_same(table, model);
  }
}

TEST(KeyedRecordTable, GrowsAndReservesWithoutLosingRecords) {
  KeyedRecordTable<Rec> table;
  RecordPool<Rec> pool;
  std::map<std::string, Rec*> model;
  table.reserve(10);
  for (int i = 0; i < 5000; ++i) {
    Rec* r = pool.make();
    r->key = TaskKey("t-" + std::to_string(i));
    table.insert_new(r);
    model[r->key.str()] = r;
    if (i == 2500) table.reserve(100000);
  }
  expect_same(table, model);
  for (int i = 0; i < 5000; i += 2) table.erase(TaskKey("t-" + std::to_string(i)));
  for (int i = 0; i < 5000; i += 2) model.erase("t-" + std::to_string(i));
  expect_same(table, model);
  EXPECT_FALSE(table.contains(TaskKey("t-0")));
  EXPECT_TRUE(table.contains(TaskKey("t-1")));
}

// The key set against std::set: inserts report whether they added, erasures
// shift runs back, iteration lists every member once, and the empty text is
// a member like any other.
TEST(KeySet, MatchesASetUnderRandomInsertsAndErasures) {
  for (unsigned seed = 1; seed <= 10; ++seed) {
    std::mt19937 rng(seed);
    KeySet set;
    std::set<std::string> model;
    for (int step = 0; step < 20000; ++step) {
      const std::uint32_t n = rng() % 300;
      const std::string k = n == 0 ? std::string() : "key-" + std::to_string(n);
      switch (rng() % 3) {
        case 0: EXPECT_EQ(set.insert(TaskKey(k)).second, model.insert(k).second) << k; break;
        case 1: EXPECT_EQ(set.erase(TaskKey(k)), model.erase(k)) << k; break;
        default: EXPECT_EQ(set.contains(TaskKey(k)), model.contains(k)) << k;
      }
      if (step % 997 == 0) {
        std::set<std::string> listed;
        for (const SharedText& x : set) EXPECT_TRUE(listed.insert(x.str()).second);
        EXPECT_EQ(listed, model);
        EXPECT_EQ(set.size(), model.size());
      }
    }
    KeySet copy = set;
    EXPECT_EQ(copy.size(), model.size());
    for (const std::string& k : model) EXPECT_TRUE(copy.contains(TaskKey(k)));
  }
}

TEST(RecordPool, ReleasedRecordsAreResetReusedAndKeepTheirMemory) {
  RecordPool<Rec> pool;
  Rec* a = pool.make();
  a->key = TaskKey("a");
  a->value = 7;
  const std::uint64_t released = pool.released();
  pool.release(a);
  EXPECT_EQ(pool.released(), released + 1);
  // Still readable: a holder of the old pointer sees a new generation.
  EXPECT_EQ(a->generation, 1u);
  EXPECT_TRUE(a->key.empty());
  EXPECT_EQ(a->value, 0);
  Rec* b = pool.make();
  EXPECT_EQ(b, a);
  EXPECT_EQ(b->generation, 1u);
  EXPECT_EQ(pool.live(), 1u);
  // Memory goes back only once nothing is in use.
  pool.shrink_if_unused();
  EXPECT_EQ(pool.live(), 1u);
  pool.release(b);
  pool.shrink_if_unused();
  EXPECT_EQ(pool.live(), 0u);
  std::vector<Rec*> many;
  for (int i = 0; i < 3000; ++i) many.push_back(pool.make());
  EXPECT_EQ(std::set<Rec*>(many.begin(), many.end()).size(), many.size());
}

// A pool emptied after every small graph keeps its first chunk: emptying and
// refilling it rebuilt a whole chunk of records per graph. References into
// the kept chunk still see that their record was released.
TEST(RecordPool, EmptiedPoolKeepsItsFirstChunkAndItsGenerations) {
  RecordPool<Rec> pool;
  std::vector<Rec*> many;
  for (int i = 0; i < 3000; ++i) many.push_back(pool.make());
  const Rec* first = many.front();
  many.front()->value = 5;
  RecordRef<Rec> stale(many.front());
  for (Rec* r : many) pool.release(r);
  pool.shrink_if_unused();
  EXPECT_EQ(pool.live(), 0u);
  EXPECT_EQ(stale.current(), nullptr);
  for (int round = 0; round < 3; ++round) {
    Rec* r = pool.make();
    EXPECT_EQ(r, first);
    EXPECT_EQ(r->value, 0);
    EXPECT_EQ(r->generation, 1u + round);
    EXPECT_EQ(stale.current(), nullptr);
    pool.release(r);
    pool.shrink_if_unused();
  }
  // Made in sequence, records of the kept chunk sit side by side again.
  Rec* a = pool.make();
  Rec* b = pool.make();
  EXPECT_EQ(b, a + 1);
}

// Liveness comes from the record's stamp: withdrawn and re-queued entries
// are skipped, the rest come out by (priority, stamp), and a queue made of
// mostly dead entries is compacted.
TEST(PrefixQueue, PopsLiveEntriesInPriorityThenStampOrder) {
  std::mt19937 rng(3);
  std::vector<TaskState> tasks(400);
  for (std::size_t i = 0; i < tasks.size(); ++i) tasks[i].key = TaskKey("q-" + std::to_string(i));
  PrefixQueue q;
  std::map<std::pair<TaskPriority, std::uint64_t>, std::size_t> model;
  std::uint64_t stamps = 0;
  auto push = [&](std::size_t i) {
    const TaskPriority p{static_cast<std::int64_t>(rng() % 20), 0};
    tasks[i].queue_stamp = ++stamps;
    q.push(&tasks[i], p, tasks[i].queue_stamp);
    model[{p, tasks[i].queue_stamp}] = i;
  };
  auto withdraw = [&](std::size_t i) {
    for (auto it = model.begin(); it != model.end(); ++it)
      if (it->second == i) {
        model.erase(it);
        break;
      }
    tasks[i].queue_stamp = 0;
    q.withdrawn();
  };
  for (std::size_t i = 0; i < tasks.size(); ++i) push(i);
  for (int round = 0; round < 2000; ++round) {
    const std::size_t i = rng() % tasks.size();
    if (tasks[i].queue_stamp != 0) {
      withdraw(i);
      if (rng() % 2 == 0) push(i);
    } else {
      push(i);
    }
  }
  ASSERT_EQ(q.size(), model.size());
  while (!model.empty()) {
    const PrefixQueue::Entry* head = q.front();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->task->key, tasks[model.begin()->second].key);
    withdraw(model.begin()->second);
  }
  EXPECT_EQ(q.front(), nullptr);
  EXPECT_TRUE(q.empty());
}

namespace {
struct Counted {
  static inline int live = 0;
  std::uint64_t value = 7;
  Counted() noexcept { ++live; }
  ~Counted() { --live; }
};
}  // namespace

// Small arrays come from the allocator; large ones get a mapping of their
// own on a large-page boundary. Either way every element is built once and
// destroyed once, and a move hands the elements over without copying.
TEST(SlotArray, BuildsAndDestroysEveryElementWhateverItsSize) {
  const std::size_t before = slot_memory::mapped_bytes();
  const std::size_t large = slot_memory::kLargeFrom / sizeof(Counted) + 3;
  for (const std::size_t n : {std::size_t{1}, std::size_t{1000}, large}) {
    {
      SlotArray<Counted> a(n);
      EXPECT_EQ(Counted::live, static_cast<int>(n));
      EXPECT_EQ(a.size(), n);
      EXPECT_EQ(a[0].value, 7u);
      EXPECT_EQ(a[n - 1].value, 7u);
      a[n - 1].value = 9;
      const bool mapped = n * sizeof(Counted) >= slot_memory::kLargeFrom;
      if (mapped) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&a[0]) % slot_memory::kLargePage, 0u);
      }
      EXPECT_EQ(slot_memory::mapped_bytes() > before, mapped);
      SlotArray<Counted> b = std::move(a);
      EXPECT_EQ(a.size(), 0u);
      EXPECT_EQ(b[n - 1].value, 9u);
      EXPECT_EQ(Counted::live, static_cast<int>(n));
    }
    EXPECT_EQ(Counted::live, 0);
    EXPECT_EQ(slot_memory::mapped_bytes(), before);
  }
}

// A large mapping given back serves the next array of its size, and that
// array's elements are built afresh rather than left as the last one wrote
// them.
TEST(SlotArray, AReusedMappingHoldsFreshlyBuiltElements) {
  const std::size_t n = slot_memory::kLargeFrom / sizeof(Counted) + 5;
  const Counted* first = nullptr;
  {
    SlotArray<Counted> a(n);
    first = &a[0];
    for (std::size_t i = 0; i < n; i += 1000) a[i].value = 9;
  }
  SlotArray<Counted> b(n);
  EXPECT_EQ(&b[0], first);
  for (std::size_t i = 0; i < n; i += 1000) ASSERT_EQ(b[i].value, 7u) << i;
  EXPECT_EQ(Counted::live, static_cast<int>(n));
}

// A key set large enough for its slots to move into a large mapping keeps
// every key across the growth, and gives the mapping back when cleared.
TEST(KeySet, KeepsEveryKeyWhenItsSlotsMoveToALargeMapping) {
  const std::size_t before = slot_memory::mapped_bytes();
  {
    KeySet set;
    const int n = 300000;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(set.insert(TaskKey("k" + std::to_string(i))).second);
    EXPECT_GT(slot_memory::mapped_bytes(), before);
    EXPECT_EQ(set.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; i += 7) EXPECT_TRUE(set.contains(TaskKey("k" + std::to_string(i)))) << i;
    for (int i = 0; i < n; i += 2) ASSERT_EQ(set.erase(TaskKey("k" + std::to_string(i))), 1u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(set.contains(TaskKey("k" + std::to_string(i))), i % 2 == 1) << i;
  }
  EXPECT_EQ(slot_memory::mapped_bytes(), before);
}
