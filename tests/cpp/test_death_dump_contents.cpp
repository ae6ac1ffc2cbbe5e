// The termination dump's two forms built from a synthetic worker state:
// every member present, keys sorted at every level, the figures derived as
// documented, and the scans bounded by their shared budget.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <set>

#include "worker/death_dump/dump_contents.hpp"
#include "worker/death_dump/sorted_json.hpp"
#include "worker_fixture.hpp"
#include "core/worker/table_setup.hpp"

using zelkor::core::worker::testing::tables_for_setup;

namespace zelkor::worker::death_dump {
namespace {

namespace json = boost::json;
using core::WorkerTaskState;
using core::worker::ReadyTask;
using core::worker::SpilledEntry;
using core::worker::WorkerStateData;
using core::worker::WorkerTaskData;
using core::worker::test_support::value_of;

// A clock that never moves: the scans' shared time budget is never spent, so
// a test checking whole scans does not depend on how busy the machine is.
std::uint64_t still_clock() { return 1000; }

// Parses the serialized dump back; Boost keeps members in text order.
json::object round_trip(const json::value& dump) {
  // A failed serialization is recorded as a failure and then read as an empty object. The caller
  // goes on from there, and its at() calls throw for the members they do not find.
  auto text = serialize_sorted(dump);
  EXPECT_TRUE(text.has_value());
  return json::parse(text.value_or("{}")).as_object();
}

// A set drops the order, so comparisons through it are about which members exist; expect_sorted is
// what looks at their order.
std::set<std::string> names(const json::object& o) {
  std::set<std::string> out;
  for (const auto& m : o) out.emplace(m.key());
  return out;
}

// Every object, at every level, lists its members in ascending byte order.
void expect_sorted(const json::value& v, const std::string& where = "$") {
  // The flag is needed because an empty first key would not be greater than the empty starting
  // value. std::string compares bytes as unsigned, so bytes above 0x7f sort after ASCII.
  if (v.is_object()) {
    std::string previous;
    bool first = true;
    for (const auto& m : v.get_object()) {
      const std::string key(m.key());
      EXPECT_TRUE(first || previous < key) << where << ": " << previous << " before " << key;
      previous = key;
      first = false;
      expect_sorted(m.value(), where + "." + key);
    }
  } else if (v.is_array()) {
    for (const auto& item : v.get_array()) expect_sorted(item, where + "[]");
  }
}

std::vector<std::string> strings(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& s : v.as_array()) out.emplace_back(s.as_string());
  return out;
}

// Both a busy and an idle worker are compared with this set, so a member without a figure has to
// be present as null, 0 or an empty list and may not be left out.
const std::set<std::string> kFullTop = {
    "active_io",           "kind",        "memory",
    "pid",                 "samples",     "signal",
    "spill",               "state",       "state_lock_acquired",
    "state_lock_timeout_ms", "state_lock_wait_ns", "task_state_counts",
    "task_state_samples",  "timestamp_ns", "top_in_memory",
    "top_in_memory_scanned", "top_in_memory_truncated", "top_spilled",
    "top_spilled_scanned", "top_spilled_truncated", "transfer",
    "worker"};
// These stand under memory in both forms of the dump; each test joins them with the names peculiar
// to its form.
const std::set<std::string> kGauges = {"transfer_send_serialized_bytes", "transfer_send_compressed_bytes",
                                       "spill_serialized_bytes",         "spill_compressed_bytes",
                                       "unspill_current_compressed_bytes", "unspill_decompressed_bytes"};
const std::set<std::string> kTaskStateNames = {"released", "waiting", "waiting_on_disk", "ready",
                                               "executing", "memory",  "disk",            "error"};

std::set<std::string> with(std::set<std::string> a, const std::set<std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

DumpSnapshot snapshot() {
  // No control-group sample, allocator figures or fresh resident size are set, so tests that use
  // this as it is see what the dump puts in their place.
  return DumpSnapshot{.timestamp_ns = 1'700'000'000'000'000'000, .inbound_in_flight_bytes = 300, .pid = 4242};
}

DumpCounters counters() {
  // The values differ from one another, so a figure read from the wrong field shows. gauge_sum is
  // a field of its own and must be kept equal to the gauges by hand: 10 + 20 + 30 + 40 + 50 + 60 =
  // 210. With the 300 bytes in flight it makes the 510 expected as known_transient_bytes.
  DumpCounters c{.send_serialize_ns = 1, .send_bytes = 2, .counter_bytes_received = 3, .send_count = 4, .send_ns = 5};
  c.gauges = {10, 20, 30, 40, 50, 60};
  c.gauge_sum = 210;
  return c;
}

// Holds one worker state that a test fills table by table and then hands to the dump builders.
// Nothing here keeps the tables in step: a task record, its place in a queue and its data are set
// separately. That lets a test build states that are only half there, such as an executing key
// without a record.
class DumpContents : public ::testing::Test {
 public:
  WorkerStateData s{"tcp://10.0.0.1:7000", 3, core::worker::SpillSettings{}};

  // Fills the task table only; the caller puts the key into executing, ready or waiting itself. An
  // earlier record of the same key is replaced. The returned reference points into the table, so
  // that a caller can add to the record, as is done with release_on_complete below.
  WorkerTaskData& task(std::string_view key, WorkerTaskState state, std::vector<std::string_view> deps = {}) {
    WorkerTaskData t;
    t.key = key;
    t.state = state;
    for (auto d : deps) t.dependencies.insert(d);
    return tables_for_setup(s).tasks[core::TaskKey(key)] = std::move(t);
  }
  // The size the dump reports is nbytes and not the length of the stored value, so a test can
  // claim any size, even a negative one, without allocating it.
  void in_memory(std::string_view key, std::optional<std::int64_t> nbytes) {
    tables_for_setup(s).data.emplace(key, value_of(key));
    if (nbytes) tables_for_setup(s).data_sizes[core::TaskKey(key)] = *nbytes;
  }

  // A worker with something in every table.
  void populate() {
    // No task is Released, so that one state has a count of 0 beside the others. The key c gets
    // data further down but no record here.
    task("a", WorkerTaskState::Memory);
    task("b", WorkerTaskState::Memory);
    task("x", WorkerTaskState::Executing, {"a"});
    task("r", WorkerTaskState::Ready, {"b"});
    task("w", WorkerTaskState::Waiting);
    task("d", WorkerTaskState::WaitingOnDisk);
    task("s", WorkerTaskState::Disk);
    task("e", WorkerTaskState::Error);
    tables_for_setup(s).executing.insert("x");
    tables_for_setup(s).ready.push(ReadyTask{"r", {}}, {});
    tables_for_setup(s).waiting.insert("w");
    tables_for_setup(s).waiting_on_disk.push(ReadyTask{"d", {}}, {});
    in_memory("a", 5000);
    in_memory("b", 7000);
    // The negative size here, the -1 of u and the key gone, which has no spill entry, are there
    // for the byte sums: such keys must add 0 and not lower a total.
    in_memory("c", -3);
    tables_for_setup(s).spilled[core::TaskKey("s")] = SpilledEntry{"/spill/s", 900};
    tables_for_setup(s).spilled[core::TaskKey("u")] = SpilledEntry{"/spill/u", -1};
    tables_for_setup(s).dependents[core::TaskKey("a")] = {"x"};
    tables_for_setup(s).pending_sends[core::TaskKey("b")] = {};
    tables_for_setup(s).spilling = {"a", "c"};
    tables_for_setup(s).unspilling = {"s", "u", "gone"};
    tables_for_setup(s).receiving_to_disk = {"q"};
    tables_for_setup(s).freed_while_spilling = {"f1"};
    tables_for_setup(s).transfer_startstops[core::TaskKey("t")] = {};
    // The managed bytes equal 5000 + 7000. The figures that follow are chosen so that the
    // fractions are exact in floating point: 20000 / 40000 is 0.5 and 25000 / 100000 is 0.25,
    // which is why they can be compared with plain equality.
    tables_for_setup(s).managed_bytes = 12000;
    tables_for_setup(s).process_memory_bytes = 20000;
    tables_for_setup(s).memory_limit = 40000;
    tables_for_setup(s).cgroup_memory_max = 100000;
    tables_for_setup(s).cgroup_current_bytes = 50000;
    tables_for_setup(s).cgroup_nonreclaimable_bytes = 25000;
    tables_for_setup(s).paused = true;
    tables_for_setup(s).pause_count = 2;
    tables_for_setup(s).paused_since = 99;
    tables_for_setup(s).spill_count = 7;
    tables_for_setup(s).recv_count = 8;
    tables_for_setup(s).recv_deserialize_ns = 9;
    tables_for_setup(s).deserialize_ns = 11;
  }
};

TEST_F(DumpContents, TheFullFormHasEveryMemberSortedAndItsFigures) {
  populate();
  // The checks run on the parsed text and not on the built value, so they cover the serializer's
  // sorting as well as the builder's members.
  const json::object d = round_trip(build_locked_dump(s, snapshot(), counters(), 1234, still_clock));
  expect_sorted(d);
  EXPECT_EQ(names(d), kFullTop);
  EXPECT_EQ(d.at("kind"), "zelkor_worker_sigterm_dump");
  EXPECT_EQ(d.at("signal"), "SIGTERM");
  EXPECT_EQ(d.at("worker"), "tcp://10.0.0.1:7000");
  EXPECT_EQ(d.at("pid"), 4242);
  EXPECT_EQ(d.at("timestamp_ns"), 1'700'000'000'000'000'000ull);
  EXPECT_EQ(d.at("state_lock_acquired"), true);
  EXPECT_EQ(d.at("state_lock_timeout_ms"), 50);
  EXPECT_EQ(d.at("state_lock_wait_ns"), 1234);

  const auto& m = d.at("memory").as_object();
  EXPECT_EQ(names(m), with(kGauges, {"allocator", "cgroup_current_bytes", "cgroup_memory_max_bytes",
                                     "cgroup_nonreclaimable_bytes", "cgroup_nonreclaimable_fraction",
                                     "cgroup_nonreclaimable_minus_managed_bytes", "fresh_effective_memory_bytes",
                                     "fresh_rss_bytes", "inbound_in_flight_bytes", "known_transient_bytes",
                                     "limit_bytes", "managed_bytes", "pressure_fraction", "rss_minus_managed_bytes",
                                     "rss_minus_managed_minus_transient_bytes", "worker_process_rss_bytes"}));
  EXPECT_TRUE(m.at("allocator").is_null());
  EXPECT_EQ(m.at("cgroup_memory_max_bytes"), 100000);
  EXPECT_EQ(m.at("cgroup_current_bytes"), 50000);
  EXPECT_EQ(m.at("cgroup_nonreclaimable_fraction").as_double(), 0.25);
  // 25000 nonreclaimable bytes less the 12000 managed ones.
  EXPECT_EQ(m.at("cgroup_nonreclaimable_minus_managed_bytes"), 13000);
  // This is the process figure held in the state, as the snapshot brings no fresh resident size.
  // Divided by the limit of 40000 it gives the pressure of 0.5.
  EXPECT_EQ(m.at("fresh_effective_memory_bytes"), 20000);
  EXPECT_EQ(m.at("pressure_fraction").as_double(), 0.5);
  EXPECT_EQ(m.at("known_transient_bytes"), 510);
  EXPECT_EQ(m.at("inbound_in_flight_bytes"), 300);
  // Both differences start from the fresh resident size and not from the process figure in the
  // state; 20000 - 12000 would have given 8000.
  EXPECT_EQ(m.at("rss_minus_managed_bytes"), 0);
  EXPECT_EQ(m.at("rss_minus_managed_minus_transient_bytes"), 0);
  EXPECT_EQ(m.at("unspill_decompressed_bytes"), 60);
  EXPECT_EQ(m.at("limit_bytes"), 40000);

  const auto& st = d.at("state").as_object();
  EXPECT_EQ(names(st), (std::set<std::string>{"data", "data_sizes", "dependents", "executing", "nthreads",
                                              "pause_count", "paused", "paused_since", "pending_sends", "ready",
                                              "spilled", "tasks", "transfer_startstops", "unspill_startstops",
                                              "waiting", "waiting_on_disk"}));
  EXPECT_EQ(st.at("data"), 3);
  EXPECT_EQ(st.at("data_sizes"), 3);
  EXPECT_EQ(st.at("tasks"), 8);
  EXPECT_EQ(st.at("nthreads"), 3);
  EXPECT_EQ(st.at("paused"), true);
  EXPECT_EQ(st.at("paused_since"), 99);
  EXPECT_EQ(st.at("transfer_startstops"), 1);

  const auto& counts = d.at("task_state_counts").as_object();
  EXPECT_EQ(names(counts), kTaskStateNames);
  // These are a and b. The key c is in data too, but without a task record it has no state to be
  // counted under.
  EXPECT_EQ(counts.at("memory"), 2);
  EXPECT_EQ(counts.at("released"), 0);
  const auto& state_samples = d.at("task_state_samples").as_object();
  EXPECT_EQ(names(state_samples), kTaskStateNames);
  EXPECT_EQ(strings(state_samples.at("memory")), (std::vector<std::string>{"a", "b"}));

  const auto& io = d.at("active_io").as_object();
  EXPECT_EQ(names(io), (std::set<std::string>{"freed_while_receiving", "freed_while_spilling",
                                              "freed_while_unspilling", "landed_while_freed", "receiving_to_disk",
                                              "restored_while_spilling", "restored_while_unspilling", "spilling",
                                              "spilling_bytes", "unspilling", "unspilling_bytes"}));
  // The count takes the keys of the set as they are, while the byte sum looks up a size for each:
  // 5000 for a and 0 for c. On the unspilling side s gives 900, and u and gone give 0.
  EXPECT_EQ(io.at("spilling"), 2);
  EXPECT_EQ(io.at("spilling_bytes"), 5000) << "a negative recorded size counts as 0";
  EXPECT_EQ(io.at("unspilling_bytes"), 900) << "negative sizes and keys not on disk add nothing";
  EXPECT_EQ(io.at("freed_while_spilling"), 1);

  const auto& spill = d.at("spill").as_object();
  EXPECT_EQ(spill.size(), 19u);
  // The -3 of c takes nothing off: the figure is 5000 + 7000 and not 11997.
  EXPECT_EQ(spill.at("data_in_memory_bytes"), 12000);
  EXPECT_EQ(spill.at("spill_count"), 7);
  EXPECT_EQ(spill.at("deserialize_ns"), 11);
  // a is spilling, b pending a send, c too small: nothing can be spilled.
  EXPECT_EQ(spill.at("spillable_estimate_count"), 0);
  // All three sized keys are looked at although none qualifies. This figure tells how far the scan
  // came, not how many keys it accepted.
  EXPECT_EQ(spill.at("spillable_estimate_scanned"), 3);
  EXPECT_EQ(spill.at("spillable_estimate_truncated"), false);

  const auto& transfer = d.at("transfer").as_object();
  EXPECT_EQ(names(transfer), (std::set<std::string>{"counter_bytes_received", "deserialize_ns", "recv_bytes",
                                                    "recv_count", "recv_ns", "send_bytes", "send_count",
                                                    "send_ns", "send_serialize_ns"}));
  // The state holds two deserialize times, and both appear under this one name:
  // recv_deserialize_ns, 9, under transfer and deserialize_ns, 11, under spill.
  EXPECT_EQ(transfer.at("deserialize_ns"), 9) << "the receive path's, not the unspill one";
  EXPECT_EQ(transfer.at("counter_bytes_received"), 3);

  const auto& samples = d.at("samples").as_object();
  EXPECT_EQ(names(samples), (std::set<std::string>{"executing", "waiting", "ready", "waiting_on_disk", "spilling",
                                                   "unspilling", "receiving_to_disk"}));
  // The key gone is listed although it is not on disk, because the sample shows the keys of the
  // set without looking them up elsewhere.
  EXPECT_EQ(strings(samples.at("unspilling")), (std::vector<std::string>{"gone", "s", "u"}));
  EXPECT_EQ(strings(samples.at("ready")), (std::vector<std::string>{"r"}));

  // Keys without a recorded size are passed over uncounted.
  EXPECT_EQ(d.at("top_in_memory_scanned"), 3);
  // The lists start with the largest size, so b leads. They show a size as it was recorded, -1 for
  // u, unlike the byte sums, where it counts as 0.
  EXPECT_EQ(d.at("top_in_memory").as_array().front(), (json::object{{"key", "b"}, {"nbytes", 7000}}));
  EXPECT_EQ(d.at("top_spilled").as_array().back(), (json::object{{"key", "u"}, {"nbytes", -1}}));
}

TEST_F(DumpContents, AnIdleWorkerWithoutALimit) {
  // With untouched tables and default arguments, counts come out as 0 and lists as empty. A limit
  // that is not set is null, and so is a fraction that would have to be divided by it.
  const json::object d = round_trip(build_locked_dump(s, DumpSnapshot{}, DumpCounters{}, 0, still_clock));
  EXPECT_EQ(names(d), kFullTop);
  for (const auto& [name, count] : d.at("task_state_counts").as_object()) EXPECT_EQ(count, 0) << name;
  for (const auto& [name, sample] : d.at("samples").as_object()) EXPECT_TRUE(sample.as_array().empty()) << name;
  EXPECT_TRUE(d.at("top_in_memory").as_array().empty());
  EXPECT_EQ(d.at("top_in_memory_scanned"), 0);
  EXPECT_EQ(d.at("top_spilled_truncated"), false);
  const auto& spill = d.at("spill").as_object();
  EXPECT_EQ(spill.at("spillable_estimate_count"), 0);
  EXPECT_EQ(spill.at("spillable_estimate_bytes"), 0);
  EXPECT_EQ(spill.at("spillable_estimate_scanned"), 0);
  EXPECT_EQ(spill.at("spillable_estimate_truncated"), false);
  const auto& m = d.at("memory").as_object();
  for (auto name : {"limit_bytes", "pressure_fraction", "cgroup_memory_max_bytes", "cgroup_nonreclaimable_fraction",
                    "allocator"}) {
    EXPECT_TRUE(m.at(name).is_null()) << name;
  }
  EXPECT_TRUE(d.at("state").as_object().at("paused_since").is_null());
}

TEST_F(DumpContents, TheMinimalFormReadsOnlyItsArguments) {
  populate();
  // The state is filled but not passed in, and the address differs from the one in the state, so a
  // value taken from there would show. The wait of 50,000,001 ns lies just past the timeout of 50
  // ms.
  const json::object d = round_trip(build_minimal_dump("tcp://given:1", snapshot(), counters(), 50'000'001));
  expect_sorted(d);
  EXPECT_EQ(names(d), (std::set<std::string>{"kind", "memory", "pid", "signal", "state_lock_acquired",
                                             "state_lock_timeout_ms", "state_lock_wait_ns", "timestamp_ns",
                                             "transfer", "worker"}));
  EXPECT_EQ(d.at("worker"), "tcp://given:1");
  EXPECT_EQ(d.at("state_lock_acquired"), false);
  EXPECT_EQ(d.at("state_lock_wait_ns"), 50'000'001);
  const auto& m = d.at("memory").as_object();
  EXPECT_EQ(names(m), with(kGauges, {"allocator", "fresh_rss_bytes", "inbound_in_flight_bytes",
                                     "known_transient_bytes", "cgroup_memory_max_bytes", "cgroup_current_bytes",
                                     "cgroup_nonreclaimable_bytes", "cgroup_nonreclaimable_fraction"}));
  // No sample: the state's cached control-group figures are not read.
  EXPECT_TRUE(m.at("cgroup_memory_max_bytes").is_null());
  EXPECT_EQ(m.at("cgroup_current_bytes"), 0);
  EXPECT_EQ(m.at("cgroup_nonreclaimable_bytes"), 0);
  EXPECT_TRUE(m.at("cgroup_nonreclaimable_fraction").is_null());
  // The 300 bytes in flight and the gauge sum of 210 both come from the arguments, so this figure
  // can be given without the state.
  EXPECT_EQ(m.at("known_transient_bytes"), 510);
  // Of the receive figures only the byte counter is here, as it belongs to the counters; the
  // others of the full form would need the state.
  EXPECT_EQ(names(d.at("transfer").as_object()),
            (std::set<std::string>{"counter_bytes_received", "send_bytes", "send_count", "send_ns",
                                   "send_serialize_ns"}));

  DumpSnapshot sampled = snapshot();
  // 250 / 1000 gives the fraction of 0.25 expected below.
  sampled.cgroup = CgroupSample{.memory_max = 1000, .current_bytes = 600, .nonreclaimable_bytes = 250};
  sampled.allocator = AllocatorSnapshot{.arena_bytes = 1, .releasable_top_bytes = 6};
  const json::object d2 = round_trip(build_minimal_dump("a", sampled, counters(), 0));
  const auto& m2 = d2.at("memory").as_object();
  EXPECT_EQ(m2.at("cgroup_memory_max_bytes"), 1000);
  EXPECT_EQ(m2.at("cgroup_nonreclaimable_fraction").as_double(), 0.25);
  const auto& alloc = m2.at("allocator").as_object();
  // Only two fields were set, so those left at their defaults are written as well.
  EXPECT_EQ(alloc.size(), 8u);
  EXPECT_EQ(alloc.at("kind"), "glibc_mallinfo2_limited");
  EXPECT_EQ(alloc.at("releasable_top_bytes"), 6);
}

TEST_F(DumpContents, ASampleInTheFullFormOverridesTheStatesCachedControlGroupFigures) {
  populate();
  DumpSnapshot sampled = snapshot();
  // The sample lacks a maximum but has the other figures, which shows that each one overrides its
  // cached counterpart separately.
  sampled.cgroup = CgroupSample{.memory_max = std::nullopt, .current_bytes = 1, .nonreclaimable_bytes = 30000};
  sampled.fresh_rss_bytes = 32000;
  // m is a copy, since the parsed dump is a temporary that ends with this statement and a
  // reference into it would dangle.
  const auto m = round_trip(build_locked_dump(s, sampled, counters(), 0, still_clock)).at("memory").as_object();
  EXPECT_EQ(m.at("cgroup_memory_max_bytes"), 100000) << "a sample without a maximum keeps the cached one";
  EXPECT_EQ(m.at("cgroup_current_bytes"), 1);
  EXPECT_EQ(m.at("cgroup_nonreclaimable_bytes"), 30000);
  // The fresh size of 32000 takes the place of the state's 20000. Less the 12000 managed bytes it
  // leaves 20000, and less the 510 known transient bytes 19490.
  EXPECT_EQ(m.at("fresh_effective_memory_bytes"), 32000);
  EXPECT_EQ(m.at("rss_minus_managed_bytes"), 20000);
  EXPECT_EQ(m.at("rss_minus_managed_minus_transient_bytes"), 20000 - 510);
}

// Each case puts one key v in memory and arranges one circumstance around it. To count, v needs at
// least 1,024 bytes and must be neither in the middle of a spill nor pending a send. It must also
// not be needed by a task that is executing, ready or waiting on disk; a task that is merely
// waiting does not hold it back.
TEST_F(DumpContents, WhatTheSpillableEstimateCounts) {
  struct Case {
    const char* what;
    std::int64_t nbytes;
    std::function<void(DumpContents&)> arrange;
    bool counts;
  } cases[] = {
      {"1,024 bytes, nothing else", 1024, [](DumpContents&) {}, true},
      {"1,023 bytes", 1023, [](DumpContents&) {}, false},
      {"being spilled", 4096, [](DumpContents& t) { tables_for_setup(t.s).spilling.insert("v"); }, false},
      {"pending a send", 4096,
       [](DumpContents& t) { tables_for_setup(t.s).pending_sends[core::TaskKey("v")] = {}; }, false},
      {"input of an executing task", 4096,
       [](DumpContents& t) {
         // Both steps are needed: the executing set names the task, and the task's record is where
         // its dependency on v is found.
         t.task("x", WorkerTaskState::Executing, {"v"});
         tables_for_setup(t.s).executing.insert("x");
       },
       false},
      {"released when an executing task completes", 4096,
       [](DumpContents& t) {
         // Here v is not a dependency at all and is named only in release_on_complete, so the
         // estimate has to look at both lists of an executing task.
         t.task("x", WorkerTaskState::Executing).release_on_complete.insert("v");
         tables_for_setup(t.s).executing.insert("x");
       },
       false},
      {"input of a ready task", 4096,
       [](DumpContents& t) {
         t.task("r", WorkerTaskState::Ready, {"v"});
         tables_for_setup(t.s).ready.push(ReadyTask{"r", {}}, {});
       },
       false},
      {"input of a task waiting on disk", 4096,
       [](DumpContents& t) {
         t.task("d", WorkerTaskState::WaitingOnDisk, {"v"});
         tables_for_setup(t.s).waiting_on_disk.push(ReadyTask{"d", {}}, {});
       },
       false},
      {"input of a merely waiting task", 4096,
       [](DumpContents& t) {
         t.task("w", WorkerTaskState::Waiting, {"v"});
         tables_for_setup(t.s).waiting.insert("w");
       },
       true},
      {"an executing task without a record protects nothing", 4096,
       [](DumpContents& t) { tables_for_setup(t.s).executing.insert("x"); }, true},
  };
  for (const auto& c : cases) {
    // Each case starts from a new state, or tables filled by the case before could still protect
    // v.
    s = WorkerStateData{"tcp://10.0.0.1:7000", 3, core::worker::SpillSettings{}};
    in_memory("v", c.nbytes);
    c.arrange(*this);
    const auto spill = round_trip(build_locked_dump(s, {}, {}, 0, still_clock)).at("spill").as_object();
    EXPECT_EQ(spill.at("spillable_estimate_count"), c.counts ? 1 : 0) << c.what;
    EXPECT_EQ(spill.at("spillable_estimate_bytes"), c.counts ? c.nbytes : 0) << c.what;
    // v is scanned in the refused cases as well, so a count of 0 comes from the rule and not from
    // a scan that missed the key.
    EXPECT_EQ(spill.at("spillable_estimate_scanned"), 1) << c.what;
  }
}

TEST_F(DumpContents, TopListsKeepTheTwentyLargestInSizeThenKeyOrder) {
  // 21 candidates: 20 of 100 bytes and one smaller; equal sizes by key, a
  // prefix before its extensions.
  for (int i = 0; i < 19; ++i) in_memory(fmt::format("k{:02}", i), 100);
  in_memory("k", 100);
  in_memory("small", 99);
  in_memory("big", 1 << 20);
  // There are 22 keys, so two must drop out: small for its size, and k18 as the last in key order
  // among the twenty keys of 100 bytes. What remains is big, k and k00 to k17, which puts k17 at
  // index 19.
  const json::object d = round_trip(build_locked_dump(s, {}, {}, 0, still_clock));
  const auto& top = d.at("top_in_memory").as_array();
  ASSERT_EQ(top.size(), 20u);
  EXPECT_EQ(top[0].at("key"), "big");
  EXPECT_EQ(top[1].at("key"), "k");
  EXPECT_EQ(top[2].at("key"), "k00");
  EXPECT_EQ(top[19].at("key"), "k17");
  // The two keys that did not make the list are still counted as scanned.
  EXPECT_EQ(d.at("top_in_memory_scanned"), 22);
  for (const auto& item : top) EXPECT_NE(item.at("key"), "small");
}

TEST_F(DumpContents, SamplesHoldFiftySortedKeys) {
  for (int i = 0; i < 200; ++i) {
    // Keys go in from t199 down to t000, so a sample that merely followed insertion order would
    // fail the sorting check.
    const std::string key = fmt::format("t{:03}", 199 - i);
    tables_for_setup(s).waiting.insert(core::TaskKey(key));
    task(key, WorkerTaskState::Waiting);
  }
  const json::object d = round_trip(build_locked_dump(s, {}, {}, 0, still_clock));
  // The same keys are reached by two routes, the waiting set and the states in the task records.
  // Each route finds 200 keys and has to cut them to 50.
  for (const auto& sample : {d.at("samples").as_object().at("waiting"), d.at("task_state_samples").as_object().at("waiting")}) {
    const auto keys = strings(sample);
    EXPECT_EQ(keys.size(), 50u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // is_sorted accepts equal neighbours, so duplicates are ruled out separately. Which 50 of the
    // 200 keys are taken is left open.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 50u);
  }
  EXPECT_EQ(d.at("task_state_counts").as_object().at("waiting"), 200);
  EXPECT_TRUE(sorted_sample(s.view().tasks(), WorkerTaskState::Memory).empty());
}

// A clock that stands still for `steady` reads and then jumps past any
// budget.
MonotonicNs clock_spent_after(int steady) {
  // The counter sits behind a shared pointer so that copies of the clock count together; held by
  // value, each copy would count its own reads. steady must be at least 1: the deadline is taken
  // from the first read, and a deadline based on the time after the jump would not be passed.
  auto reads = std::make_shared<int>(0);
  return [reads, steady] { return ++*reads <= steady ? 1000 : std::uint64_t{1} << 62; };
}

TEST_F(DumpContents, TheScansShareOneBudget) {
  // With 100 keys the scan checks the clock at entries 0 and 64 and no further, which the read
  // counts below depend on. At 2000 bytes each key is also above the estimate's minimum of 1,024.
  for (int i = 0; i < 100; ++i) in_memory(fmt::format("m{}", i), 2000);
  for (int i = 0; i < 10; ++i)
    tables_for_setup(s).spilled[core::TaskKey(fmt::format("s{}", i))] = SpilledEntry{"/p", 10};
  // Reads: the deadline, then the in-memory scan's checks at 0 and 64.
  const json::object d = round_trip(build_locked_dump(s, {}, {}, 0, clock_spent_after(2)));
  // The third read comes at entry 64 and finds the time gone, so entries 0 to 63 were taken. The
  // best twenty of these are still reported: a scan cut short gives a partial list marked as
  // truncated, not an empty one.
  EXPECT_EQ(d.at("top_in_memory_scanned"), 64);
  EXPECT_EQ(d.at("top_in_memory_truncated"), true);
  EXPECT_EQ(d.at("top_in_memory").as_array().size(), 20u);
  // The spilled scan stops at its very first check although ten entries are there. The truncated
  // mark is what tells this empty list from that of a worker with nothing on disk.
  EXPECT_EQ(d.at("top_spilled_scanned"), 0);
  EXPECT_EQ(d.at("top_spilled_truncated"), true);
  EXPECT_TRUE(d.at("top_spilled").as_array().empty());
  const auto& spill = d.at("spill").as_object();
  EXPECT_EQ(spill.at("spillable_estimate_scanned"), 0);
  EXPECT_EQ(spill.at("spillable_estimate_truncated"), true);
  // Counts and samples are not bounded by it.
  EXPECT_EQ(d.at("state").as_object().at("data"), 100);

  // With time left for the top lists, the estimate stops at its own check
  // and keeps what it counted: deadline, 2 + 1 scan checks, estimate checks
  // at 0 and 64 of the in-memory table.
  const json::object d2 = round_trip(build_locked_dump(s, {}, {}, 0, clock_spent_after(5)));
  EXPECT_EQ(d2.at("top_in_memory_truncated"), false);
  EXPECT_EQ(d2.at("top_spilled_scanned"), 10);
  EXPECT_EQ(d2.at("spill").as_object().at("spillable_estimate_scanned"), 64);
  // Every scanned key qualifies, as each has 2000 bytes and no task is there to protect it, so the
  // count equals the number scanned.
  EXPECT_EQ(d2.at("spill").as_object().at("spillable_estimate_count"), 64);
  EXPECT_EQ(d2.at("spill").as_object().at("spillable_estimate_truncated"), true);

  // A budget spent while the protected set is built (at the second
  // executing task) abandons the estimate with nothing scanned.
  for (auto key : {"x1", "x2"}) {
    task(key, WorkerTaskState::Executing);
    tables_for_setup(s).executing.insert(key);
  }
  // The first four reads go as before, but the estimate now reads the clock for each executing
  // task first. The fifth read falls on one of them and the sixth, on the other, finds the time
  // gone. Scanning with a half-built protected set could count a key that a running task needs, so
  // no key is scanned.
  const json::object d3 = round_trip(build_locked_dump(s, {}, {}, 0, clock_spent_after(5)));
  EXPECT_EQ(d3.at("top_spilled_truncated"), false);
  EXPECT_EQ(d3.at("spill").as_object().at("spillable_estimate_scanned"), 0);
  EXPECT_EQ(d3.at("spill").as_object().at("spillable_estimate_count"), 0);
  EXPECT_EQ(d3.at("spill").as_object().at("spillable_estimate_truncated"), true);
}

}  // namespace
}  // namespace zelkor::worker::death_dump
