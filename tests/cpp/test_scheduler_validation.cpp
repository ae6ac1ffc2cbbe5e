// State validation against seeded violations, and the reports built on it.

#include <functional>

#include "scheduler_fixture.hpp"
#include "core/scheduler/reports.hpp"
#include "core/scheduler/table_setup.hpp"
#include "core/scheduler/validator.hpp"

using namespace zelkor::core;
using namespace zelkor::core::scheduler;
using namespace zelkor::core::scheduler::testing;

namespace {

// build() produces a state that passes validation, and the tests either damage one part of it or
// read reports from it. The writes made through mut() and the setup helpers go straight into the
// tables, with no transition run to keep the two sides of a link in step.
class ValidationTest : public SchedulerTest {
 public:
  // Two workers; x in memory on a; y processing on b waiting for nothing
  // (its input x is on its way); z waiting on a missing key; r released.
  void build() {
    add_worker("a", 4);
    add_worker("b", 4);
    auto x = spec("x");
    // Pinning x to a and y to b forces x to travel once it is finished. That leaves one pending
    // transfer of 10 bytes from a to b, which later cases clear and the stall snapshot expects to
    // find.
    x.worker_restrictions = std::vector<WorkerAddress>{WorkerAddress("a")};
    auto y = spec("y", {"x"});
    y.worker_restrictions = std::vector<WorkerAddress>{WorkerAddress("b")};
    submit({x, y, spec("z", {"missing"}), spec("r")}, keys({"y", "z"}));
    finish("a", "x", 10);
    // A failure here returns from build() only; the calling test carries on with whatever state
    // exists.
    ASSERT_EQ(st("y"), S::Processing);
  }
  TaskState& mut(std::string_view key) { return setup_t(key); }
};

TEST_F(ValidationTest, SeededViolationsAreNamed) {
  // key is nullopt where the violation is reported without naming a task, as with the worker,
  // client and prefix checks below.
  struct Case {
    const char* message;
    std::optional<std::string> key;
    std::function<void(ValidationTest&)> seed;
  };
  const std::vector<Case> cases{
      {"Released task has waiting_on", "r", [](ValidationTest& f) { f.mut("r").waiting_on.insert(&f.mut("x")); }},
      {"Memory task has empty who_has", "x",
       [](ValidationTest& f) {
         // Both sides of the link go together, so who_has and has_what still agree and the empty
         // holder set is what gets reported.
         f.mut("x").who_has.clear();
         f.setup_w("a").has_what.erase(TaskKey("x"));
       }},
      {"Waiting task has processing_on", "z",
       [](ValidationTest& f) { f.mut("z").processing_on = WorkerAddress("a"); }},
      {"Worker has_what contains unknown task", std::nullopt,
       [](ValidationTest& f) { f.setup_w("b").has_what.insert(TaskKey("ghost")); }},
      {"Worker processing_unrunnable count drifted from task scan", std::nullopt,
       [](ValidationTest& f) { f.setup_w("b").processing_unrunnable = 3; }},
      {"Client wants_what contains unknown task", std::nullopt,
       [](ValidationTest& f) { tables_for_setup(f.state()).clients.at(ClientId("c1")).wants_what.insert(TaskKey("ghost")); }},
      {"dependent link not bidirectional", "x",
       [](ValidationTest& f) { f.mut("x").dependents.insert(&f.mut("r")); }},
      {"link to a forgotten task", "x",
       [](ValidationTest& f) {
         // Static because the pointer stored in x's dependents is followed after this lambda has
         // returned. The record is in no task table, which is what makes the link a stale one.
         static TaskState gone;
         gone.key = TaskKey("gone");
         f.mut("x").dependents.insert(&gone);
       }},
      {"placeholder with links of its own", "missing",
       [](ValidationTest& f) { tables_for_setup(f.state()).missing_dependents.at(TaskKey("missing"))->waiters.insert(&f.mut("z")); }},
      {"prefix state_counts drifted from live task scan", std::nullopt,
       [](ValidationTest& f) { tables_for_setup(f.state()).prefixes[f.mut("r").prefix].state_counts[0] += 1; }},
      {"Processing task has dep not deliverable to its worker", "y",
       [](ValidationTest& f) { transfers_for_setup(f.state()).pending_transfers.clear(); }},
      {"Queued set task is not in Queued state", "r",
       [](ValidationTest& f) { f.mut("r").queue_stamp = 1; }},
  };
  for (const Case& c : cases) {
    // The previous seed left the tables inconsistent, so every case starts again from a new state.
    s_.reset();
    build();
    // Proves the state valid before the seed, so an error found afterwards comes from the seed
    // alone.
    ASSERT_FALSE(try_validate_state(state().view()).has_value());
    c.seed(*this);
    auto err = try_validate_state(state().view());
    ASSERT_TRUE(err.has_value()) << c.message;
    EXPECT_EQ(err->message, c.message);
    EXPECT_EQ(err->key, c.key) << c.message;
  }
}

TEST_F(ValidationTest, DisplayText) {
  ValidationError e{"Memory task has empty who_has", {}, "k"};
  EXPECT_EQ(e.to_text(), "Memory task has empty who_has (task: k)");
  ValidationError d{"Worker has_what contains unknown task", {"worker a has unknown task k", "more"}, std::nullopt};
  EXPECT_EQ(d.to_text(), "Worker has_what contains unknown task\n  - worker a has unknown task k\n  - more");
}

TEST_F(ValidationTest, SpeculativeInputOnSameWorkerAndForgottenCountsPass) {
  settings_.speculate_depth = 8;
  add_worker("w", 1);
  submit({spec("a"), spec("b", {"a"})}, keys({"b"}));
  // b is already Processing although a has no result yet, so validation has to accept an input
  // still being computed on the same worker.
  ASSERT_EQ(st("b"), S::Processing);  // waits on a, computing on the same worker
  finish("w", "a");
  finish("w", "b", 10, {"a"});
  release_keys(keys({"b"}), "c1");
  EXPECT_TRUE(state().view().tasks().empty());
}

TEST_F(ValidationTest, StallSnapshot) {
  // With nothing to list, the report is the counter line alone, without any of the later sections.
  EXPECT_EQ(stall_snapshot(state().view()),
            "state: tasks=0 workers=0 clients=0 queued=0 pending_transfers=0 pending_bytes=0 total_pending_bytes=0 "
            "pending_incoming_count=0 outbound_queued=0 outbound_bytes=0\n");
  build();
  // With a and b from build() this makes 13 workers. The report lists 12 and sums up the last as
  // "1 more".
  for (int i = 0; i < 11; ++i) add_worker("w" + std::to_string(i + 10));
  const std::string snap = stall_snapshot(state().view());
  EXPECT_NE(snap.find("pending_transfers=1 "), std::string::npos) << snap;
  EXPECT_NE(snap.find("pending_transfer_invariants: started=1 queued=0"), std::string::npos) << snap;
  EXPECT_NE(snap.find("  ... 1 more workers\n"), std::string::npos) << snap;
  EXPECT_NE(snap.find("pending_transfer_groups: src -> dest count bytes sample_key\n  a -> b count=1 bytes=10 sample=x\n"),
            std::string::npos)
      << snap;
  // The inner comparison is true when the text is absent, so this passes only without that
  // section. z, the waiting task, still lacks its input.
  EXPECT_NE(snap.find("ready_waiting_samples") == std::string::npos, false);
  EXPECT_EQ(snap.find("validation_error"), std::string::npos);
}

TEST_F(ValidationTest, ClientPhases) {
  auto& s = state();
  const ClientId c("c1");
  using Meta = std::vector<std::pair<std::string, std::string>>;
  client_event("c1", "client_phase_start", std::nullopt, Meta{{"trace_id", "5"}});
  EXPECT_TRUE(s.view().active_client_phases().empty());  // no "phase"
  // The leading plus sign in start_ns is accepted and read as 9.
  client_event("c1", "client_phase_start", TaskKey("k"), Meta{{"phase", "load"}, {"trace_id", "5"}, {"start_ns", "+9"}});
  ASSERT_TRUE(s.view().active_client_phases().contains(c));
  EXPECT_EQ(s.view().active_client_phases().at(c).start_ns, 9u);
  // A numeric trace_id that differs from the stored 5 leaves the phase open.
  client_event("c1", "client_phase_end", std::nullopt, Meta{{"phase", "load"}, {"trace_id", "6"}});
  EXPECT_TRUE(s.view().active_client_phases().contains(c));
  // An id that is not a number does not block the end: the phase is closed.
  client_event("c1", "client_phase_end", std::nullopt, Meta{{"phase", "load"}, {"trace_id", "x"}});
  EXPECT_FALSE(s.view().active_client_phases().contains(c));
}

class AdaptiveTest : public SchedulerTest {
 public:
  // Sets only the prefix figures and creates no task records, so full validation would report
  // drifted counts on this state.
  void queued_tasks(int n, double avg) {
    auto& s = state();
    const auto p = TableSetup::get_or_create_prefix(s, TaskKey("q-0"));
    tables_for_setup(s).prefixes[p].duration_average = avg;
    tables_for_setup(s).prefixes[p].state_counts[static_cast<std::size_t>(S::Queued)] = n;
  }
  void raw_worker(std::string addr, std::uint64_t threads, std::uint64_t memory, std::int64_t managed) {
    auto rec = std::make_unique<SchedWorkerState>();
    rec->address = WorkerAddress(addr);
    rec->nthreads = threads;
    rec->memory_limit = memory;
    rec->managed_bytes = managed;
    // Copied before the call because rec gives up its record when moved.
    const WorkerAddress key = rec->address;
    tables_for_setup(state()).workers.put(key, std::move(rec));
    // The thread total is stored apart from the workers, so a record inserted by hand must be
    // added to it as well.
    tables_for_setup(state()).total_nthreads += threads;
  }
};

TEST_F(AdaptiveTest, Table) {
  EXPECT_EQ(adaptive_target(state().view()), 0u);
  // A negative average still yields one worker for the queued task.
  queued_tasks(1, -1.0);
  EXPECT_EQ(adaptive_target(state().view()), 1u);
  s_.reset();
  queued_tasks(100, 1.0);
  // 100 tasks of duration 1.0 give 20 workers, or 5 units of work for each.
  EXPECT_EQ(adaptive_target(state().view()), 20u);
  s_.reset();
  queued_tasks(40, 1.0);
  raw_worker("w1", 4, 1000, 0);
  raw_worker("w2", 4, 1000, 0);
  // 40 units over 8 threads is again 5 per thread, so the two workers suffice.
  EXPECT_EQ(adaptive_target(state().view()), 2u);
  // Managed memory above 60 % of the total doubles the workers.
  setup_w("w1").managed_bytes = 700;
  // 1400 of 2000 bytes is 70 %, so the target goes from 2 to 4.
  setup_w("w2").managed_bytes = 700;
  EXPECT_EQ(adaptive_target(state().view()), 4u);
}

TEST_F(AdaptiveTest, ScaleDownRetiresIdleWorkersWhileMemoryAllows) {
  queued_tasks(1, 1.0);
  // The managed bytes are 600 of 4000. Two workers keep 2000 bytes of room, while a single one
  // would be 60 % full, so the target stops at 2 although one queued task needs fewer.
  for (int i = 0; i < 4; ++i) raw_worker("w" + std::to_string(i), 1, 1000, i == 0 ? 600 : 0);
  EXPECT_EQ(adaptive_target(state().view()), 2u);
  // Every worker busy: the count stays.
  for (int i = 0; i < 4; ++i) setup_w("w" + std::to_string(i)).processing.insert(TaskKey("t" + std::to_string(i)));
  EXPECT_EQ(adaptive_target(state().view()), 4u);
}

}  // namespace
