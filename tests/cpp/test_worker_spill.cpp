// When a worker spills values to disk and loads them back, and what the
// spill files are called.

#include <cstdlib>

#include "worker_fixture.hpp"

using namespace zelkor::core;
using namespace zelkor::core::worker;
using namespace zelkor::core::worker::test_support;
using S = WorkerTaskState;

namespace {

// Checks which moves between memory and disk the worker's state machine orders when it is fed an
// IoCheck, by reading the returned SpillToDisk and Unspill instructions, the sets of keys in
// flight and the log. Most scenes are built with the spill directory unset, and io() then sets it
// and feeds the check, so that orders appear at that point. Spilling starts when managed memory
// passes a share of the limit, while loading back serves tasks whose inputs are on disk when the
// worker lacks work. The parser for the fraction setting and the spill file names are tested on
// their own, without a worker state.
class WorkerSpill : public WorkerTest {
 protected:
  // The spill directory is set only when the policy is to act, so that the
  // steps building a scene do not move anything yet.
  void SetUp() override { tables_for_setup(s).memory_limit = 10'000; }
  // The directory stays set after the call. A test that changes its scene afterwards must reset it
  // first if the next step could itself order disk work.
  Instructions io() {
    tables_for_setup(s).spill_dir = "/spill";
    return feed(inputs::IoCheck{});
  }
  // Keeps the order of the instructions, which the test of the rank order relies on.
  std::vector<std::string> spilled_keys(const Instructions& out) {
    std::vector<std::string> keys;
    for (const auto& i : out)
      if (auto* sp = std::get_if<SpillToDisk>(&i)) keys.push_back(sp->key.str());
    return keys;
  }
  std::vector<std::string> unspilled_keys(const Instructions& out) {
    std::vector<std::string> keys;
    for (const auto& i : out)
      if (auto* u = std::get_if<Unspill>(&i)) keys.push_back(u->key.str());
    return keys;
  }
  // A task waiting for `input`, which is held only on disk.
  void wait_on_disk(std::string_view task, std::string_view input, std::int64_t nbytes = 100) {
    // The value must be on disk before the task arrives; with the input unknown, the task would be
    // waiting for a missing input instead. A failing ASSERT here leaves only this helper, not the
    // calling test.
    hold_on_disk(input, nbytes);
    compute(task, {TaskKey(input)});
    ASSERT_EQ(state_of(task), S::WaitingOnDisk);
  }
};

TEST(SpillSettings, FractionFromEnvironment) {
  constexpr const char* kVar = "ZELKOR_TEST_SPILL_FRACTION";
  struct Case {
    const char* text;
    double expected;
  };
  // The whole text must be a plain decimal number strictly between 0 and 1, with at most one
  // leading sign. Spaces, hexadecimal, "nan" and the bounds themselves give the fallback of 0.5.
  const Case cases[] = {
      {"0.75", 0.75}, {"7.5e-1", 0.75}, {"+0.25", 0.25}, {".5", 0.5},   {"1", 0.5},   {"0", 0.5},
      {"-0.2", 0.5},  {"word", 0.5},    {" 0.3", 0.5},   {"0.3 ", 0.5}, {"nan", 0.5}, {"inf", 0.5},
      {"", 0.5},      {"0x0.4p0", 0.5}, {"\xff", 0.5},   {"--0.3", 0.5}, {"+-0.3", 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    setenv(kVar, c.text, 1);
    EXPECT_EQ(fraction_from_env(kVar, 0.5), c.expected);
  }
  unsetenv(kVar);
  // A different fallback from the one above shows that the result for an unset variable is the
  // argument and not a built-in value.
  EXPECT_EQ(fraction_from_env(kVar, 0.4), 0.4);
}

TEST_F(WorkerSpill, WithoutASpillDirectoryNothingMoves) {
  // 9000 bytes is far above the trigger of 5000 for a limit of 10'000, and the task below wants a
  // load, so both kinds of move are due and only the directory is lacking.
  hold("big", 9000);
  wait_on_disk("t", "d");
  LogCapture logs;
  EXPECT_TRUE(feed(inputs::IoCheck{}).empty());
  EXPECT_EQ(logs.messages("spill"), std::vector<std::string>{"No spill directory configured"});
}

TEST_F(WorkerSpill, SpillTriggerFollowsManagedAndProcessMemory) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> limit;
    std::int64_t managed;
    std::uint64_t process;
    bool spills;
  };
  // At a limit of 10'000 the trigger is 5000 managed bytes, and it falls to 4000 once process
  // memory passes 6000. Both comparisons are strict: 4001 managed with 6001 process bytes spills,
  // but 4001 with 6000 does not, nor does 4000 with 9000.
  const Case cases[] = {
      {"above the spill fraction", 10'000, 5'001, 0, true},
      {"exactly the spill fraction", 10'000, 5'000, 0, false},
      {"process pressure lowers the trigger", 10'000, 4'001, 6'001, true},
      {"process exactly at the pressure fraction", 10'000, 4'001, 6'000, false},
      {"pressure but at the target", 10'000, 4'000, 9'000, false},
      {"no limit", std::nullopt, 1'000'000, 0, false},
      {"zero limit", 0, 1'000'000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerStateData w("w", 1, SpillSettings{});
    tables_for_setup(w).spill_dir = "/spill";
    tables_for_setup(w).memory_limit = c.limit;
    tables_for_setup(w).process_memory_bytes = c.process;
    test_support::hold(w, "v", c.managed, now);
    // The condition and the resulting order are checked together, so that the two cannot drift
    // apart.
    EXPECT_EQ(w.spill_condition(), c.spills);
    EXPECT_EQ(spilled_keys(test_support::feed(w, inputs::IoCheck{}, now)).size(), c.spills ? 1u : 0u);
  }
}

TEST_F(WorkerSpill, SmallestSpillableValueIs1024Bytes) {
  // A limit this low keeps memory above the trigger throughout, so size is the only thing that can
  // hold a value back.
  tables_for_setup(s).memory_limit = 100;
  hold("small", 1023);
  EXPECT_TRUE(io().empty());
  hold("fits", 1024);
  auto out = io();
  EXPECT_EQ(spilled_keys(out), std::vector<std::string>{"fits"});
  // The key is marked as soon as the spill is ordered, before any write is confirmed, which is
  // what lets later checks count it as in flight.
  EXPECT_TRUE(s.view().spilling().contains(TaskKey("fits")));
}

TEST_F(WorkerSpill, ValuesInUseAreNotSpilledAndRejectionsAreCounted) {
  tables_for_setup(s).memory_limit = 20'000;  // above the spill trigger, below the pause threshold
  // Six values of 2000 bytes and one of 10 make 12'010, above the trigger of 10'000 for this
  // limit, so a spill is wanted and each value has to be turned down for a reason of its own.
  for (auto key : {"small", "active", "exec-in", "ready-in", "pending", "release", "disk-wait-in"})
    hold(key, std::string_view(key) == "small" ? 10 : 2000);
  hold_on_disk("on-disk");
  tables_for_setup(s).unspilling.insert("active");
  // With one slot "runner" takes it and "next" has to stay ready. Starting with two slots would
  // let "next" run as well, and its input would no longer count as a ready task's.
  tables_for_setup(s).nthreads = 1;
  compute("runner", keys({"exec-in"}), {}, keys({"release"}));
  compute("next", keys({"ready-in"}));
  ASSERT_EQ(state_of("next"), S::Ready);
  tables_for_setup(s).nthreads = 2;  // one free slot: "next" is upcoming
  // One input is in memory and one on disk. Spilling the first would only give the task a second
  // load to wait for, so it is counted under waiting_unspill.
  compute("waits", keys({"disk-wait-in", "on-disk"}));
  ASSERT_EQ(state_of("waits"), S::WaitingOnDisk);
  tables_for_setup(s).pending_sends[TaskKey("pending")].push_back("peer");

  LogCapture logs;
  auto out = io();
  EXPECT_TRUE(spilled_keys(out).empty());
  EXPECT_TRUE(logs.has(LogLevel::Info, "spill",
                       "spill_candidate rejections: small=1, exec=1, ready=1, pending=1, release=1, active=1, "
                       "waiting_unspill=1"));
  EXPECT_TRUE(logs.has(LogLevel::Info, "spill",
                       "should_spill=true but no spill candidate found (data=7, ready=1, waiting=0, exec=1, "
                       "pending_sends=1)"));
}

TEST_F(WorkerSpill, ChoosesValuesWhoseDependentsAreLeastUrgentThenTheLargest) {
  struct Case {
    const char* name;
    std::optional<TaskPriority> a_dependent, b_dependent;
    std::int64_t a_size, b_size;
    const char* chosen;
  };
  // A value without a dependent goes before one that has a dependent, whatever their sizes: 2000
  // bytes beats 5000 in the first case. Between dependents at {9, 0} and {5, 0}, the input of the
  // one at {5, 0} goes first. Size decides only when the priorities are equal or absent.
  const Case cases[] = {
      {"no dependent priority wins", TaskPriority{1, 0}, std::nullopt, 5000, 2000, "b"},
      {"most urgent dependent first", TaskPriority{9, 0}, TaskPriority{5, 0}, 5000, 2000, "b"},
      {"equal priorities: larger first", TaskPriority{5, 0}, TaskPriority{5, 0}, 2000, 5000, "b"},
      {"no dependents: larger first", std::nullopt, std::nullopt, 5000, 2000, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without threads no task can start, so the inputs are ranked by their dependents and not
    // excluded as being in use.
    WorkerStateData w("w", 0, SpillSettings{});
    tables_for_setup(w).memory_limit = 100;
    test_support::hold(w, "a", c.a_size, now);
    test_support::hold(w, "b", c.b_size, now);
    // A dependent waiting for something else: neither ready nor executing.
    auto depend = [&](const char* input, std::optional<TaskPriority> p) {
      if (!p) return;
      events::ComputeTask e{.key = std::string("user-of-") + input, .priority = *p,
                            .dependencies = keys({input, "absent"})};
      ASSERT_TRUE(drive(w, e, now));
    };
    depend("a", c.a_dependent);
    depend("b", c.b_dependent);
    tables_for_setup(w).spill_dir = "/spill";
    // One slot left: only the best candidate is spilled.
    for (int i = 0; i < 3; ++i) tables_for_setup(w).spilling.insert(TaskKey(fmt::format("busy-{}", i)));
    auto out = test_support::feed(w, inputs::IoCheck{}, now);
    ASSERT_EQ(spilled_keys(out).size(), 1u);
    EXPECT_EQ(spilled_keys(out)[0], c.chosen);
  }
}

TEST_F(WorkerSpill, OneCallSpillsInRankOrder) {
  tables_for_setup(s).nthreads = 0;
  tables_for_setup(s).memory_limit = 100'000;
  for (auto key : {"urgent", "later", "free-small", "free-big"}) hold(key, 20'000);
  hold("free-small", 15'000);
  compute("needs-urgent", keys({"urgent", "absent"}), {5, 0});
  compute("needs-later", keys({"later", "absent"}), {9, 0});
  auto out = io();
  // Three values of 20'000 and one of 15'000 make 75'000, against a trigger of 50'000. The first
  // two orders alone would bring that down to 40'000, yet all four are given: one call fills every
  // free slot.
  EXPECT_EQ(spilled_keys(out), (std::vector<std::string>{"free-big", "free-small", "urgent", "later"}));
  std::vector<std::string> paths;
  for (const auto& i : out) paths.push_back(as<SpillToDisk>(i).path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/spill/free-big_1.spill", "/spill/free-small_2.spill",
                                             "/spill/urgent_3.spill", "/spill/later_4.spill"}));
}

TEST_F(WorkerSpill, AtMostFourSpillsInFlight) {
  tables_for_setup(s).memory_limit = 100;
  for (int i = 0; i < 6; ++i) hold(fmt::format("v{}", i), 2000);
  // Two planted keys use up half of the four slots, so just two of the six values held can be
  // ordered.
  tables_for_setup(s).spilling.insert("x1");
  tables_for_setup(s).spilling.insert("x2");
  wait_on_disk("t", "d");  // an unspill would be wanted, but is not considered
  auto out = io();
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"SpillToDisk", "SpillToDisk"}));
  EXPECT_EQ(s.view().spilling().size(), 4u);

  LogCapture logs;
  EXPECT_TRUE(io().empty());
  EXPECT_TRUE(logs.has(LogLevel::Debug, "spill",
                       "Skipping unspill while spills are in flight: spilling=4 waiting_on_disk=1"));
}

TEST_F(WorkerSpill, SpillOrderNamesANewFileInTheSpillDirectory) {
  tables_for_setup(s).memory_limit = 100;
  // The counter is raised before it is used, so the next file after 6 carries the number 7.
  tables_for_setup(s).spill_file_counter = 6;
  hold("a/b/c", 2000);
  LogCapture logs;
  auto out = io();
  ASSERT_EQ(kinds(out), std::vector<std::string>{"SpillToDisk"});
  EXPECT_EQ(as<SpillToDisk>(out[0]).path, "/spill/a_b_c_7.spill");
  EXPECT_EQ(s.view().spill_file_counter(), 7u);
  EXPECT_TRUE(logs.has(LogLevel::Trace, "spill",
                       "Spilling a/b/c (data=1, ready=0, waiting=0, exec=0, concurrent=1)"));
}

TEST(SpillFileName, OrdinaryKeysKeepTheirReadableForm) {
  // The number keeps files apart when different keys read the same after replacement: "x/y" and
  // "x_y" both become "x_y".
  EXPECT_EQ(spill_file_name("x/y", 3), "x_y_3.spill");
  EXPECT_EQ(spill_file_name("('sum-4f2a', 0)", 12), "('sum-4f2a', 0)_12.spill");
  EXPECT_EQ(spill_file_name("", 1), "_1.spill");
}

TEST(SpillFileName, HostileKeysStayInsideTheDirectory) {
  // The length is given because a string built from the bare literal would stop at the NUL and
  // lose the last two characters.
  const std::string with_nul("a\0b", 3);
  struct Case {
    std::string key;
    std::string name;
  };
  // Dots are kept, but with each slash replaced the name is a single path component, and the
  // suffix turns ".." into an ordinary file name. In the last case one of the two underscores
  // before the 1 stands for the \x7f and the other starts the suffix.
  const Case cases[] = {
      {"../../etc/passwd", ".._.._etc_passwd_1.spill"},
      {"..", ".._1.spill"},
      {"/abs", "_abs_1.spill"},
      {with_nul, "a_b_1.spill"},
      {"line\nbreak\ttab\x7f", "line_break_tab__1.spill"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spill_file_name(c.key, 1), c.name);
  }
}

TEST(SpillFileName, LongKeysAreCutToAValidNameAndStayUnique) {
  const std::string long_key(5000, 'k');
  const std::string a = spill_file_name(long_key, 41);
  // Both keys begin with the same 5000 characters, so after the cut only the number tells their
  // files apart.
  const std::string b = spill_file_name(long_key + "-other", 42);
  EXPECT_LE(a.size(), 255u);
  EXPECT_TRUE(a.ends_with("_41.spill"));
  EXPECT_NE(a, b);
  // The largest counter has 20 digits, which makes the longest possible suffix: 27 bytes with the
  // underscore and ".spill". The cut has to leave room for it within 255.
  EXPECT_LE(spill_file_name(long_key, UINT64_MAX).size(), 255u);

  // The cut never splits a character: 199 ASCII bytes then two-byte letters.
  const std::string mixed = std::string(199, 'a') + "\xc3\xa9\xc3\xa9";
  // The first two-byte letter fills bytes 200 and 201 of the key. It is dropped whole, and no lone
  // \xc3 is left at the end.
  const std::string name = spill_file_name(mixed, 1);
  EXPECT_EQ(name, std::string(199, 'a') + "_1.spill");
}

TEST_F(WorkerSpill, IdleWorkerLoadsItsFirstInputEvenAbovePauseThreshold) {
  tables_for_setup(s).memory_limit = 1000;
  // 900 bytes against a limit of 1000 would pass the pause threshold. It is loaded anyway because
  // nothing is ready or running, and refusing it would leave the worker with no way to go on.
  wait_on_disk("t", "d", 900);
  LogCapture logs;
  auto out = io();
  ASSERT_EQ(kinds(out), std::vector<std::string>{"Unspill"});
  // The path is the one recorded for the value on disk; one built from the key would end in
  // ".spill".
  EXPECT_EQ(as<Unspill>(out[0]).path, "/spill/d.bin");
  EXPECT_TRUE(s.view().unspilling().contains(TaskKey("d")));
  EXPECT_TRUE(logs.has(LogLevel::Debug, "spill",
                       "Unspilling d (memory=0%, ready=0/2, deficit=2, concurrent=1)"));

  // With that unspill in flight a second large input is not loaded.
  wait_on_disk("u", "e", 900);
  EXPECT_TRUE(io().empty());
  EXPECT_TRUE(logs.has(LogLevel::Debug, "spill", "Skipping unspill of e - would exceed pause threshold"));
}

TEST_F(WorkerSpill, AtMostEightUnspillsInFlight) {
  // Seven planted loads leave one of the eight slots, so only one of the two waiting inputs can be
  // ordered.
  for (int i = 0; i < 7; ++i) tables_for_setup(s).unspilling.insert(TaskKey(fmt::format("u{}", i)));
  wait_on_disk("t1", "d1");
  wait_on_disk("t2", "d2");
  auto out = io();
  EXPECT_EQ(unspilled_keys(out).size(), 1u);
  EXPECT_EQ(s.view().unspilling().size(), 8u);

  LogCapture logs;
  EXPECT_TRUE(io().empty());
  const std::string full = "Idle but unspill slots full: unspilling=" + key_set_text(s.view().unspilling());
  EXPECT_TRUE(logs.has(LogLevel::Debug, "spill", full));
  // Both tasks still count as waiting on disk although one load has been ordered, because a task
  // leaves that state only when its input arrives.
  EXPECT_TRUE(logs.has(LogLevel::Debug, "spill",
                       "Idle with waiting_on_disk=2 but want_unspill=true unspill_slots=0"));
}

TEST_F(WorkerSpill, OptionalUnspillsWaitWhileMemoryIsTightOrWorkerPaused) {
  tables_for_setup(s).nthreads = 2;
  wait_on_disk("t", "d");
  hold("big", 6000);  // above the spill trigger, but the running task's input
  compute("runner", keys({"big"}));  // has work, one slot idle: unspilling is optional
  ASSERT_EQ(s.view().executing().size(), 1u);
  {
    LogCapture logs;
    EXPECT_TRUE(io().empty());
    EXPECT_TRUE(logs.has(LogLevel::Debug, "spill",
                         "Skipping optional unspill while managed memory is above spill threshold"));
  }
  // Released with no disk work ordered yet.
  tables_for_setup(s).spill_dir.reset();
  step(events::FreeKeys{.keys = keys({"big"})});
  {
    LogCapture logs;
    // With "big" freed, memory is no longer tight, so the pause alone explains why nothing is
    // loaded.
    tables_for_setup(s).paused = true;
    EXPECT_TRUE(io().empty());
    EXPECT_TRUE(logs.has(LogLevel::Debug, "spill",
                         "Skipping optional unspill while worker is paused: waiting_on_disk=1"));
  }
  tables_for_setup(s).paused = false;
  // Nothing but the flag has changed since the refused check, so the load ordered now shows that
  // the refusal left no trace.
  EXPECT_EQ(unspilled_keys(io()), std::vector<std::string>{"d"});
}

TEST_F(WorkerSpill, BusyWorkerDoesNotUnspill) {
  // The only slot is taken, so a loaded input could not be used yet and would just occupy memory.
  tables_for_setup(s).nthreads = 1;
  compute("runner");
  wait_on_disk("t", "d");
  EXPECT_TRUE(io().empty());
}

TEST_F(WorkerSpill, InputsReleasedInFlightAreNotUnspilled) {
  wait_on_disk("t", "d");
  // The mark alone rules the key out. The task still waits and slots are free, so the log speaks
  // of a missing candidate and not of full slots.
  tables_for_setup(s).freed_while_receiving.insert("d");
  LogCapture logs;
  EXPECT_TRUE(io().empty());
  EXPECT_TRUE(logs.has(LogLevel::Debug, "spill",
                       "Idle with waiting_on_disk=1 but no unspill candidate (already unspilling={})"));
}

TEST_F(WorkerSpill, IdleWorkerWithOnlyMissingInputsSaysSo) {
  // The input is neither in memory nor on disk, so no disk work can help: waiting=1 but
  // waiting_on_disk=0.
  compute("t", keys({"absent"}));
  LogCapture logs;
  EXPECT_TRUE(io().empty());
  EXPECT_TRUE(logs.has(LogLevel::Debug, "spill",
                       "No runnable work: ready=0, exec=0, waiting=1, waiting_on_disk=0, spilled=0"));
}

TEST_F(WorkerSpill, WithoutALimitUnspillsStillHappen) {
  tables_for_setup(s).memory_limit.reset();
  // A million bytes would be over every threshold of the usual limit. Without a limit there is
  // none to compare with, so nothing is spilled and the load is not held back.
  hold("big", 1'000'000);
  wait_on_disk("t", "d");
  auto out = io();
  EXPECT_EQ(kinds(out), std::vector<std::string>{"Unspill"});
}

}  // namespace
