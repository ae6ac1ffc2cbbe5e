// Graph ingestion records its span and one child span per step while span
// recording is on, and nothing while it is off.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/observe/tracing.hpp"
#include "scheduler_fixture.hpp"

using namespace zelkor::core;
using namespace zelkor::core::scheduler;
using namespace zelkor::core::scheduler::testing;

namespace {

// Submits graphs with span recording on or off and examines what take_spans hands back. take_spans
// also empties the record, so the tests call it before submit to drop earlier spans. The recorder
// is not part of the fixture, so TearDown switches it off and empties it for the tests that
// follow.
class IngestSpans : public SchedulerTest {
 protected:
  void TearDown() override {
    disable_tracing();
    take_spans();
  }
};

TEST_F(IngestSpans, OneSpanPerIngestionWithItsStepsAsChildren) {
  add_worker("w1");
  enable_tracing(1000);
  take_spans();
  submit({spec("a"), spec("b", {"a"}), spec("c")}, keys({"b", "c"}));
  auto spans = take_spans();

  const SpanEvent* graph = nullptr;
  for (const auto& s : spans)
    if (s.name.view() == "scheduler.handle_update_graph") graph = &s;
  ASSERT_NE(graph, nullptr);
  // Counts the three submitted tasks, not the two keys the client wants.
  EXPECT_EQ(graph->count, std::optional<std::uint64_t>(3));
  EXPECT_EQ(graph->parent_span_id, 0u);

  std::vector<std::string> steps;
  for (const auto& s : spans) {
    if (!s.name.view().starts_with("scheduler.ingest.")) continue;
    steps.emplace_back(s.name.view());
    EXPECT_EQ(s.parent_span_id, graph->span_id) << s.name.view();
    EXPECT_GE(s.start_ns, graph->start_ns);
    EXPECT_LE(s.end_ns, graph->end_ns);
  }
  // Comparing whole vectors checks the order of the steps as well as their names.
  EXPECT_EQ(steps, (std::vector<std::string>{"scheduler.ingest.add_tasks", "scheduler.ingest.reverse_deps",
                                             "scheduler.ingest.mark_keys", "scheduler.ingest.transitions",
                                             "scheduler.ingest.release"}));
}

TEST_F(IngestSpans, NothingIsRecordedWhileRecordingIsOff) {
  add_worker("w1");
  enable_tracing(1000);
  disable_tracing();
  take_spans();
  // Ids are consecutive, so one taken before and one taken after submit show whether it used any
  // between them.
  const std::uint64_t next_span = new_span_id();
  submit({spec("a")}, keys({"a"}));
  EXPECT_TRUE(take_spans().empty());
  // No span id was taken either.
  EXPECT_EQ(new_span_id(), next_span + 1);
}

}  // namespace
