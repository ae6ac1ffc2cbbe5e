#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/observe/tracing.hpp"
#include "core/payload/run_spec.hpp"
#include "core/payload/task_specs.hpp"

using namespace zelkor::core;
using namespace zelkor::core::payload;
using records_proto::Pending;

namespace {

// A task with a finished argument pickle; `deps` as given.
Pending task(std::string key, std::vector<std::string> deps = {}, std::string arguments = "args") {
  return Pending{Bytes(arguments.begin(), arguments.end()), std::move(key), std::move(deps),
                 SharedBytes(std::string_view("fn")), std::nullopt};
}

std::vector<TaskSpec> finalize(std::vector<Pending> tasks, std::uint64_t trace_id = 0,
                               const PhaseCallback& phase = {}) {
  auto specs = finalize_task_specs(std::move(tasks), trace_id, phase);
  EXPECT_TRUE(specs) << specs.error().message;
  return specs ? std::move(*specs) : std::vector<TaskSpec>{};
}

std::vector<std::string> deps_of(const TaskSpec& spec) { return {spec.dependencies.begin(), spec.dependencies.end()}; }

TEST(FinalizeTaskSpecs, EmptyListGivesEmptyList) {
  auto specs = finalize_task_specs({}, 0);
  ASSERT_TRUE(specs);
  EXPECT_TRUE(specs->empty());
}

TEST(FinalizeTaskSpecs, RunSpecJoinsTheFunctionAndTheArgumentPickle) {
  std::vector<Pending> tasks;
  tasks.push_back(task("finished", {}, "ARGS"));
  tasks.push_back(Pending{pickle_emit::PickleValue{pickle_emit::Tuple{{pickle_emit::PickleValue{std::int64_t{1}}}}},
                          "emitted", {}, SharedBytes(std::string_view("fn")), std::string("group")});
  auto specs = finalize(std::move(tasks));
  ASSERT_EQ(specs.size(), 2u);
  const Bytes finished{'A', 'R', 'G', 'S'};
  const Bytes emitted{0x80, 0x04, 0x4B, 0x01, 0x85, 0x2E};
  const std::vector<std::uint8_t> fn{'f', 'n'};
  EXPECT_EQ(specs[0].run_spec, *encode_run_spec(fn, finished));
  EXPECT_EQ(specs[1].run_spec, *encode_run_spec(fn, emitted));
  EXPECT_EQ(specs[1].key, TaskKey("emitted"));
  EXPECT_EQ(specs[1].priority.first, 0);
  EXPECT_FALSE(specs[1].worker_restrictions.has_value());
}

TEST(FinalizeTaskSpecs, DependenciesAreKeptAsGivenAndOrderedSensibly) {
  // c depends on b (twice), on itself and on an outside key; b on a.
  std::vector<Pending> tasks;
  tasks.push_back(task("c", {"b", "c", "outside", "b"}));
  tasks.push_back(task("b", {"a"}));
  tasks.push_back(task("a"));
  auto specs = finalize(std::move(tasks));
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(deps_of(specs[0]), (std::vector<std::string>{"b", "c", "outside", "b"}));
  // A chain runs from its root: a before b before c.
  EXPECT_LT(specs[2].priority, specs[1].priority);
  EXPECT_LT(specs[1].priority, specs[0].priority);
}

TEST(FinalizeTaskSpecs, RepeatedKeysAreOrderedAgainstTheLaterTask) {
  // The first "x" depends on "y", which depends on "x": a cycle only if
  // dependencies on "x" resolved to the first task. They resolve to the
  // later "x", which has no dependencies.
  std::vector<Pending> tasks;
  tasks.push_back(task("x", {"y"}));
  tasks.push_back(task("y", {"x"}));
  tasks.push_back(task("x"));
  auto specs = finalize(std::move(tasks));
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].key, specs[2].key);
}

TEST(FinalizeTaskSpecs, CycleFailsWithTheOrderingText) {
  std::vector<Pending> tasks;
  tasks.push_back(task("a", {"b"}));
  tasks.push_back(task("b", {"a"}));
  auto specs = finalize_task_specs(std::move(tasks), 0);
  ASSERT_FALSE(specs);
  EXPECT_EQ(specs.error().code, ErrorCode::kFailed);
  EXPECT_TRUE(specs.error().message.starts_with("Cycle detected between the following keys:"))
      << specs.error().message;
}

TEST(FinalizeTaskSpecs, TraceIdsSharedWhenGivenFreshOtherwiseSpanIdsAlwaysDistinct) {
  auto fresh = finalize({task("a"), task("b"), task("c")}, 0);
  auto given = finalize({task("a"), task("b"), task("c")}, 7);
  std::set<std::uint64_t> fresh_traces, spans;
  for (const TaskSpec& s : fresh) {
    fresh_traces.insert(s.trace_ctx.trace_id);
    spans.insert(s.trace_ctx.span_id);
  }
  for (const TaskSpec& s : given) {
    EXPECT_EQ(s.trace_ctx.trace_id, 7u);
    spans.insert(s.trace_ctx.span_id);
  }
  EXPECT_EQ(fresh_traces.size(), 3u);
  EXPECT_FALSE(fresh_traces.contains(0));
  EXPECT_EQ(spans.size(), 6u);
}

class FinalizePhases : public ::testing::Test {
 protected:
  void SetUp() override {
    enable_tracing(100);
    take_spans();
  }
  void TearDown() override {
    disable_tracing();
    take_spans();
  }
  static std::vector<std::string> span_names() {
    std::vector<std::string> names;
    for (const SpanEvent& s : take_spans()) names.emplace_back(s.name.view());
    return names;
  }
};

TEST_F(FinalizePhases, ReportedAndRecordedOnlyWithACallback) {
  finalize({task("a")}, 0);
  EXPECT_TRUE(span_names().empty());

  std::vector<std::string> phases;
  finalize({task("a"), task("b", {"a"})}, 0, [&](std::string_view p) { phases.emplace_back(p); });
  EXPECT_EQ(phases, (std::vector<std::string>{"dask_order", "build_task_specs"}));
  EXPECT_EQ(span_names(), (std::vector<std::string>{"scheduler.expand.dask_order", "scheduler.expand.build_task_specs"}));

  // A failed ordering reports its phase, records its span and goes no further.
  phases.clear();
  auto failed = finalize_task_specs({task("a", {"b"}), task("b", {"a"})}, 0,
                                    [&](std::string_view p) { phases.emplace_back(p); });
  EXPECT_FALSE(failed);
  EXPECT_EQ(phases, (std::vector<std::string>{"dask_order"}));
  EXPECT_EQ(span_names(), (std::vector<std::string>{"scheduler.expand.dask_order"}));
}

}  // namespace
