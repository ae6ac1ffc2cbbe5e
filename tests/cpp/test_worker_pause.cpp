// Pausing and resuming a worker on its memory fraction.

#include "worker_fixture.hpp"

using namespace zelkor::core;
using namespace zelkor::core::worker;
using namespace zelkor::core::worker::test_support;

namespace {

// A memory reading; true when it paused or resumed the worker.
bool sample(WorkerStateData& w, std::uint64_t process, std::uint64_t now) {
  // Read before the sample is fed, so the result reports a change and not the current state: a
  // paused worker that stays paused gives false.
  const bool was = w.view().paused();
  feed(w, inputs::MemorySample{.process_memory_bytes = process}, now);
  return w.view().paused() != was;
}

class WorkerPause : public WorkerTest {
 protected:
  // Overwrites the managed figure instead of adding to it, so what hold() stored earlier no longer
  // counts. The sample that follows makes the worker weigh the new figures.
  bool set(std::uint64_t managed, std::uint64_t process) {
    tables_for_setup(s).managed_bytes = managed;
    return sample(s, process, now);
  }
};

// Pausing and resuming have different thresholds, so between them the outcome depends on the state
// before: 780 of 1000 keeps a paused worker paused but would not pause a running one. The steps
// share one worker and rely on their order.
TEST_F(WorkerPause, PausesAboveEightyAndResumesBelowSeventyEight) {
  tables_for_setup(s).memory_limit = 1000;
  // The larger of the two figures counts, not their sum: 100 managed with 779 process resumes at
  // 0.779, although together they make 0.879.
  struct Step {
    std::uint64_t managed, process;
    bool changed, paused;
  };
  const Step steps[] = {
      {800, 0, false, false},   // exactly 0.8: stays running
      {500, 900, true, true},   // 0.9: pauses
      {500, 900, false, true},  // unchanged figures: nothing happens
      {100, 780, false, true},  // exactly 0.78: stays paused
      {100, 779, true, false},  // below 0.78: resumes
      {801, 0, true, true},     // managed memory counts as well
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(::testing::Message() << st.managed << "/" << st.process);
    EXPECT_EQ(set(st.managed, st.process), st.changed);
    EXPECT_EQ(s.view().paused(), st.paused);
  }
  // Steps two and six pause; the repeated reading in step three adds nothing.
  EXPECT_EQ(s.view().pause_count(), 2u);
}

// Two fractions are weighed separately, managed or process memory against the worker's limit and
// non-reclaimable memory against the container's maximum, and either one above 0.8 is enough: 850
// of 1000 pauses even when the other stands at 0.1.
TEST_F(WorkerPause, ContainerFiguresCountToo) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> limit;
    std::uint64_t managed;
    std::optional<std::uint64_t> cgroup_max;
    std::uint64_t nonreclaim;
    bool pauses;
  };
  const Case cases[] = {
      {"container alone", std::nullopt, 0, 1000, 850, true},
      {"container above, limit below", 1000, 100, 1000, 850, true},
      {"limit above, container below", 1000, 850, 1000, 100, true},
      {"both below", 1000, 700, 1000, 700, false},
      {"zero limits are absent", 0, 5000, 0, 5000, false},
      {"no limits", std::nullopt, 5000, std::nullopt, 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new worker for each case: one still paused from the case before would show no change, and
    // sample() would return false.
    WorkerStateData w("w", 1, SpillSettings{});
    tables_for_setup(w).memory_limit = c.limit;
    tables_for_setup(w).managed_bytes = c.managed;
    tables_for_setup(w).cgroup_memory_max = c.cgroup_max;
    tables_for_setup(w).cgroup_nonreclaimable_bytes = c.nonreclaim;
    EXPECT_EQ(sample(w, 0, now), c.pauses);
    EXPECT_EQ(w.view().paused(), c.pauses);
  }
}

