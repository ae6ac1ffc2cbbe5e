#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>

#include "core/order/csr.hpp"
#include "core/order/graph.hpp"
#include "core/order/metrics.hpp"
#include "core/order/order.hpp"
#include "core/order/set_pool.hpp"
#include "core/order/walk.hpp"
#include "order_graphs.hpp"

using namespace zelkor::core::order;
using order_graphs::IndexedGraph;

namespace {

using Priorities = std::vector<std::int64_t>;

struct Node {
  std::string key;
  std::vector<std::string> deps;
  bool task = true;
};

// A graph from named nodes; a dependency names a node or an external key.
IndexedGraph named(const std::vector<Node>& nodes, std::vector<std::string> external = {}) {
  std::map<std::string, std::uint32_t> id;
  for (std::uint32_t i = 0; i < nodes.size(); ++i) id.emplace(nodes[i].key, i);
  for (std::uint32_t j = 0; j < external.size(); ++j) {
    id.emplace(external[j], static_cast<std::uint32_t>(nodes.size() + j));
  }
  IndexedGraph g;
  g.external = std::move(external);
  for (const auto& node : nodes) {
    std::vector<std::uint32_t> deps;
    for (const auto& d : node.deps) deps.push_back(id.at(d));
    g.add(node.key, deps, node.task);
  }
  return g;
}

Priorities order_of(const IndexedGraph& g) {
  auto r = g.run();
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return r.value_or(Priorities{});
}

std::string error_of(const IndexedGraph& g) {
  auto r = g.run();
  EXPECT_FALSE(r.has_value());
  return r ? std::string("<no error>") : r.error().display();
}

// Every dependency among the tasks (ids below n) that feeds a node with the
// task flag set runs before it.
void expect_dependencies_first(const IndexedGraph& g, const Priorities& p) {
  std::uint32_t begin = 0;
  for (std::uint32_t v = 0; v < g.size(); ++v) {
    for (std::uint32_t k = begin; k < g.dep_ends[v]; ++k) {
      const std::uint32_t u = g.dep_targets[k];
      if (u < g.size() && (g.is_task[v] & 1)) {
        EXPECT_LT(p[u], p[v]) << g.keys[u] << " before " << g.keys[v];
      }
    }
    begin = g.dep_ends[v];
  }
}

// --- input validation ---------------------------------------------------------

struct InvalidCase {
  const char* name;
  std::vector<std::string> keys;
  std::vector<std::uint32_t> dep_ends;
  std::vector<std::uint32_t> dep_targets;
  std::vector<std::uint8_t> is_task;
  std::vector<std::string> external;
  std::string display;
};

TEST(OrderInput, EachFaultHasItsText) {
  const std::vector<InvalidCase> cases = {
      {"no tasks but a row end", {}, {0}, {}, {}, {}, "order(): length mismatch: 0 keys, 1 dep ends, 0 is_task flags"},
      {"flags short", {"a", "b"}, {0, 0}, {}, {1}, {}, "order(): length mismatch: 2 keys, 2 dep ends, 1 is_task flags"},
      {"ends short", {"a", "b"}, {0}, {}, {1, 1}, {}, "order(): length mismatch: 2 keys, 1 dep ends, 2 is_task flags"},
      {"ends stop early", {"a", "b"}, {0, 1}, {0, 0}, {1, 1}, {}, "order(): dep_ends end at 1 but there are 2 dep targets"},
      {"ends run past", {"a"}, {3}, {0}, {1}, {}, "order(): dep_ends end at 3 but there are 1 dep targets"},
      {"duplicate external", {"a"}, {0}, {}, {1}, {"z", "y", "z"}, "order(): duplicate external key: z"},
      // Checked before the rows: the duplicate wins over a bad id.
      {"duplicate before ids", {"a"}, {1}, {9}, {1}, {"y", "y"}, "order(): duplicate external key: y"},
      {"end above targets", {"a", "b"}, {2, 1}, {0}, {1, 1}, {}, "order(): dep_ends not monotonic at task 0"},
      {"end below previous", {"a", "b", "c"}, {2, 1, 2}, {1, 0}, {1, 1, 1}, {}, "order(): dep_ends not monotonic at task 1"},
      {"id out of range", {"a", "b", "c"}, {0, 1, 1}, {4}, {1, 1, 1}, {"e"}, "order(): dep id 4 out of range for 4 nodes"},
      // Task 1's bad end is reported before task 2's bad id is looked at.
      {"first task first", {"a", "b", "c"}, {1, 0, 2}, {0, 9}, {1, 1, 1}, {}, "order(): dep_ends not monotonic at task 1"},
      {"id before later end", {"a", "b", "c", "d"}, {0, 1, 0, 1}, {7}, {1, 1, 1, 1}, {}, "order(): dep id 7 out of range for 4 nodes"},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> k(c.keys.begin(), c.keys.end());
    std::vector<std::string_view> e(c.external.begin(), c.external.end());
    auto r = order_indexed(k, c.dep_ends, c.dep_targets, c.is_task, e);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(std::holds_alternative<OrderError::InvalidInput>(r.error().kind)) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
}

TEST(OrderInput, NoTasksLooksAtNothingElse) {
  std::vector<std::string_view> ext = {"x", "x"};
  std::vector<std::uint32_t> targets = {5, 6};
  auto r = order_indexed({}, {}, targets, {}, ext);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST(OrderInput, RepeatedDependencyCountsOnce) {
  // c lists a twice and the external e twice; both count as one dependency,
  // so c has the same metrics and place as without the repeats.
  auto once = named({{"a", {}}, {"b", {}}, {"c", {"a", "e", "b"}}}, {"e"});
  auto twice = once;
  twice.dep_targets = {0, 3, 0, 1, 3};
  twice.dep_ends = {0, 0, 5};
  EXPECT_EQ(order_of(twice), order_of(once));
  auto built = build_graph(std::vector<std::string_view>{"a", "b", "c"}, twice.dep_ends,
                           twice.dep_targets, twice.is_task, std::vector<std::string_view>{"e"});
  ASSERT_TRUE(built.has_value());
  auto row = built->deps.row(2);
  EXPECT_EQ(std::vector<NodeId>(row.begin(), row.end()), (std::vector<NodeId>{0, 1, 3}));
}

TEST(OrderInput, OnlyBitZeroOfTaskByteCounts) {
  // x with two dependencies and no dependents is an alias leaf unless it is a task.
  for (std::uint8_t flag : {0, 1, 2, 3, 0xFE, 0xFF}) {
    auto g = named({{"a", {}}, {"b", {}}, {"x", {"a", "b"}}});
    g.is_task[2] = flag;
    const bool alias = (flag & 1) == 0;
    // Either way x comes last with 2, so look at what preparation did.
    EXPECT_EQ(order_of(g), (Priorities{1, 0, 2})) << int(flag);
    auto built = build_graph(std::vector<std::string_view>{"a", "b", "x"}, g.dep_ends,
                             g.dep_targets, g.is_task, {});
    ASSERT_TRUE(built.has_value());
    prepare_graph(*built);
    EXPECT_EQ(built->has(2, flag::live), !alias) << int(flag);
  }
}

// --- cycles -------------------------------------------------------------------

TEST(OrderCycle, DisplayListsKeysOnTheCycle) {
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"self", {{"a", {"a"}}}, {"a", "a"}},
      {"pair", {{"a", {"b"}}, {"b", {"a"}}}, {"a", "b", "a"}},
      {"pair from larger id", {{"b", {"a"}}, {"a", {"b"}}}, {"b", "a", "b"}},
      {"triangle", {{"a", {"c"}}, {"b", {"a"}}, {"c", {"b"}}}, {"a", "c", "b", "a"}},
      // Starting behind the cycle: the path leads in, only the cycle is listed.
      {"behind", {{"z", {"a"}}, {"a", {"b"}}, {"b", {"a"}}}, {"a", "b", "a"}},
      // The live part is fine, the cycle sits beside it.
      {"beside", {{"r", {}}, {"s", {"r"}}, {"x", {"y", "r"}}, {"y", {"x"}}}, {"x", "y", "x"}},
  };
  for (const auto& c : cases) {
    auto r = named(c.nodes).run();
    ASSERT_FALSE(r.has_value()) << c.name;
    ASSERT_TRUE(std::holds_alternative<OrderError::Cycle>(r.error().kind)) << c.name;
    EXPECT_EQ(std::get<OrderError::Cycle>(r.error().kind).keys, c.keys) << c.name;
  }
  EXPECT_EQ(OrderError::cycle({"a", "b", "a"}).display(),
            "Cycle detected between the following keys:\n  -> a\n  -> b\n  -> a");
  EXPECT_EQ(error_of(named({{"t", {"t"}}})),
            "Cycle detected between the following keys:\n  -> t\n  -> t");
}

// A ring long enough that the ordering follows it in several pieces.
TEST(OrderCycle, LongRingIsFoundWhole) {
  IndexedGraph g;
  constexpr std::uint32_t kRing = 300;
  for (std::uint32_t i = 0; i < kRing; ++i) g.add(order_graphs::key_of(i), {(i + kRing - 1) % kRing});
  auto r = g.run();
  ASSERT_FALSE(r.has_value());
  const auto& keys = std::get<OrderError::Cycle>(r.error().kind).keys;
  ASSERT_EQ(keys.size(), kRing + 1);
  EXPECT_EQ(keys.front(), keys.back());
}

TEST(OrderCycle, FindCycleWithoutUnfinishedNodeSaysUnknown) {
  Csr deps;
  deps.ends = {0, 0};
  std::vector<std::uint8_t> flags = {flag::live};
  std::vector<std::uint64_t> totals = {1};
  KeyTexts keys;
  EXPECT_EQ(find_cycle(deps, flags, totals, keys), std::vector<std::string>{"<unknown>"});
}

TEST(OrderCsr, ReverseListsSourcesAscending) {
  Csr rows;
  rows.ends = {0, 2, 2, 4, 5};
  rows.targets = {1, 3, 0, 1, 1};
  const Csr rev = reverse_csr(rows, 4);
  EXPECT_EQ(rev.ends, (std::vector<std::uint32_t>{0, 1, 4, 4, 5}));
  EXPECT_EQ(rev.targets, (std::vector<NodeId>{2, 0, 2, 3, 0}));
}

// Rows whose targets lie near their sources and rows whose targets lie
// anywhere (the edges fetched ahead), with empty rows among them: each
// reversed row lists its sources ascending.
TEST(OrderCsr, ReverseOfScatteredRows) {
  constexpr std::uint32_t kNodes = 200'000;
  std::mt19937_64 rng(5);
  for (const std::uint32_t spread : {8u, kNodes}) {
    Csr rows;
    std::vector<std::vector<NodeId>> want(kNodes);
    for (std::uint32_t i = 0; i < kNodes; ++i) {
      for (std::uint64_t k = rng() % 3; k > 0; --k) {
        const auto j = static_cast<NodeId>((i + rng() % spread) % kNodes);
        rows.targets.push_back(j);
        want[j].push_back(i);
      }
      rows.ends.push_back(static_cast<std::uint32_t>(rows.targets.size()));
    }
    const Csr rev = reverse_csr(rows, kNodes);
    for (NodeId j = 0; j < kNodes; ++j) {
      ASSERT_EQ(std::vector<NodeId>(rev.row(j).begin(), rev.row(j).end()), want[j]) << "spread " << spread << ", row " << j;
    }
  }
}

// --- worked examples ------------------------------------------------------------

struct Example {
  const char* name;
  std::vector<Node> nodes;
  std::vector<std::string> external;
  Priorities expected;
};

TEST(OrderWalk, WorkedExamples) {
  const std::vector<Example> cases = {
      {"independent: largest key first", {{"x-1", {}}, {"x-2", {}}, {"x-3", {}}}, {}, {2, 1, 0}},
      {"chain", {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}}, {}, {0, 1, 2}},
      {"diamond through the larger key",
       {{"r", {}}, {"a", {"r"}}, {"b", {"r"}}, {"c", {"a", "b"}}}, {}, {0, 2, 1, 3}},
      {"split: runnable path a, c committed whole",
       {{"r", {}}, {"a", {"r"}}, {"b", {"r"}}, {"c", {"a"}}, {"d", {"b"}}}, {}, {0, 3, 1, 4, 2}},
      {"external key uses no number", {{"t", {"e"}}}, {"e"}, {0}},
      {"data root right before first dependent",
       {{"x", {}, false}, {"t1", {"x"}}, {"t2", {"x"}}}, {}, {0, 2, 1}},
      {"node reached twice on the critical path",
       {{"a", {}}, {"b", {"a"}}, {"c", {"a", "b"}}}, {}, {0, 1, 2}},
      {"lone alias leaf takes N-1",
       {{"a", {}}, {"b", {}}, {"g", {"a", "b"}, false}}, {}, {1, 0, 2}},
      {"second alias leaf takes N-3",
       {{"a", {}}, {"b", {}}, {"c", {}}, {"g", {"a", "b"}, false}, {"h", {"b", "c"}, false}},
       {}, {2, 1, 0, 4, 2}},
      // After a, b, d and g, leaf e has lost both roots but stays listed at
      // degree 1 beside h; being reachable it is the next target.
      {"leaf at degree zero stays a candidate",
       {{"a", {}}, {"b", {"a"}}, {"c", {"a"}}, {"d", {}}, {"e", {"c", "d"}}, {"f", {}}, {"g", {"d"}}, {"h", {"f"}}},
       {}, {0, 1, 4, 2, 5, 6, 3, 7}},
      // a reaches every leaf, so committing it only raises the degree
      // offset: degree 1 is not above it, and g at degree 2 is the target
      // before d (whose degree would otherwise have dropped to zero).
      {"root feeding every leaf defers its decrements",
       {{"a", {}}, {"b", {"a"}}, {"c", {"a"}}, {"d", {"a", "c"}}, {"e", {}}, {"f", {}}, {"g", {"c", "f"}}},
       {}, {1, 2, 3, 6, 0, 4, 5}},
      {"external data root numbered, not counted",
       {{"t1", {"e"}}, {"t2", {"e"}}}, {"e"}, {1, 0}},
      // e stays in the graph: t1 has the larger total and is the first target.
      {"external with one dependent stays a root",
       {{"t1", {"e"}}, {"t2", {}}}, {"e"}, {0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order_of(named(c.nodes, c.external)), c.expected) << c.name;
  }
}

TEST(OrderWalk, NestedSplitsJoinAtTheirReducer) {
  // r frees s0 and a long chain x; the critical path follows the chain, so
  // s0 is explored as a runnable path. It splits twice, and the four
  // single-input chains meet again in R2 through R1a and R1b.
  std::vector<Node> nodes = {{"r", {}},
                             {"s0", {"r"}},
                             {"a1", {"s0"}},
                             {"a2", {"s0"}},
                             {"b1", {"a1"}},
                             {"b2", {"a1"}},
                             {"b3", {"a2"}},
                             {"b4", {"a2"}},
                             {"R1a", {"b1", "b2"}},
                             {"R1b", {"b3", "b4"}},
                             {"R2", {"R1a", "R1b"}}};
  std::string prev = "r";
  for (int i = 0; i < 24; ++i) {
    nodes.push_back({"x" + std::to_string(i), {prev}});
    prev = nodes.back().key;
  }
  nodes.push_back({"z", {"R2", prev}});
  auto g = named(nodes);
  const Priorities p = order_of(g);
  expect_dependencies_first(g, p);
}

TEST(OrderWalk, NestedDataRootsComeBeforeWhatNeedsThem) {
  // d0 feeds the data roots d1 and d2, which feed t1 and t2; g aliases both.
  // d1 and d2 only become data roots once g is gone, so they are attached to
  // t1 and t2 with d0 attached to them in turn.
  auto g = named({{"d0", {}, false},
                  {"d1", {"d0"}, false},
                  {"d2", {"d0"}, false},
                  {"t1", {"d1", "d2"}},
                  {"t2", {"d1", "d2"}},
                  {"g", {"t1", "t2"}, false}});
  const Priorities p = order_of(g);
  EXPECT_EQ(p, (Priorities{0, 2, 1, 4, 3, 5}));
  std::uint32_t begin = 0;
  for (std::uint32_t v = 0; v < g.size(); ++v) {
    for (std::uint32_t k = begin; k < g.dep_ends[v]; ++k) EXPECT_LT(p[g.dep_targets[k]], p[v]);
    begin = g.dep_ends[v];
  }
}

TEST(OrderWalk, DataRootNeededOnlyByAliasLeavesIsNumbered) {
  // r becomes a data root of a and b, which are then removed as alias
  // leaves; r ties with the lower of them.
  auto g = named({{"t1", {}},
                  {"t2", {}},
                  {"r", {}, false},
                  {"a", {"t1", "t2", "r"}, false},
                  {"b", {"t1", "t2", "r"}, false},
                  {"g", {"a", "b"}, false}});
  EXPECT_EQ(order_of(g), (Priorities{1, 0, 0, 2, 0, 5}));
  // The same one level deeper: r0 is needed only by the orphaned r.
  auto deeper = named({{"t1", {}},
                       {"t2", {}},
                       {"r0", {}, false},
                       {"r", {"r0"}, false},
                       {"s", {"r0"}, false},
                       {"a", {"t1", "t2", "r", "s"}, false},
                       {"b", {"t1", "t2", "r", "s"}, false},
                       {"g", {"a", "b"}, false}});
  const Priorities p = order_of(deeper);
  ASSERT_EQ(p.size(), 8u);
  EXPECT_LE(p[2], std::min(p[3], p[4]));
}

// --- metrics ---------------------------------------------------------------------

struct Prepared {
  IndexedGraph source;
  std::vector<std::string_view> keys;
  std::vector<std::string_view> external;
  Graph graph;
};

std::unique_ptr<Prepared> prepare(IndexedGraph source) {
  auto p = std::make_unique<Prepared>();
  p->source = std::move(source);
  p->keys.assign(p->source.keys.begin(), p->source.keys.end());
  p->external.assign(p->source.external.begin(), p->source.external.end());
  auto built = build_graph(p->keys, p->source.dep_ends, p->source.dep_targets,
                           p->source.is_task, p->external);
  EXPECT_TRUE(built.has_value());
  p->graph = std::move(*built);
  prepare_graph(p->graph);
  EXPECT_TRUE(count_dependencies(p->graph));
  return p;
}

std::vector<NodeId> ids(std::span<const NodeId> s) { return {s.begin(), s.end()}; }

// Sets built from single members by unions, sparse and dense, stretched
// and scattered, within one bitmap block and over several, so that both
// forms and every mix of them meet: contents, sizes and containment against
// plain member lists, before and after keeping only some of them.
TEST(OrderMetrics, SetPoolAgreesWithPlainSets) {
  std::mt19937_64 rng(31);
  for (int round = 0; round < 20; ++round) {
    const bool wide = round % 2 == 1;
    const std::uint32_t members = 1 + static_cast<std::uint32_t>(rng() % (wide ? 5 * kBlockBits : 400));
    SetPool pool;
    std::vector<NodeId> ids(members);
    for (std::uint32_t r = 0; r < members; ++r) ids[r] = 3 * r + 1;  // ids are not ranks
    pool.set_members(ids);
    std::vector<std::vector<NodeId>> want{{}};  // by set id; set 0 is empty
    for (std::uint32_t i = 0; i < (wide ? 1500u : 60u); ++i) {
      const auto r = static_cast<std::uint32_t>(rng() % members);
      ASSERT_EQ(pool.add_single(r), want.size());
      want.push_back({ids[r]});
    }
    for (int i = 0; i < 300; ++i) {
      std::vector<SetId> parts(2 + rng() % 5);
      // Mostly recent sets, so that unions grow; now and then an old one.
      for (SetId& s : parts) s = static_cast<SetId>(want.size() - 1 - rng() % std::min<std::size_t>(want.size(), rng() % 4 == 0 ? want.size() : 40));
      std::vector<NodeId> all;
      for (SetId s : parts) all.insert(all.end(), want[s].begin(), want[s].end());
      std::sort(all.begin(), all.end());
      all.erase(std::unique(all.begin(), all.end()), all.end());
      ASSERT_EQ(pool.add_union(parts), want.size());
      want.push_back(std::move(all));
    }
    for (SetId s = 0; s < want.size(); ++s) {
      ASSERT_EQ(pool.ids(s), want[s]) << "round " << round << ", set " << s;
      ASSERT_EQ(pool.set_size(s), want[s].size());
    }
    for (int i = 0; i < 2000; ++i) {
      const auto a = static_cast<SetId>(rng() % want.size());
      const auto b = static_cast<SetId>(rng() % want.size());
      const bool inside = std::includes(want[a].begin(), want[a].end(), want[b].begin(), want[b].end());
      ASSERT_EQ(pool.within(a, b), inside) << "round " << round << ", sets " << a << " and " << b;
    }
    // Some sets kept, one of them twice: equal ids stay equal, contents stay.
    std::vector<SetId> kept, was;
    for (SetId s = 0; s < want.size(); ++s) {
      if (rng() % 3 == 0) kept.push_back(s);
    }
    kept.push_back(kept.empty() ? kEmptySet : kept.front());
    was = kept;
    pool.keep_only(kept);
    ASSERT_EQ(kept.front(), kept.back());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      ASSERT_EQ(pool.ids(kept[i]), want[was[i]]) << "round " << round << ", set " << was[i];
      ASSERT_EQ(pool.set_size(kept[i]), want[was[i]].size());
    }
  }
}

