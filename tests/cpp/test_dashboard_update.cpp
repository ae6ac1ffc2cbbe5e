// The live-update record and its producer, from a small scheduler state, a
// span ring of the test's own and counter readings the test chooses.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "async_test_support.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/task_set.hpp"
#include "scheduler/dashboard/producer.hpp"
#include "scheduler/dashboard/update.hpp"
#include "scheduler_fixture.hpp"
#include "core/scheduler/table_setup.hpp"

using zelkor::core::scheduler::testing::TableSetup;

namespace zelkor::scheduler::dashboard {
namespace {

using core::scheduler::testing::tables_for_setup;

namespace json = boost::json;
using core::scheduler::testing::SchedulerTest;
using core::scheduler::testing::keys;
using core::scheduler::testing::spec;

// Goes through the JSON text and back, so the tests check what a browser would get rather than the
// struct. If serialising fails, the failure is recorded and "{}" stands in, so a later at() on a
// field throws instead of reading an error as a value.
json::object parsed(const DashboardUpdate& u) {
  auto text = dashboard_update_json(u);
  EXPECT_TRUE(text.has_value()) << text.error().message;
  return json::parse(text.value_or("{}")).as_object();
}

// Boost.JSON objects iterate in insertion order, and parsing inserts in text order, so this is the
// order in which the fields were written. Comparing two objects with == ignores order, which is
// why order needs a check of its own.
std::vector<std::string> key_order(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

// Times follow from the id: span 2 runs from 20 to 25 ns. The expected rows in the span stream
// test spell these numbers out, so changing the factors here breaks them.
core::SpanEvent span(std::uint64_t id, const char* name) {
  core::SpanEvent s;
  s.span_id = id;
  s.name = core::SpanName::copy(name);
  s.start_ns = id * 10;
  s.end_ns = id * 10 + 5;
  return s;
}

// One successful compute interval of 1000 ns on "w1", starting at at_ns. Tests change the returned
// event when they need a failed task.
core::scheduler::TaskStreamEvent stream_event(std::string key, std::uint64_t at_ns) {
  core::scheduler::TaskStreamEvent e;
  e.key = core::TaskKey(key);
  e.worker = core::WorkerAddress("w1");
  e.startstops.push_back(core::Startstop{core::StartstopAction::Compute, at_ns, at_ns + 1000});
  return e;
}

// The producer lives as long as the fixture and remembers earlier builds (counter snapshots,
// history, what was already sent). The build() calls in one test are therefore a sequence, and
// their number and order matter.
class DashboardUpdateTest : public SchedulerTest {
 protected:
  core::SpanRecorder spans_;
  CloudCell cloud_;
  UpdateProducer producer_;
  ProducerReadings readings_;

  // The clock starts at 1000, so the first default build samples at 1100. The 64 bytes of total
  // memory come back as "memory_total" in the status.
  DashboardUpdateTest() {
    spans_.enable(100'000);
    readings_.sample.timestamp_ns = 1'000;
    readings_.sample.total_memory_bytes = 64;
  }
  // One update, the sample taken `step_ns` after the previous one.
  DashboardUpdate build(std::uint64_t step_ns = 100) {
    // The clock moves before the build, so afterwards readings_ still holds the time of the sample
    // just taken. Tests use that to place events relative to the next sample; a step of 0 repeats
    // the previous timestamp.
    readings_.sample.timestamp_ns += step_ns;
    return producer_.build(state(), readings_, spans_, cloud_);
  }
};

TEST_F(DashboardUpdateTest, EmptyClusterGivesEmptyArraysZeroStatusAndNullMetric) {
  const json::object u = parsed(build());
  // Pins the order of the top-level fields as well as their names.
  EXPECT_EQ(key_order(u), (std::vector<std::string>{"status", "workers", "task_stream", "worker_activity",
                                                    "scheduler_stream", "client_stream", "scheduler_timeseries",
                                                    "client_timeseries", "latest_client_metric",
                                                    "active_client_phases", "prefixes", "graph_generation"}));
  for (const char* empty : {"workers", "task_stream", "worker_activity", "client_timeseries", "active_client_phases",
                            "prefixes", "scheduler_stream", "client_stream"}) {
    EXPECT_TRUE(u.at(empty).as_array().empty()) << empty;
  }
  EXPECT_TRUE(u.at("latest_client_metric").is_null());
  // An unknown cloud and region are written as null rather than left out, while counts start at 0.
  EXPECT_EQ(u.at("status"), (json::object{{"workers", 0}, {"clients", 0}, {"tasks", 0}, {"tasks_processing", 0},
                                          {"tasks_memory", 0}, {"tasks_waiting", 0}, {"memory_total", 64},
                                          {"cloud", nullptr}, {"region", nullptr}, {"error_log_count", 0}}));
  // Even the first build, with no earlier reading to compare with, sends one point.
  EXPECT_EQ(u.at("scheduler_timeseries").as_array().size(), 1u);
}

TEST_F(DashboardUpdateTest, StatusWorkerRowsAndPrefixesFollowTheState) {
  add_worker("w1", 2);
  add_worker("w2", 1);
  // a-1 and a-2 can run at once; b-1 waits for a-1 and c-1 for a-2. Once a-1 finishes, a-2 and b-1
  // are processing, a-1 is in memory and c-1 waits, which gives the counts 2, 1 and 1 below.
  submit({spec("a-1"), spec("a-2"), spec("b-1", {"a-1"}), spec("c-1", {"a-2"})}, keys({"b-1", "c-1"}));
  // Asks the task where it was placed, so the test does not depend on the scheduler's choice. The
  // address is copied to a string first, because finishing the task changes the state it is read
  // from.
  finish(std::string(t("a-1").processing_on->view()), "a-1");
  // JSON has no NaN, so this reading has to come out as null.
  setup_w("w1").metrics.cpu_percent = std::nan("");
  setup_w("w1").metrics.spill_write_ns = 3;
  setup_w("w1").metrics.spill_fsync_ns = 4;
  setup_w("w1").instance_type = "m5.large";
  // As an unsigned number this is 2^64 - 5. The row must show 0, not that huge count.
  setup_w("w2").bytes_received = static_cast<std::uint64_t>(-5);  // a counter gone negative
  tables_for_setup(state()).worker_error_log_count = 2;

  const json::object u = parsed(build());
  const json::object& status = u.at("status").as_object();
  EXPECT_EQ(status.at("workers"), 2);
  EXPECT_EQ(status.at("clients"), 1);
  EXPECT_EQ(status.at("tasks"), 4);
  EXPECT_EQ(status.at("tasks_processing"), 2);
  EXPECT_EQ(status.at("tasks_memory"), 1);
  EXPECT_EQ(status.at("tasks_waiting"), 1);
  EXPECT_EQ(status.at("error_log_count"), 2);
  const json::array& rows = u.at("workers").as_array();
  ASSERT_EQ(rows.size(), 2u);
  // Pins the number of fields in a worker row; adding or removing one means changing this count
  // too.
  EXPECT_EQ(rows[0].as_object().size(), 55u);
  EXPECT_EQ(rows[0].at("address"), "w1");
  EXPECT_EQ(rows[0].at("instance_type"), "m5.large");
  EXPECT_TRUE(rows[0].at("cpu_percent").is_null());
  // Write and fsync time are added into one field: 3 + 4 = 7.
  EXPECT_EQ(rows[0].at("cumulative_spill_write_ns"), 7);
  EXPECT_TRUE(rows[1].at("instance_type").is_null());
  // No CPU reading was set for w2, and it shows as 0.0; null is what the NaN of w1 turns into.
  EXPECT_EQ(rows[1].at("cpu_percent"), 0.0);
  EXPECT_EQ(rows[1].at("bytes_received"), 0);
  // Only the sum is checked, since which worker got a-2 and which got b-1 is the scheduler's
  // choice.
  EXPECT_EQ(rows[0].at("tasks_processing").as_int64() + rows[1].at("tasks_processing").as_int64(), 2);
  std::vector<std::string> prefixes;
  for (const auto& p : u.at("prefixes").as_array()) prefixes.emplace_back(p.at("name").as_string());
  // a-1 and a-2 share the prefix "a", so four tasks give three entries.
  EXPECT_EQ(prefixes, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(u.at("graph_generation"), 1);
}

TEST_F(DashboardUpdateTest, TaskStreamIsDrainedAndCappedToTheNewest) {
  // With the failed task added below, 1501 events are recorded against a limit of 1000 rows. The
  // oldest 501, x-0 to x-500, fall away, so the first row is x-501 and the last is y-0.
  for (int i = 0; i < 1500; ++i) tables_for_setup(state()).task_stream.record(stream_event("x-" + std::to_string(i), 1'000'000));
  core::scheduler::TaskStreamEvent erred = stream_event("y-0", 2'000'000);
  erred.erred = true;
  // The quotes in the text check that it is escaped on the way out and comes back unchanged.
  erred.exception_text = "ValueError: \"bad\"";
  tables_for_setup(state()).task_stream.record(std::move(erred));

  const json::object u = parsed(build());
  const json::array& rows = u.at("task_stream").as_array();
  ASSERT_EQ(rows.size(), 1000u);
  EXPECT_EQ(rows.front().at("key"), "x-501");
  // A task that succeeded has no "exception_text" field at all, not a null one.
  EXPECT_EQ(key_order(rows.front().as_object()),
            (std::vector<std::string>{"key", "worker", "thread_id", "startstops", "erred"}));
  EXPECT_EQ(rows.front().at("erred"), false);
  EXPECT_EQ(rows.front().at("startstops"),
            (json::array{json::object{{"action", "compute"}, {"start_ns", 1'000'000}, {"stop_ns", 1'001'000}}}));
  EXPECT_EQ(rows.back().at("exception_text"), "ValueError: \"bad\"");
  EXPECT_FALSE(u.at("worker_activity").as_array().empty());

  // The build empties the whole stream, including the 501 events it did not send, so those do not
  // turn up in a later update. The activity rows are empty in the next update as well.
  EXPECT_TRUE(state().view().task_stream().empty());
  const json::object next = parsed(build());
  EXPECT_TRUE(next.at("task_stream").as_array().empty());
  EXPECT_TRUE(next.at("worker_activity").as_array().empty());
}

// Zero, NaN and negligible loads are left out of both the list and the sum: 2.0 + 0.5 + 0.5 is
// exactly 3.0, while one NaN let in would turn the sum into NaN. Equal loads are ordered by name,
// so "a" precedes "b" although it was inserted later. Transfer and disk cores are not part of
// compute_cores.
TEST(WorkerActivityRowTest, KeepsBusyPrefixesLargestFirstAndSumsThem) {
  core::scheduler::WorkerActivityAccum bucket;
  bucket.prefixes[core::SharedText("b")] = 0.5;
  bucket.prefixes[core::SharedText("a")] = 0.5;
  bucket.prefixes[core::SharedText("big")] = 2.0;
  bucket.prefixes[core::SharedText("idle")] = 0.0;
  bucket.prefixes[core::SharedText("tiny")] = 1e-10;
  bucket.prefixes[core::SharedText("nan")] = std::nan("");
  bucket.transfer_cores = 0.25;
  bucket.disk_cores = 0.125;
  const WorkerActivityRow row = worker_activity_row(1'000'000'000, bucket);
  // A bucket covers half a second, so one starting at 1.0 s ends at 1.5 s.
  EXPECT_EQ(row.end_ns, 1'500'000'000u);
  std::vector<std::string> names;
  for (const auto& p : row.prefixes) names.push_back(p.prefix);
  EXPECT_EQ(names, (std::vector<std::string>{"big", "a", "b"}));
  EXPECT_EQ(row.compute_cores, 3.0);
  EXPECT_EQ(row.transfer_cores, 0.25);

  // A bucket with nothing but idle prefixes still gives a row, with an empty list and a sum of 0.
  core::scheduler::WorkerActivityAccum quiet;
  quiet.prefixes[core::SharedText("idle")] = 0.0;
  const WorkerActivityRow none = worker_activity_row(0, quiet);
  EXPECT_TRUE(none.prefixes.empty());
  EXPECT_EQ(none.compute_cores, 0.0);
}

// The part of the name before the first dot picks the stream and is cut off. "scheduler.metrics"
// and "worker.idle" must show up in neither stream.
TEST_F(DashboardUpdateTest, SpanStreamsCarryOnlyNewSpansWithShortNames) {
  spans_.record(span(1, "scheduler.metrics"));
  core::SpanEvent flush = span(2, "scheduler.sender.flush_worker");
  // Count and metadata are set on this span only. The "transition" row below lacks both fields,
  // which shows that unset ones are omitted rather than written as 0 or empty.
  flush.count = 3;
  flush.metadata = {{"bytes", "10"}};
  spans_.record(flush);
  spans_.record(span(3, "scheduler.transition"));
  core::SpanEvent gather = span(4, "client.gather.wait");
  gather.trace_id = 9;
  gather.keys = {core::TaskKey("k-1")};
  spans_.record(gather);
  spans_.record(span(5, "worker.idle"));

  const json::object u = parsed(build());
  EXPECT_EQ(u.at("scheduler_stream"),
            (json::array{json::object{{"name", "sender.flush_worker"}, {"start_ns", 20}, {"stop_ns", 25},
                                      {"count", 3}, {"metadata", json::array{json::array{"bytes", "10"}}}},
                         json::object{{"name", "transition"}, {"start_ns", 30}, {"stop_ns", 35}}}));
  EXPECT_EQ(u.at("client_stream"),
            (json::array{json::object{{"name", "gather.wait"}, {"start_ns", 40}, {"stop_ns", 45},
                                      {"trace_id", 9}, {"keys", json::array{"k-1"}}}}));

  // Nothing was recorded since the last build, so both streams are empty; the span recorded next
  // must then arrive alone, without the earlier ones.
  const json::object again = parsed(build());
  EXPECT_TRUE(again.at("scheduler_stream").as_array().empty());
  EXPECT_TRUE(again.at("client_stream").as_array().empty());
  spans_.record(span(6, "scheduler.decide_worker"));
  const json::object later = parsed(build());
  ASSERT_EQ(later.at("scheduler_stream").as_array().size(), 1u);
  EXPECT_EQ(later.at("scheduler_stream").at(0).at("name"), "decide_worker");
}

TEST_F(DashboardUpdateTest, CounterGrowthSurvivesAResetAndCountsAFlushUnderWay) {
  readings_.busy.busy = 1000;
  readings_.busy.graph = 50;
  readings_.busy.sender_busy = 300;
  // This build only sets the snapshot that the next one measures growth from, so its result is
  // dropped.
  build();
  readings_.busy.busy = 1700;
  // The reading fell from 50 to 20. The growth must be 0, not the wrapped result of an unsigned
  // subtraction.
  readings_.busy.graph = 20;  // reset since, then grown a little
  readings_.busy.sender_busy = 300;
  // The last sample was at 1100, so the flush starts at 1140 and has run for 60 ns at the next
  // sample, 1200. The counter itself has not grown, so all 60 ns of sender_busy_ns come from the
  // flush under way.
  readings_.sender_flush_started_ns = readings_.sample.timestamp_ns + 40;  // 60 ns before the next sample
  readings_.tasks_completed = 12;
  json::object point = parsed(build()).at("scheduler_timeseries").at(0).as_object();
  EXPECT_EQ(point.at("busy_ns"), 700);
  EXPECT_EQ(point.at("graph_ns"), 0);
  EXPECT_EQ(point.at("sender_busy_ns"), 60);
  EXPECT_EQ(point.at("tasks_completed"), 12);
  EXPECT_EQ(point.size(), 19u);

  // The snapshot moved to the reset reading: growth counts from there.
  readings_.busy.graph = 25;
  readings_.sender_flush_started_ns = 0;
  readings_.busy.sender_busy = 450;  // the flush ended after 150 ns
  point = parsed(build()).at("scheduler_timeseries").at(0).as_object();
  EXPECT_EQ(point.at("graph_ns"), 5);
  // The flush added 450 - 300 = 150 ns to the counter, but 60 of them were reported in the
  // previous point. Only the other 90 are due now; otherwise the running flush would be counted
  // twice.
  EXPECT_EQ(point.at("sender_busy_ns"), 90);
  EXPECT_EQ(point.at("busy_ns"), 0);
}

TEST_F(DashboardUpdateTest, HistoryKeepsThreeThousandPointsAndSendsOnlyNewOnes) {
  // Fills the history to its limit, so the build after the loop must drop an old point to make
  // room.
  for (std::size_t i = 0; i < kHistoryCapacity; ++i) build();
  EXPECT_EQ(producer_.history_size(), kHistoryCapacity);
  const json::object u = parsed(build());
  EXPECT_EQ(producer_.history_size(), kHistoryCapacity);
  // The update carries the one new point, not the history kept behind it.
  ASSERT_EQ(u.at("scheduler_timeseries").as_array().size(), 1u);
  EXPECT_EQ(u.at("scheduler_timeseries").at(0).at("timestamp_ns"), readings_.sample.timestamp_ns);
  // A clock that did not move sends no point.
  EXPECT_TRUE(parsed(build(0)).at("scheduler_timeseries").as_array().empty());
}

// Boost.JSON parses a number this small as a signed integer, so as_uint64() would fail here;
// to_number converts it with a range check.
std::vector<std::uint64_t> client_times(const json::object& u) {
  std::vector<std::uint64_t> times;
  for (const auto& p : u.at("client_timeseries").as_array()) times.push_back(p.at("timestamp_ns").to_number<std::uint64_t>());
  return times;
}

TEST_F(DashboardUpdateTest, ClientSamplesNewestAcrossClientsAndOpenPhasesByStart) {
  // A reference into the live state, so the samples pushed further down are seen by the later
  // builds.
  auto& series = tables_for_setup(state()).client_metrics;
  series[core::ClientId("c1")] = {{1050, 1.0, 10}};
  // The times of the two clients interleave, so the expected order 1020, 1050, 1080 needs a merge
  // by time, not client after client.
  series[core::ClientId("c2")] = {{1020, 3.0, 30}, {1080, 2.0, 20}};
  TableSetup::set_active_client_phase(state(), 
      core::ClientId("c1"), core::scheduler::ActiveClientPhase{"gather", {{"n", "2"}}, 7, 500, core::TaskKey("k")});
  TableSetup::set_active_client_phase(state(), core::ClientId("c2"),
                                                core::scheduler::ActiveClientPhase{"submit", {}, 8, 100, std::nullopt});

  // Samples at 1100, 1200 and 1300.
  json::object u = parsed(build());
  EXPECT_EQ(client_times(u), (std::vector<std::uint64_t>{1020, 1050, 1080}));
  // The latest metric is the one with the greatest timestamp over all clients, here the second
  // sample of c2.
  EXPECT_EQ(u.at("latest_client_metric"), (json::object{{"timestamp_ns", 1080}, {"cpu_percent", 2.0}, {"memory_bytes", 20}}));
  // c2 comes first because its phase started at 100, before the 500 of c1. A missing key is
  // written as null, whereas empty metadata is left out.
  EXPECT_EQ(u.at("active_client_phases"),
            (json::array{json::object{{"client", "c2"}, {"name", "submit"}, {"start_ns", 100}, {"trace_id", 8},
                                      {"key", nullptr}},
                         json::object{{"client", "c1"}, {"name", "gather"}, {"start_ns", 500}, {"trace_id", 7},
                                      {"key", "k"}, {"metadata", json::array{json::array{"n", "2"}}}}}));

  series[core::ClientId("c1")].push_back({1150, 4.0, 40});
  series[core::ClientId("c2")].push_back({1120, 5.0, 50});
  u = parsed(build());
  // The three samples already sent, up to 1080, are not sent again.
  EXPECT_EQ(client_times(u), (std::vector<std::uint64_t>{1120, 1150}));
  // Nothing new, but the newest sample held is repeated.
  u = parsed(build());
  EXPECT_TRUE(client_times(u).empty());
  EXPECT_EQ(u.at("latest_client_metric").at("timestamp_ns"), 1150);
}

TEST_F(DashboardUpdateTest, CloudIsAdoptedOnceFromTheCell) {
  // An empty cell is not final: the producer looks again on the next build and finds the value set
  // below.
  EXPECT_TRUE(parsed(build()).at("status").at("cloud").is_null());
  cloud_ = comm::cloud::CloudInfo{"gcp", "us-central1", "n2-standard-4"};
  json::object status = parsed(build()).at("status").as_object();
  EXPECT_EQ(status.at("cloud"), "gcp");
  EXPECT_EQ(status.at("region"), "us-central1");
  // Adopting moves the value out and leaves the cell empty.
  EXPECT_FALSE(cloud_.has_value());
  // Adopted for good: a later value in the cell is not read.
  cloud_ = comm::cloud::CloudInfo{"aws", "eu-west-1", std::nullopt};
  EXPECT_EQ(parsed(build()).at("status").at("cloud"), "gcp");
}

TEST(DashboardUpdateJsonTest, TextThatIsNotUtf8IsRefused) {
  DashboardUpdate u;
  // The byte 0xff cannot occur in UTF-8. One such string makes the whole record fail with an error
  // instead of being sent with the text altered.
  u.active_client_phases.push_back(ActiveClientPhaseEvent{"c\xff", "p", 0, 0, std::nullopt, {}});
  auto text = dashboard_update_json(u);
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().message.find("utf-8"), std::string::npos) << text.error().message;
}

// ---- the loop

TEST_F(DashboardUpdateTest, LoopBuildsNothingUntilABrowserSubscribes) {
  // This event is the marker: a build drains the stream, so as long as the event is still there,
  // no update has been built.
  tables_for_setup(state()).task_stream.record(stream_event("x-1", 1'000'000));
  // The fixture owns the state, so the deleter does nothing. A default one would delete an object
  // that the fixture still destroys.
  auto state_handle = std::shared_ptr<core::scheduler::SchedulerState>(&state(), [](auto*) {});
  UpdateSender sender = runtime::broadcast<DashboardUpdate>(kUpdateChannelCapacity);
  // The coroutine takes its values as parameters, which are copied into its frame. Captures would
  // live in the temporary lambda instead and could dangle after a suspension.
  test::run_bounded([](UpdateSender sender, std::shared_ptr<core::scheduler::SchedulerState> st) -> runtime::Async<void> {
    auto ex = co_await runtime::asio::this_coro::executor;
    runtime::TaskSet tasks(ex);
    // With a tick of 1 ms, the 20 ms sleep below leaves room for many ticks.
    tasks.spawn(run_dashboard_updates(std::chrono::milliseconds(1), sender, st, std::make_shared<CloudCell>()));
    // Several ticks pass with nobody listening.
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(st->view().task_stream().size(), 1u);
    UpdateReceiver receiver = sender.subscribe();
    auto item = co_await receiver.recv();
    // recv() yields a variant, and an update is only one of its outcomes, so the type is checked
    // before use.
    auto* update = std::get_if<std::shared_ptr<const DashboardUpdate>>(&item);
    CO_ASSERT_TRUE(update != nullptr);
    // The event that waited while nobody listened arrives in the first update, and building that
    // update drained it from the state.
    EXPECT_EQ((*update)->task_stream.size(), 1u);
    EXPECT_TRUE(st->view().task_stream().empty());
  }(sender, state_handle));
}

}  // namespace
}  // namespace zelkor::scheduler::dashboard