// The logged percentage comes from the fraction that is highest: 8500 of 10000 MB gives 85.0%
// here, and the container's 1900 of 2000 MB gives 95.0% for the second worker. One MB is 10^6
// bytes, so 1'234'567 prints as 1.2MB.
TEST_F(WorkerPause, PauseAndResumeAreLoggedWithTheirFigures) {
  tables_for_setup(s).memory_limit = 10'000'000'000;
  tables_for_setup(s).cgroup_current_bytes = 1'234'567;
  hold("a");
  LogCapture logs;
  ASSERT_TRUE(set(2'500'000'000, 8'500'000'000));
  ASSERT_EQ(logs.messages("memory").size(), 1u);
  EXPECT_TRUE(logs.has(LogLevel::Warn, "memory",
                       "Worker paused (85.0%): managed=2500.0MB process=8500.0MB limit=10000MB | cgroup "
                       "nonreclaim=0.0MB current=1.2MB max=max | pause #1, data=1, ready=0, exec=0"));
  // The pause carries the time of the sample that caused it, and resuming clears it.
  EXPECT_EQ(s.view().paused_since(), now);

  ASSERT_TRUE(set(0, 7'000'000'000));
  EXPECT_TRUE(logs.has(LogLevel::Info, "memory", "Worker resumed: memory 70.0% < 78% threshold"));
  EXPECT_FALSE(s.view().paused_since());

  // With no limit of its own, this worker logs limit=none and pauses on the container's figures
  // alone.
  WorkerStateData w("w", 1, SpillSettings{});
  tables_for_setup(w).cgroup_memory_max = 2'000'000'000;
  tables_for_setup(w).cgroup_nonreclaimable_bytes = 1'900'000'000;
  ASSERT_TRUE(sample(w, 0, now));
  EXPECT_TRUE(logs.has(LogLevel::Warn, "memory",
                       "Worker paused (95.0%): managed=0.0MB process=0.0MB limit=none | cgroup "
                       "nonreclaim=1900.0MB current=0.0MB max=2000MB | pause #1, data=0, ready=0, exec=0"));
}

TEST_F(WorkerPause, PausesLongerThanOneMillisecondAreRecordedAsSpans) {
  enable_tracing(1000);
  tables_for_setup(s).memory_limit = 1000;
  // The bound is strict: a pause of exactly 1'000'000 ns leaves no span, one nanosecond more
  // leaves one.
  struct Case {
    std::uint64_t length_ns;
    std::size_t spans;
  };
  for (const Case& c : {Case{1'000'000, 0}, Case{1'000'001, 1}}) {
    SCOPED_TRACE(c.length_ns);
    (void)take_spans();
    LogCapture logs;
    ASSERT_TRUE(set(900, 0));
    const std::uint64_t start = now;
    // set() passes now on with the sample, so moving it between the two calls is what gives the
    // pause its length.
    now += c.length_ns;
    ASSERT_TRUE(set(0, 0));
    // One message for the pause and one for the resume: a pause too short for a span is still
    // logged.
    EXPECT_EQ(logs.messages("memory").size(), 2u);
    std::vector<SpanEvent> paused;
    for (auto& span : take_spans())
      if (span.name.view() == "worker.paused") paused.push_back(span);
    ASSERT_EQ(paused.size(), c.spans);
    if (c.spans == 1) {
      EXPECT_EQ(paused[0].start_ns, start);
      EXPECT_EQ(paused[0].end_ns, now);
    }
  }
}

TEST_F(WorkerPause, StoringAndRemovingValuesReevaluatesThePause) {
  tables_for_setup(s).memory_limit = 1000;
  // No sample is fed by the test itself: storing 900 of 1000 bytes has to pause the worker, and
  // freeing them has to resume it.
  hold("big", 900);
  EXPECT_TRUE(s.view().paused());
  step(events::FreeKeys{.keys = keys({"big"})});
  EXPECT_FALSE(s.view().paused());
}

}  // namespace