// Sets spanning many blocks, so that their trees are several levels tall:
// bitmaps made from long stretches of scattered singles, unions of those
// (which share most of their trees), runs covering whole subtrees, and the
// mixes of both forms, against plain member lists.
TEST(OrderMetrics, SetPoolTallTreesAgreeWithPlainSets) {
  std::mt19937_64 rng(47);
  for (int round = 0; round < 3; ++round) {
    const std::uint32_t members = (17 + static_cast<std::uint32_t>(rng() % 40)) * kBlockBits + static_cast<std::uint32_t>(rng() % kBlockBits);
    SetPool pool;
    std::vector<NodeId> ids(members);
    for (std::uint32_t r = 0; r < members; ++r) ids[r] = 2 * r + 5;
    pool.set_members(ids);
    std::vector<std::vector<NodeId>> want{{}};
    // Singles of about every other rank, and of every rank in a few long
    // stretches, which unions turn into runs.
    std::vector<std::uint32_t> single_ranks;
    for (std::uint32_t r = 0; r < members; ++r) {
      if (rng() % 2 == 0 || (r / (7 * kBlockBits)) % 3 == 1) single_ranks.push_back(r);
    }
    for (std::uint32_t r : single_ranks) {
      ASSERT_EQ(pool.add_single(r), want.size());
      want.push_back({ids[r]});
    }
    auto add = [&](std::vector<SetId> parts) {
      std::vector<NodeId> all;
      for (SetId s : parts) all.insert(all.end(), want[s].begin(), want[s].end());
      std::sort(all.begin(), all.end());
      all.erase(std::unique(all.begin(), all.end()), all.end());
      const SetId s = pool.add_union(parts);
      EXPECT_EQ(s, want.size());
      want.push_back(std::move(all));
      return s;
    };
    // Stretches of consecutive singles, long and short.
    std::vector<SetId> stretches;
    for (int i = 0; i < 40; ++i) {
      const std::size_t len = 2 + rng() % (i % 2 == 0 ? 12'000 : 300);
      const std::size_t at = rng() % single_ranks.size();
      std::vector<SetId> parts;
      for (std::size_t k = at; k < std::min(single_ranks.size(), at + len); ++k) parts.push_back(static_cast<SetId>(k + 1));
      if (parts.size() < 2) parts.push_back(1);
      stretches.push_back(add(parts));
    }
    // Unions of stretches, of earlier unions and of singles, growing.
    for (int i = 0; i < 200; ++i) {
      std::vector<SetId> parts(2 + rng() % 3);
      for (SetId& s : parts) {
        const auto pick = rng() % 3;
        s = pick == 0 ? stretches[rng() % stretches.size()]
                      : pick == 1 ? static_cast<SetId>(want.size() - 1 - rng() % std::min<std::size_t>(30, want.size() - 1))
                                  : static_cast<SetId>(1 + rng() % single_ranks.size());
      }
      add(parts);
    }
    const SetId first_union = static_cast<SetId>(single_ranks.size() + 1);
    for (SetId s = first_union; s < want.size(); ++s) {
      ASSERT_EQ(pool.ids(s), want[s]) << "round " << round << ", set " << s;
      ASSERT_EQ(pool.set_size(s), want[s].size());
    }
    for (int i = 0; i < 800; ++i) {
      // Mostly sets close in time, which overlap the most.
      const auto a = static_cast<SetId>(first_union + rng() % (want.size() - first_union));
      const auto b = rng() % 4 == 0 ? static_cast<SetId>(1 + rng() % (want.size() - 1))
                                    : static_cast<SetId>(std::max<std::size_t>(first_union, a - rng() % 10));
      const bool inside = std::includes(want[a].begin(), want[a].end(), want[b].begin(), want[b].end());
      ASSERT_EQ(pool.within(a, b), inside) << "round " << round << ", sets " << a << " and " << b;
    }
    std::vector<SetId> kept, was;
    for (SetId s = first_union; s < want.size(); ++s) {
      if (rng() % 4 == 0) kept.push_back(s);
    }
    was = kept;
    pool.keep_only(kept);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      ASSERT_EQ(pool.ids(kept[i]), want[was[i]]) << "round " << round << ", set " << was[i];
    }
    // Unions go on over what was kept.
    if (kept.size() >= 2) {
      std::vector<NodeId> all = want[was[0]];
      all.insert(all.end(), want[was[1]].begin(), want[was[1]].end());
      std::sort(all.begin(), all.end());
      all.erase(std::unique(all.begin(), all.end()), all.end());
      const std::vector<SetId> parts{kept[0], kept[1]};
      ASSERT_EQ(pool.ids(pool.add_union(parts)), all) << "round " << round;
    }
  }
}

