// The reports on tasks that do not move on: queued root-ish tasks, failed
// tasks with their failure groups, and tasks waiting for inputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "report_test_support.hpp"
#include "scheduler/observability/erred.hpp"
#include "scheduler/observability/queued.hpp"
#include "scheduler_fixture.hpp"
#include "core/scheduler/table_setup.hpp"

using zelkor::core::scheduler::testing::TableSetup;

namespace zelkor::scheduler::observability {
namespace {

using core::scheduler::testing::keys;
using test::row_keys;
using core::scheduler::testing::S;
using core::scheduler::testing::SchedulerTest;
using core::scheduler::testing::spec;
namespace ev = core::scheduler::ev;

// ---- queued

class QueuedReportTest : public SchedulerTest {};

TEST_F(QueuedReportTest, LowestPriorityFirstAndUnprioritisedBeforeAll) {
  EXPECT_EQ(queued_json(compute_queued_report(state(), 50, 1)),
            R"({"timestamp_ms":1,"total":0,"returned":0,"tasks":[]})");
  add_worker("w", 1);
  // Later keys run earlier; one worker thread leaves all but two queued.
  std::vector<core::TaskSpec> roots;
  std::vector<core::TaskKey> wanted;
  for (int i = 0; i < 10; ++i) {
    // The first number decides the order: load-9 gets 1 and load-8 gets 2, so these two go to the
    // worker and load-0 to load-7 stay queued. The second number alternates in sign but never has
    // to break a tie, as the first ones all differ.
    roots.push_back(spec("load-" + std::to_string(i), {}, {10 - i, i % 2 == 0 ? 5 : -5}));
    wanted.push_back(roots.back().key);
  }
  submit(roots, wanted);
  // The expected rows below hold for exactly these eight, so the test stops here if the split came
  // out differently.
  ASSERT_EQ(state().view().queued().size(), 8u);

  QueuedReport r = compute_queued_report(state(), 50, 1);
  EXPECT_EQ(r.total, 8u);
  EXPECT_EQ(row_keys(r.tasks),
            (std::vector<std::string>{"load-7", "load-6", "load-5", "load-4", "load-3", "load-2", "load-1", "load-0"}));
  for (const auto& row : r.tasks) EXPECT_EQ(st(row.key), S::Queued) << row.key;

  // A record without a priority comes first and its row has no "priority".
  setup_t("load-3").priority.reset();
  // load-3 had priority 7 and stood fifth. Clearing it on the record of a task that is already
  // queued moves it to the front, so the report sorts by what the record says now.
  r = compute_queued_report(state(), 2, 1);
  // The limit of 2 shortens the rows and leaves total at 8. The row of load-7 shows its pair: 10 -
  // 7 = 3, and -5 because 7 is odd.
  EXPECT_EQ(queued_json(r), R"({"timestamp_ms":1,"total":8,"returned":2,"tasks":[)"
                            R"({"key":"load-3","n_dependencies":0,"n_dependents":0},)"
                            R"({"key":"load-7","n_dependencies":0,"n_dependents":0,"priority":[3,-5]}]})");
  r = compute_queued_report(state(), 0, 1);
  EXPECT_EQ((std::array{r.total, r.returned}), (std::array<std::uint64_t, 2>{8, 0}));
}

// ---- erred

class ErredReportTest : public SchedulerTest {
 protected:
  // Marks the task failed with `traceback` (none: no exception text), as
  // reported by `worker` when one is given.
  void fail(std::string key, std::optional<std::string> traceback, std::optional<std::string> worker = {}) {
    core::scheduler::TaskState* ts = core::scheduler::testing::task_for_setup(state(), core::TaskKey(key));
    // ASSERT leaves this helper and not the calling test, which would go on with the task
    // unfailed; the key in the message tells which call it was.
    ASSERT_NE(ts, nullptr) << key;
    // Sets this one task's state and fails none of its dependents, so a test has to mark inherited
    // failures itself. In the test below use-2 stays unfailed although its input load-1 has
    // failed.
    TableSetup::set_task_state(state(), *ts, S::Erred);
    if (traceback) {
      ts->traceback = core::SharedText(*traceback);
    } else {
      ts->traceback.reset();
    }
    // The report learns the worker from this event, not from the task's record. Without the event
    // the row has no worker, as load-2 shows.
    if (worker) TableSetup::log_event(state(), ev::TaskErred{core::TaskKey(key), core::WorkerAddress(*worker)});
  }
};

TEST(FailureSignatureTest, LastNonBlankLineTrimmed) {
  // Trailing blank lines are skipped, then the last line with text is stripped at both ends,
  // carriage returns and Unicode spaces included. Text that is empty or all whitespace gives the
  // placeholder "<no message>".
  const std::pair<const char*, const char*> cases[] = {
      {"Traceback (most recent call last):\n  File \"x\"\nValueError: bad  \n\n\n", "ValueError: bad"},
      {"first\r\n  KeyError: 'k'\r\n", "KeyError: 'k'"},
      {"\xc2\xa0 ZeroDivisionError \xe2\x80\x83\n", "ZeroDivisionError"},  // no-break and em spaces
      {"only", "only"},
      {"\n \n\t\n", "<no message>"},
      {"", "<no message>"},
  };
  for (const auto& [text, signature] : cases) EXPECT_EQ(failure_signature(text), signature) << text;
}

TEST_F(ErredReportTest, RowsGroupsAndSecondaryFailures) {
  EXPECT_EQ(erred_json(compute_erred_report(state(), 50, 1)),
            R"({"timestamp_ms":1,"total":0,"returned":0,"tasks":[],"n_groups":0,"groups":[],"n_secondary":0})");
  // No worker: every task stays where ingestion left it.
  submit({spec("load-1"), spec("load-2"), spec("mix-1"), spec("quiet"), spec("blank"), spec("use-1", {"load-1"}),
          spec("use-2", {"load-1"}), spec("done", {"load-2"})},
         keys({"use-1", "use-2", "done"}));
  // load-1, load-2, mix-1 and use-1 differ in their earlier lines and trailing newlines but end in
  // the same message, so they must fall into one group.
  fail("load-1", "Traceback\n  File a\nValueError: bad\n", "w1");
  fail("load-2", "Traceback\n  File b\nValueError: bad", std::nullopt);
  fail("mix-1", "other\nValueError: bad\n\n", "w2");
  fail("quiet", std::nullopt);
  fail("blank", "\n  \n", "w1");
  fail("use-1", "Traceback\n  File a\nValueError: bad\n");  // inherited, no event
  // With its only dependent in memory, load-2 blocks nothing, although it still has that
  // dependent.
  TableSetup::set_task_state(state(), setup_t("done"), S::Memory);

  ErredReport r = compute_erred_report(state(), 50, 1);
  // The six are load-1, load-2, mix-1, quiet, blank and use-1. Of these, use-1 is the one whose
  // input has failed as well.
  EXPECT_EQ(r.total, 6u);
  EXPECT_EQ(r.returned, 6u);
  EXPECT_EQ(r.n_secondary, 1u);
  // One group for "ValueError: bad" and one for "<no message>". The task without exception text
  // opens no third group.
  EXPECT_EQ(r.n_groups, 2u);
  // load-1 holds up use-1 (erred) and use-2 (not in memory); load-2's only
  // dependent is in memory.
  ASSERT_EQ(r.tasks.front().key, "load-1");
  EXPECT_EQ(r.tasks.front().n_dependents, 2u);
  EXPECT_EQ(r.tasks.front().n_dependents_blocked, 2u);
  EXPECT_EQ(r.tasks.front().worker, "w1");
  // Rows after the first are looked up by key, so the test does not fix their order.
  for (const auto& t : r.tasks) {
    if (t.key == "load-2") {
      EXPECT_EQ((std::array{t.n_dependents, t.n_dependents_blocked}), (std::array<std::uint64_t, 2>{1, 0}));
      EXPECT_FALSE(t.worker.has_value());
    }
    if (t.key == "quiet") { EXPECT_FALSE(t.exception_text.has_value()); }
  }

  const ErredGroupInfo& bad = r.groups[0];
  EXPECT_EQ(bad.signature, "ValueError: bad");
  // Four members, but just load-1 and mix-1 have a logged failure event, and n_root is 2.
  EXPECT_EQ(bad.count, 4u);
  EXPECT_EQ(bad.n_root, 2u);
  // The prefixes are load with two tasks, mix with one and use with one; the largest comes first.
  ASSERT_EQ(bad.prefixes.size(), 3u);
  EXPECT_EQ(bad.prefixes[0].name, "load");
  EXPECT_EQ(bad.prefixes[0].count, 2u);
  // The sample is a task that failed on a worker, whichever came first.
  EXPECT_TRUE(bad.sample_key == "load-1" || bad.sample_key == "mix-1") << bad.sample_key;
  // Worker and traceback must belong to the sample task itself and not be mixed from different
  // members of the group.
  EXPECT_EQ(bad.sample_worker, bad.sample_key == "load-1" ? "w1" : "w2");
  EXPECT_EQ(bad.traceback, std::string(t(bad.sample_key).traceback->view()));
  EXPECT_EQ(r.groups[1].signature, "<no message>");
  EXPECT_EQ(r.groups[1].sample_key, "blank");

  // A limit of 0 drops the rows and nothing else: the totals, the groups and the secondary count
  // are still worked out over all six failures.
  r = compute_erred_report(state(), 0, 1);
  EXPECT_TRUE(r.tasks.empty());
  EXPECT_EQ((std::array{r.total, r.returned, r.n_groups, r.n_secondary}), (std::array<std::uint64_t, 4>{6, 0, 2, 1}));

  // Parsed instead of compared as text, so the check holds wherever the row of quiet stands. Three
  // members means that absent values are left out, not written as null.
  const boost::json::object json = boost::json::parse(erred_json(compute_erred_report(state(), 50, 1))).as_object();
  for (const auto& row : json.at("tasks").as_array()) {
    if (row.at("key") == "quiet") {
      EXPECT_EQ(row.as_object().size(), 3u) << "no worker, no exception_text";
    }
  }
}

TEST_F(ErredReportTest, OnlyTheTwentyLargestGroupsAreListed) {
  std::vector<core::TaskSpec> specs;
  std::vector<core::TaskKey> wanted;
  for (int i = 0; i < 30; ++i) {
    specs.push_back(spec("t-" + std::to_string(i)));
    wanted.push_back(specs.back().key);
  }
  submit(specs, wanted);
  // Signatures 0..4 twice each, 5..24 once: 25 groups.
  for (int i = 0; i < 30; ++i) {
    // Tasks 0 to 9 share in pairs (9 / 2 = 4), and from 10 on each has its own: 10 gives 5 and 29
    // gives 24. The one-line text is its own signature.
    const int signature = i < 10 ? i / 2 : i - 5;
    fail("t-" + std::to_string(i), "E" + std::to_string(signature), "w");
  }
  ErredReport r = compute_erred_report(state(), 50, 1);
  EXPECT_EQ(r.n_groups, 25u);
  ASSERT_EQ(r.groups.size(), 20u);
  // The five pairs lead and fifteen of the twenty single groups fill the rest, so index 19 has a
  // count of 1. n_groups still reports 25, including the five groups not listed.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.groups[i].count, 2u);
  EXPECT_EQ(r.groups[19].count, 1u);
}

// ---- blocked

class BlockedReportTest : public SchedulerTest {};

TEST_F(BlockedReportTest, MostBlockedFirstWithAnExampleInput) {
  // No worker: a and b never run, their dependents wait.
  submit({spec("a"), spec("b"), spec("c", {"a", "b"}), spec("d", {"a"}), spec("e", {"a", "b"}),
          spec("f", {"ghost"})},
         keys({"c", "d", "e", "f"}));
  ASSERT_EQ(st("c"), S::Waiting);
  BlockedReport r = compute_blocked_report(state(), 50, 1);
  // Counted from the task table instead of written as a number, so the test does not assume which
  // tasks ended up Waiting.
  std::uint64_t waiting = 0;
  for (const auto& entry : state().view().tasks()) waiting += entry.second->state == S::Waiting ? 1 : 0;
  EXPECT_EQ(r.total, waiting);
  ASSERT_GE(r.tasks.size(), 3u);
  // c and e each wait for both a and b, while d and f wait for one input. Ties are not checked for
  // order.
  EXPECT_EQ(r.tasks[0].n_waiting_on, 2u);
  EXPECT_EQ(r.tasks[1].n_waiting_on, 2u);
  EXPECT_EQ(r.tasks[2].n_waiting_on, 1u);
  // This row may be c or e, which tie at two inputs. The checks below hold for both, as they wait
  // for the same pair.
  const BlockedTaskInfo& c = r.tasks[0];
  ASSERT_TRUE(c.blocking_example_key.has_value());
  EXPECT_TRUE(*c.blocking_example_key == "a" || *c.blocking_example_key == "b");
  EXPECT_EQ(c.blocking_example_state, std::string(core::to_text(st(*c.blocking_example_key))));
  // f waits for a key nobody submitted.
  auto f = std::find_if(r.tasks.begin(), r.tasks.end(), [](const BlockedTaskInfo& t) { return t.key == "f"; });
  // The iterator is dereferenced next, so a missing row has to end the test here.
  ASSERT_NE(f, r.tasks.end());
  EXPECT_EQ(f->blocking_example_key, "ghost");
  EXPECT_EQ(f->blocking_example_state, "Unknown");
  r = compute_blocked_report(state(), 1, 1);
  EXPECT_EQ(r.returned, 1u);
  r = compute_blocked_report(state(), 0, 1);
  EXPECT_EQ((std::array{r.total, r.returned}), (std::array<std::uint64_t, 2>{waiting, 0}));
}

TEST(BlockedJsonTest, ExampleKeysLeftOutTogether) {
  BlockedReport r{5, 2, 2, {}};
  r.tasks.push_back(BlockedTaskInfo{"c", 2, 3, 1, "a", "NoWorker"});
  // Without an example key the state text is left out too, even though the field exists and is
  // empty.
  r.tasks.push_back(BlockedTaskInfo{"e", 0, 1, 0, std::nullopt, ""});
  EXPECT_EQ(blocked_json(r),
            R"({"timestamp_ms":5,"total":2,"returned":2,"tasks":[)"
            R"({"key":"c","n_waiting_on":2,"n_dependencies":3,"n_dependents":1,"blocking_example_key":"a",)"
            R"("blocking_example_state":"NoWorker"},)"
            R"({"key":"e","n_waiting_on":0,"n_dependencies":1,"n_dependents":0}]})");
}

}  // namespace
}  // namespace zelkor::scheduler::observability