TEST(OrderMetrics, SetsWeightsAndTotals) {
  // r3 feeds three nodes, r1 one; x depends on both roots.
  auto p = prepare(named({{"r3", {}},
                          {"r1", {}},
                          {"a", {"r3"}},
                          {"b", {"r3"}},
                          {"c", {}},
                          {"x", {"r3", "r1"}},
                          {"y", {"a", "b"}}}));
  const Graph& g = p->graph;
  const NodeSets roots = root_sets(g);
  EXPECT_EQ(roots.weight[0], 3u);
  EXPECT_EQ(roots.weight[1], 1u);
  EXPECT_EQ(roots.weight[5], 3u);
  EXPECT_EQ(roots.ids(0), std::vector<NodeId>{});  // a root's own set is empty
  EXPECT_EQ(roots.ids(5), (std::vector<NodeId>{0, 1}));
  EXPECT_EQ(roots.ids(6), (std::vector<NodeId>{0}));
  Metrics m(g);
  EXPECT_EQ(m.key.root_count(5), 2u);
  EXPECT_EQ(m.key.weight(5), 3u);
  EXPECT_EQ(m.leaves.ids(0), (std::vector<NodeId>{5, 6}));
  EXPECT_EQ(m.leaves.ids(1), (std::vector<NodeId>{5}));
  EXPECT_EQ(m.leaves.of[2], m.leaves.of[3]);  // one shared value
  EXPECT_EQ(p->graph.total[6], 1u + 2 + 2);

  // Chain r, a, b: b reaches r, dependency total 3.
  auto chain = prepare(named({{"r", {}}, {"a", {"r"}}, {"b", {"a"}}}));
  const Graph& cg = chain->graph;
  EXPECT_EQ(root_sets(cg).ids(2), std::vector<NodeId>{0});
  EXPECT_EQ(chain->graph.total[2], 3u);
  // Diamond: paths are counted, not distinct ancestors.
  auto diamond = prepare(named({{"r", {}}, {"a", {"r"}}, {"b", {"r"}}, {"c", {"a", "b"}}}));
  EXPECT_EQ(diamond->graph.total[3], 5u);
}

TEST(OrderMetrics, NodeWithManyChildrenSeesEachSetOnce) {
  // Twenty middles over five roots, four on each; x joins all of them, the
  // chain c2 -> c -> r1 and r0 itself, so most of its 22 children repeat a
  // set. Its roots are r0..r4 and its weight the largest dependent count
  // among them: five, for r0 (four middles and x) and r1 (four and c).
  IndexedGraph g;
  for (std::uint32_t r = 0; r < 5; ++r) g.add("r" + std::to_string(r), {});
  for (std::uint32_t i = 0; i < 20; ++i) g.add("m" + std::to_string(i), {i % 5});
  g.add("c", {1});
  g.add("c2", {25});
  std::vector<std::uint32_t> all(20);
  std::iota(all.begin(), all.end(), 5);
  all.push_back(26);
  all.push_back(0);
  g.add("x", all);
  auto p = prepare(g);
  const NodeSets roots = root_sets(p->graph);
  EXPECT_EQ(roots.ids(27), (std::vector<NodeId>{0, 1, 2, 3, 4}));
  EXPECT_EQ(roots.weight[0], 5u);  // four middles and x
  EXPECT_EQ(roots.weight[1], 5u);  // four middles and c
  EXPECT_EQ(roots.weight[27], 5u);
  EXPECT_EQ(roots.ids(26), std::vector<NodeId>{1});
}

TEST(OrderMetrics, IsolatedTasksCompareByKey) {
  auto p = prepare(named({{"b", {}}, {"c", {}}, {"a", {}}}));
  Metrics m(p->graph);
  for (NodeId v = 0; v < 3; ++v) {
    EXPECT_EQ(m.key.root_count(v), 0u);
    EXPECT_TRUE(m.leaves.ids(v).empty());
    EXPECT_EQ(m.key.weight(v), 0u);
    EXPECT_EQ(p->graph.total[v], 1u);
  }
  EXPECT_TRUE(m.longest_path);
  EXPECT_EQ(m.targets, (std::vector<NodeId>{2, 0, 1}));  // last one is the first target
}

IndexedGraph roots_to_leaves(std::uint32_t nroots, const std::vector<std::vector<std::uint32_t>>& leaf_deps) {
  IndexedGraph g;
  for (std::uint32_t r = 0; r < nroots; ++r) g.add("r" + std::to_string(r), {});
  for (std::size_t l = 0; l < leaf_deps.size(); ++l) g.add("l" + std::to_string(l), leaf_deps[l]);
  return g;
}

TEST(OrderMetrics, StrategyFromRootAndLeafCounts) {
  struct Case {
    const char* name;
    IndexedGraph graph;
    bool longest_path;
  };
  std::vector<std::uint32_t> all10(10);
  std::iota(all10.begin(), all10.end(), 0);
  const std::vector<Case> cases = {
      {"10 roots, 1 leaf", roots_to_leaves(10, {all10}), true},
      {"4 and 4, every root reaching 2", roots_to_leaves(4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}), true},
      {"4 and 4, one root reaching 3", roots_to_leaves(4, {{0, 1}, {0, 2}, {0, 3}, {1, 2}}), false},
  };
  for (const auto& c : cases) {
    auto p = prepare(c.graph);
    Metrics m(p->graph);
    EXPECT_EQ(m.longest_path, c.longest_path) << c.name;
  }
  // With the strategy off the smallest leaf is the first target.
  auto off = prepare(roots_to_leaves(4, {{0, 1}, {0, 2}, {0, 3}, {1, 2}}));
  Metrics m(off->graph);
  EXPECT_EQ(m.targets.back(), 4u);
}

TEST(OrderMetrics, FullLeafSetAndDegrees) {
  // s reaches both leaves; r1 reaches only l1.
  auto p = prepare(named({{"r0", {}},
                          {"r1", {}},
                          {"s", {"r0"}},
                          {"l1", {"s", "r1"}},
                          {"l2", {"s"}}}));
  Metrics m(p->graph);
  EXPECT_TRUE(m.full_leaf_set(m.leaves.of[0]));
  EXPECT_FALSE(m.full_leaf_set(m.leaves.of[1]));
  EXPECT_EQ(m.non_root_leaves, (std::vector<NodeId>{3, 4}));
  EXPECT_EQ(m.degree[3], 2u);
  EXPECT_EQ(m.degree[4], 1u);
  EXPECT_EQ(m.min_degree, 1u);
  EXPECT_EQ(m.max_degree, 5u);  // the live count
  // No node reaches both leaves: no full set.
  auto apart = prepare(named({{"r0", {}}, {"r1", {}}, {"l0", {"r0"}}, {"l1", {"r1"}}}));
  Metrics ma(apart->graph);
  for (NodeId v = 0; v < 4; ++v) EXPECT_FALSE(ma.full_leaf_set(ma.leaves.of[v])) << v;
}

TEST(OrderMetrics, RowsSortedByKeyKeepIdOrderOnTies) {
  auto p = prepare(named({{"b", {}}, {"a", {}}, {"c", {}}, {"x", {"c", "b", "a"}}}));
  Metrics m(p->graph);
  EXPECT_EQ(ids(m.sorted_deps.row(3)), (std::vector<NodeId>{1, 0, 2}));
}

// --- properties on random graphs -----------------------------------------------

// Small graphs of every shape: node i depends on up to four earlier nodes
// and on external keys; some nodes are not tasks.
IndexedGraph random_graph(std::mt19937_64& rng, std::uint32_t n, std::uint32_t m, bool all_tasks) {
  IndexedGraph g;
  for (std::uint32_t j = 0; j < m; ++j) g.external.push_back("e-" + std::to_string(rng() % 1000) + "-" + std::to_string(j));
  const std::uint32_t fan = 1 + static_cast<std::uint32_t>(rng() % 4);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::vector<std::uint32_t> deps;
    const auto k = i == 0 ? 0 : rng() % (fan + 1);
    for (std::uint64_t t = 0; t < k; ++t) {
      if (m > 0 && rng() % 6 == 0) {
        deps.push_back(n + static_cast<std::uint32_t>(rng() % m));
      } else {
        const std::uint32_t span = std::min<std::uint32_t>(i, 1 + static_cast<std::uint32_t>(rng() % 12));
        deps.push_back(i - 1 - static_cast<std::uint32_t>(rng() % span));
      }
    }
    // Keys repeat now and then: only tie-breaking sees them.
    const std::string key = "k-" + std::to_string(rng() % (n + 3));
    g.add(key, deps, all_tasks || rng() % 4 != 0);
  }
  return g;
}

TEST(OrderProperties, TasksGetDistinctNumbersAfterTheirDependencies) {
  std::mt19937_64 rng(20240601);
  for (int round = 0; round < 400; ++round) {
    const auto n = 1 + static_cast<std::uint32_t>(rng() % 80);
    const auto m = static_cast<std::uint32_t>(rng() % 4);
    auto g = random_graph(rng, n, m, true);
    SCOPED_TRACE(round);
    const Priorities p = order_of(g);
    ASSERT_EQ(p.size(), n);
    Priorities sorted = p;
    std::sort(sorted.begin(), sorted.end());
    Priorities expected(n);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(sorted, expected);
    expect_dependencies_first(g, p);
  }
}

TEST(OrderProperties, NonTasksNeverBreakTheWalk) {
  std::mt19937_64 rng(77);
  for (int round = 0; round < 400; ++round) {
    const auto n = 1 + static_cast<std::uint32_t>(rng() % 80);
    const auto m = static_cast<std::uint32_t>(rng() % 4);
    auto g = random_graph(rng, n, m, false);
    SCOPED_TRACE(round);
    const Priorities p = order_of(g);
    ASSERT_EQ(p.size(), n);
    for (auto v : p) {
      EXPECT_GE(v, 0);
      EXPECT_LT(v, static_cast<std::int64_t>(n + m));
    }
    expect_dependencies_first(g, p);
  }
}

TEST(OrderProperties, ExternalKeyOrderDoesNotMatter) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 200; ++round) {
    const auto n = 1 + static_cast<std::uint32_t>(rng() % 60);
    const auto m = 1 + static_cast<std::uint32_t>(rng() % 6);
    auto g = random_graph(rng, n, m, rng() % 2 == 0);
    std::vector<std::uint32_t> perm(m);  // new position of external j
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    auto shuffled = g;
    for (std::uint32_t j = 0; j < m; ++j) shuffled.external[perm[j]] = g.external[j];
    for (auto& t : shuffled.dep_targets) {
      if (t >= n) t = n + perm[t - n];
    }
    SCOPED_TRACE(round);
    EXPECT_EQ(order_of(shuffled), order_of(g));
  }
}

// Orders the ordering gave before the sets took their present form, as
// digests: a change of representation must leave every order as it was.
std::uint64_t digest(std::uint64_t h, const Priorities& p) {
  for (auto v : p) {
    h ^= static_cast<std::uint64_t>(v);
    h *= 1099511628211ull;
  }
  return h;
}
constexpr std::uint64_t kDigestStart = 1469598103934665603ull;

// The graph with its keys taken from `distinct` texts in turn, so that ties
// reach the last tie-break.
IndexedGraph with_repeated_keys(IndexedGraph g, std::size_t distinct) {
  for (std::size_t i = 0; i < g.keys.size(); ++i) g.keys[i] = "k-" + std::to_string(i % distinct);
  return g;
}

// Chains that now and then start afresh, fork or join an earlier node:
// mostly nodes joined one to one, with every other shape among them.
IndexedGraph braided_chains(std::size_t n, std::uint64_t seed) {
  return order_graphs::grown_graph(n, seed, [](std::uint32_t i, std::mt19937_64& rng, std::vector<std::uint32_t>& deps) {
    if (i == 0) return;
    const auto draw = rng() % 100;
    if (draw < 4) return;  // a new chain
    if (draw < 8) {        // a fork: a node further back gets a second dependent
      deps.push_back(static_cast<std::uint32_t>(rng() % i));
      return;
    }
    deps.push_back(i - 1);
    if (draw < 12 && i > 1) deps.push_back(static_cast<std::uint32_t>(rng() % (i - 1)));  // a join
  });
}

TEST(OrderProperties, OrdersKeepTheirPinnedDigests) {
  using namespace order_graphs;
  struct Case {
    const char* name;
    IndexedGraph graph;
    std::uint64_t digest;
  };
  const std::vector<Case> cases = {
      {"reach 200, one root", random_reach(3000, 1), 0x911cb32661b77b89ull},
      {"reach 30, fan 2", random_reach(3000, 2, 30, 2), 0xba33a506f9b248fdull},
      {"reach 200, scattered roots", random_reach(3000, 3, 200, 3, 0), 0x274779afc569d75full},
      {"shuffled chain", shuffled_chain(3000, 4), 0xa41c49be685c5b9full},
      {"random DAG", random_dag(3000, 5), 0x97cc215b366ea261ull},
      {"tree reduction", tree_reduction(3000, 3), 0x30a0a7608c61f528ull},
      {"stencil", stencil(3000, 30), 0xb4e73ab4c7705cafull},
      {"root pairs", root_pairs(3000, 6), 0xae8942c1cf520575ull},
      {"shuffled chain, 10^5", shuffled_chain(100'000, 8), 0x9ab5e2ee3be9da0bull},
      {"random DAG, shuffled", shuffled_ids(random_dag(3000, 9), 10), 0xa0b5fe8556305473ull},
      {"tree reduction, shuffled", shuffled_ids(tree_reduction(3000, 2), 11), 0x46f991b5a2ee3216ull},
      {"stencil, shuffled", shuffled_ids(stencil(3000, 30), 12), 0xe7b2314dffa79923ull},
      {"scattered roots, shuffled", shuffled_ids(random_reach(3000, 13, 200, 3, 0), 14), 0x5555fc88bde3e5e9ull},
      {"root pairs, shuffled", shuffled_ids(root_pairs(3000, 15), 16), 0x7613effb6912f291ull},
      {"tree reduction 2x10^4, shuffled", shuffled_ids(tree_reduction(20'000, 2), 19), 0x95f275b9cbd9e24bull},
      {"random tree, shuffled, keys repeating", with_repeated_keys(shuffled_ids(random_reach(20'000, 17, 200, 1, 1), 18), 50), 0x19322fb2cde95f7bull},
      {"random DAG, shuffled, keys repeating", with_repeated_keys(shuffled_ids(random_reach(20'000, 20, 200, 2, 1), 21), 50), 0xee40d21b475dc0b5ull},
      {"braided chains", braided_chains(5000, 25), 0xcb88db232a1a5bdbull},
      {"braided chains, shuffled, keys repeating", with_repeated_keys(shuffled_ids(braided_chains(5000, 26), 27), 40), 0x242980abc9f39927ull},
      {"scattered roots, keys repeating", with_repeated_keys(random_reach(6000, 22, 200, 3, 0), 40), 0x2f8303bcf4029d21ull},
      {"scattered roots, shuffled, keys repeating", with_repeated_keys(shuffled_ids(random_reach(6000, 23, 200, 3, 0), 24), 40), 0x7c348515e5a66ff3ull},
  };
  for (const auto& c : cases) EXPECT_EQ(digest(kDigestStart, order_of(c.graph)), c.digest) << c.name;
  // Small graphs of every shape, with external keys and non-tasks.
  std::mt19937_64 rng(11);
  std::uint64_t h = kDigestStart;
  for (int round = 0; round < 300; ++round) {
    const auto n = 1 + static_cast<std::uint32_t>(rng() % 80);
    const auto m = static_cast<std::uint32_t>(rng() % 4);
    h = digest(h, order_of(random_graph(rng, n, m, round % 2 == 0)));
  }
  EXPECT_EQ(h, 0x825ed17ce59bcfb0ull);
  // Larger ones under shuffled ids, where ties among repeated keys fall to the ids.
  h = kDigestStart;
  for (int round = 0; round < 6; ++round) {
    const auto n = 2000 + static_cast<std::uint32_t>(rng() % 3000);
    h = digest(h, order_of(order_graphs::shuffled_ids(random_graph(rng, n, 0, true), rng())));
  }
  EXPECT_EQ(h, 0xd216b560f9d5c99bull);
}

// Leaves far above the lowest degree sleep and owe their moves; however
// near the lowest they are let to sleep, the order is the one a walk that
// moves every leaf gives. With a margin of 2 they sleep, wake and are
// numbered asleep all the time; a graph with one root feeding every leaf
// wakes them all. The last two have leaf sets of more than 16 blocks, whose
// trees have a level between the root and the blocks, where moves are owed
// by part.
// Two ladders over roots of their own, A and B: rung j of each depends on
// rung j - 1 and on root j, and `leaves` leaves hang off every rung. Leaves
// at the same height tie on every key but their ids, and the walk numbers
// the roots of the two sides at different times, so which of two tied
// leaves arrived first at a degree decides between them.
IndexedGraph twin_ladders(std::uint32_t height, std::uint32_t leaves) {
  IndexedGraph g;
  for (std::uint32_t j = 0; j < 2 * height; ++j) g.add("root-" + std::to_string(j), {});
  std::uint32_t next = 2 * height;
  std::uint32_t rung[2] = {0, 0};
  for (std::uint32_t j = 0; j < height; ++j) {
    for (std::uint32_t side = 0; side < 2; ++side) {
      std::vector<std::uint32_t> deps{side * height + j};
      if (j > 0) deps.push_back(rung[side]);
      rung[side] = next++;
      g.add("rung-" + std::to_string(side) + "-" + std::to_string(j), deps);
      for (std::uint32_t l = 0; l < leaves; ++l, ++next) g.add("leaf", {rung[side]});
    }
  }
  return g;
}

// The walk over a prepared graph with leaves let to sleep from `margin` above
// the lowest degree.
Priorities walk_with(const IndexedGraph& source, std::uint64_t margin) {
  auto p = prepare(source);
  Graph& g = p->graph;
  {
    Metrics m(g);
    run_walk(g, m, margin);
  }
  return Priorities(g.priority.begin(), g.priority.begin() + g.n);
}
constexpr std::uint64_t kNeverAsleep = std::uint64_t{1} << 40;

TEST(OrderWalk, SleepingLeavesLeaveTheOrderAsItIs) {
  using namespace order_graphs;
  const std::vector<IndexedGraph> graphs = {
      twin_ladders(300, 2),
      random_reach(3000, 3, 200, 3, 0),
      with_repeated_keys(random_reach(4000, 22, 200, 3, 0), 40),
      with_repeated_keys(shuffled_ids(random_reach(4000, 23, 200, 3, 0), 24), 40),
      random_reach(2000, 1),
      root_pairs(3000, 6),
      twin_ladders(600, 15),
      random_reach(90'000, 4, 200, 3, 0),
  };
  for (std::size_t i = 0; i < graphs.size(); ++i) {
    const Priorities want = walk_with(graphs[i], kNeverAsleep);
    EXPECT_EQ(want, order_of(graphs[i])) << "graph " << i;
    for (std::uint64_t margin : {2u, 5u, 40u}) {
      EXPECT_EQ(walk_with(graphs[i], margin), want) << "graph " << i << ", margin " << margin;
    }
  }
}

// Two groups of leaves, A and B, far above the lowest degree and tied on
// every key, are moved by four targets in turn: the roots of the first and
// last feed A, those of the two between feed B. Both groups reach degree
// `far` at once, B's last move the earlier, so B comes first although A's
// ids are lower and A's first move was the earlier. A third group, C, waits
// one degree higher, behind A and B only once they have taken every move
// they owe. The groups interleave by id, so that their sets are bitmaps,
// over more than 256 leaf blocks: the sets' trees have three levels above
// the blocks, and the targets, last by id, leave the first 256 blocks
// without a leaf awake. The moves are owed there, at the level below the
// top, and must come down two levels with when they last came.
IndexedGraph far_tied_groups(std::uint32_t per_group, std::uint32_t roots_per_target, std::uint32_t far) {
  IndexedGraph g;
  auto add_roots = [&](const std::string& name, std::uint32_t count, std::vector<std::uint32_t>& to) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < count; ++i) {
      ids.push_back(static_cast<std::uint32_t>(g.size()));
      to.push_back(ids.back());
      g.add(name + "-" + std::to_string(i), {});
    }
    return ids;
  };
  std::vector<std::uint32_t> group[3];
  std::vector<std::uint32_t> target_roots[4];
  for (std::uint32_t t = 0; t < 4; ++t) {
    target_roots[t] = add_roots("root-" + std::to_string(t), roots_per_target, group[t == 1 || t == 2 ? 1 : 0]);
  }
  for (std::uint32_t i = 0; i < 3; ++i) add_roots("far-" + std::to_string(i), far + (i == 2 ? 1 : 0), group[i]);
  const auto hub = static_cast<std::uint32_t>(g.size());
  for (std::uint32_t i = 0; i < 3; ++i) g.add("hub-" + std::to_string(i), group[i]);
  for (std::uint32_t i = 0; i < 3 * per_group; ++i) g.add("leaf", {hub + i % 3});
  // The walk starts at the target with the most behind it: the first, at
  // the end of a path longer than any group's. Key text orders the rest.
  for (std::uint32_t t = 0; t < 4; ++t) {
    g.add("path-" + std::to_string(t), target_roots[t]);
    for (std::uint32_t i = 0; t == 0 && i < 2 * far; ++i) g.add("step", {static_cast<std::uint32_t>(g.size() - 1)});
    g.add("target-" + std::to_string(t), {static_cast<std::uint32_t>(g.size() - 1)});
  }
  return g;
}

// Moves owed above a block come down with their count and the number of the
// root that last brought them, through every level of a tall tree.
TEST(OrderWalk, SleepingLeavesOwedHighUpWakeAsIfMoved) {
  const IndexedGraph graph = far_tied_groups(88'000, 3, 50);
  const Priorities want = walk_with(graph, kNeverAsleep);
  for (std::uint64_t margin : {2u, 40u}) EXPECT_EQ(walk_with(graph, margin), want) << "margin " << margin;
}

// Each node's root and leaf sets are what plain reachability over the
// prepared graph gives.
void expect_sets_by_reachability(const Graph& g) {
  const std::uint32_t N = g.size;
  auto live = [&](NodeId v) { return g.has(v, flag::live); };
  // reach[v]: the nodes v reaches along `rows`, v itself excluded.
  auto closure = [&](const Csr& rows, bool from_back) {
    std::vector<std::vector<bool>> reach(N, std::vector<bool>(N, false));
    auto visit = [&](NodeId v) {
      for (NodeId u : rows.row(v)) {
        reach[v][u] = true;
        for (NodeId w = 0; w < N; ++w) {
          if (reach[u][w]) reach[v][w] = true;
        }
      }
    };
    if (from_back) {
      for (auto it = g.order.rbegin(); it != g.order.rend(); ++it) visit(*it);
    } else {
      for (NodeId v : g.order) visit(v);
    }
    return reach;
  };
  const auto ancestors = closure(g.deps, false);
  const auto descendants = closure(g.dependents, true);
  const NodeSets roots = root_sets(g);
  const NodeSets leaves = leaf_sets(g);
  for (NodeId v = 0; v < N; ++v) {
    std::vector<NodeId> want_roots, want_leaves;
    for (NodeId u = 0; u < N; ++u) {
      if (!live(u)) continue;
      if (ancestors[v][u] && g.deps.row_size(u) == 0) want_roots.push_back(u);
      if (descendants[v][u] && g.dependents.row_size(u) == 0) want_leaves.push_back(u);
    }
    EXPECT_EQ(roots.ids(v), want_roots) << "roots of " << v;
    EXPECT_EQ(leaves.ids(v), want_leaves) << "leaves of " << v;
  }
}

// Passes that let go of sets as they go (here after every node) keep what
// the walk reads: each node's root count, and each root's leaf set.
TEST(OrderMetrics, PassesThatLetGoKeepWhatTheWalkReads) {
  using namespace order_graphs;
  for (const IndexedGraph& ig : {random_reach(600, 4, 40, 3, 0), random_reach(600, 5, 200, 2, 1), tree_reduction(300, 3)}) {
    auto p = prepare(ig);
    const Graph& g = p->graph;
    const NodeSets all_roots = root_sets(g);
    const NodeSets all_leaves = leaf_sets(g);
    std::vector<std::uint32_t> counts;
    root_sets(g, KeepSets::none, &counts, 0);
    const NodeSets kept = leaf_sets(g, KeepSets::ends, 0);
    for (NodeId v = 0; v < g.size; ++v) {
      EXPECT_EQ(counts[v], all_roots.pool.set_size(all_roots.of[v])) << v;
      if (g.deps.row_size(v) == 0) {
        EXPECT_EQ(kept.ids(v), all_leaves.ids(v)) << v;
      }
    }
  }
}

TEST(OrderMetrics, SetsAreThoseOfReachability) {
  using namespace order_graphs;
  expect_sets_by_reachability(prepare(random_reach(400, 1, 40))->graph);
  expect_sets_by_reachability(prepare(random_reach(400, 2, 40, 3, 0))->graph);
  expect_sets_by_reachability(prepare(shuffled_chain(200, 3))->graph);
  std::mt19937_64 rng(12);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const auto n = 1 + static_cast<std::uint32_t>(rng() % 80);
    const auto m = static_cast<std::uint32_t>(rng() % 4);
    expect_sets_by_reachability(prepare(random_graph(rng, n, m, round % 2 == 0))->graph);
  }
}

// --- large graphs ------------------------------------------------------------------

// Deep and wide graphs must not recurse; the sanitizer build runs them
// smaller to stay quick.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kBig = 100'000;
#else
constexpr std::size_t kBig = 1'000'000;
#endif

void expect_valid_order(const IndexedGraph& g) {
  const Priorities p = order_of(g);
  ASSERT_EQ(p.size(), g.size());
  std::vector<std::uint8_t> seen(g.size(), 0);
  for (auto v : p) {
    ASSERT_GE(v, 0);
    ASSERT_LT(v, static_cast<std::int64_t>(g.size()));
    ASSERT_FALSE(seen[v]);
    seen[v] = 1;
  }
  std::uint32_t begin = 0;
  for (std::uint32_t v = 0; v < g.size(); ++v) {
    for (std::uint32_t k = begin; k < g.dep_ends[v]; ++k) ASSERT_LT(p[g.dep_targets[k]], p[v]);
    begin = g.dep_ends[v];
  }
}

TEST(OrderLarge, LongChain) {
  auto g = order_graphs::chain(kBig);
  const Priorities p = order_of(g);
  ASSERT_EQ(p.size(), kBig);
  for (std::size_t i = 0; i < kBig; ++i) ASSERT_EQ(p[i], static_cast<std::int64_t>(i));
}

// Stored anew in walking order, every pass running through memory front
// to back; each node still comes right after its dependency.
TEST(OrderLarge, ShuffledChain) {
  auto g = order_graphs::shuffled_chain(kBig, 7);
  const Priorities p = order_of(g);
  ASSERT_EQ(p.size(), kBig);
  for (std::uint32_t v = 0; v < kBig; ++v) {
    const std::int64_t want = g.dep_ends[v] == (v == 0 ? 0 : g.dep_ends[v - 1]) ? 0 : p[g.dep_targets[g.dep_ends[v] - 1]] + 1;
    ASSERT_EQ(p[v], want) << v;
  }
}

TEST(OrderLarge, WideTreeReduction) { expect_valid_order(order_graphs::tree_reduction(kBig, 2)); }

TEST(OrderLarge, RandomDag) { expect_valid_order(order_graphs::random_dag(kBig, 99)); }

TEST(OrderLarge, Stencil) { expect_valid_order(order_graphs::stencil(kBig, 100)); }

}  // namespace
