// The story of a task and the filtered event list, over event logs filled
// by hand (one event of every kind) and by the state's own operations.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "scheduler/observability/events.hpp"
#include "scheduler_fixture.hpp"
#include "core/scheduler/table_setup.hpp"

using zelkor::core::scheduler::testing::TableSetup;

namespace zelkor::scheduler::observability {
namespace {

using core::SchedulerTaskState;
using core::scheduler::testing::SchedulerTest;
using core::scheduler::testing::keys;
using core::scheduler::testing::spec;
namespace ev = core::scheduler::ev;

core::TaskKey k(const char* text) { return core::TaskKey(text); }
core::WorkerAddress addr(const char* text) { return core::WorkerAddress(text); }

// Keeps only the kind names, in the order given, so a single vector comparison checks both which
// events were selected and how they were sorted.
std::vector<std::string> kinds_of(const std::vector<EventRecord>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.kind_name);
  return out;
}

// GoogleTest builds a new fixture for each test, so every_kind starts on an empty log at time 0.
// The expected timestamps and log totals in the tests depend on that.
class EventsTest : public SchedulerTest {
 protected:
  // One event of every kind, a microsecond apart (0 to 12 us).
  void every_kind() {
    auto& s = state();
    // Generic, so one lambda takes each event type. The clock moves after the event is logged: the
    // first is stamped 0 us, and the fourteen calls below give the stamps 0 to 13. Adding,
    // removing or reordering a call shifts the timestamps, totals and expected lists in the tests
    // that use this log.
    auto log = [&](auto event) {
      TableSetup::log_event(s, std::move(event));
      advance(1000);
    };
    log(ev::Transition{k("a"), SchedulerTaskState::Released, SchedulerTaskState::Waiting});
    log(ev::Placed{k("a"), addr("w1"), false, 0, 0, 0});
    // One of two dependencies is local, with 300 bytes. The story prints these numbers as
    // deps_local, deps_total and local_bytes, with the reason data_locality; the placement of a
    // above, with false and zeros, gives no_deps.
    log(ev::Placed{k("b"), addr("w2"), true, 1, 2, 300});
    // Names two tasks: a is the data being moved and b the task that needs it, so this event
    // belongs to both stories. The failed transfer below carries no such second key and shows up
    // in the story of a alone.
    log(ev::TransferStart{k("a"), addr("w1"), addr("w2"), 40, k("b")});
    log(ev::TransferComplete{k("a"), addr("w2"), k("b")});
    // The quotes inside the reason are there to check that the JSON output escapes them.
    log(ev::TransferFailed{k("a"), addr("w1"), addr("w3"), core::SharedText("gone \"away\"")});
    log(ev::TaskCompleted{k("b"), addr("w2"), 1500, 64});
    log(ev::TaskErred{k("c"), addr("w1")});
    // d failed because of c, so the event is found under either key.
    log(ev::DepsErred{k("d"), k("c")});
    log(ev::WorkerAdded{addr("w3")});
    log(ev::WorkerRemoved{addr("w3")});
    log(ev::DataFreed{k("b"), addr("w2")});
    auto metadata = std::make_shared<const std::vector<std::pair<std::string, std::string>>>(
        std::vector<std::pair<std::string, std::string>>{{"phase", "x"}});
    log(ev::ClientEvent{core::ClientId("c1"), core::SharedText("compute"), k("b"), metadata});
    // With neither a key nor metadata, this event is in no story, and the event list has to leave
    // both fields out of its JSON.
    log(ev::ClientEvent{core::ClientId("c1"), core::SharedText("idle"), std::nullopt, nullptr});
  }
};

TEST_F(EventsTest, StoriesFollowKeysThroughEveryField) {
  every_kind();
  // a: its own events and the transfer it was the data of; b: placement,
  // the transfer made for it, completion, freeing and the client's event.
  EXPECT_EQ(kinds_of(compute_story(state(), "a", 0).events),
            (std::vector<std::string>{"transition", "placed", "transfer_start", "transfer_complete",
                                      "transfer_failed"}));
  EXPECT_EQ(kinds_of(compute_story(state(), "b", 0).events),
            (std::vector<std::string>{"placed", "transfer_start", "transfer_complete", "task_completed", "data_freed",
                                      "client_event"}));
  EXPECT_EQ(kinds_of(compute_story(state(), "c", 0).events), (std::vector<std::string>{"task_erred", "deps_erred"}));
  EXPECT_EQ(kinds_of(compute_story(state(), "d", 0).events), (std::vector<std::string>{"deps_erred"}));
  // Worker events are in no story; the workers' own names are no keys.
  EXPECT_TRUE(compute_story(state(), "w3", 0).events.empty());
}

TEST_F(EventsTest, StoryJsonDetailsPerKind) {
  every_kind();
  // Events run from oldest to newest, and gaps in timestamp_us are events that belong to other
  // tasks. The story has six events while total_events_in_log is 14, because the log numbers
  // describe the whole log. The 77 passed in is printed unchanged as timestamp_ms. Transfers
  // repeat their own key in the details, since it is a, not the key of the story.
  EXPECT_EQ(story_json(compute_story(state(), "b", 77)),
            R"({"timestamp_ms":77,"key":"b","events":[)"
            R"({"timestamp_us":2,"event_type":"placed","details":{"worker":"w2","reason":"data_locality",)"
            R"("deps_local":1,"deps_total":2,"local_bytes":300}},)"
            R"({"timestamp_us":3,"event_type":"transfer_start","details":{"key":"a","from_worker":"w1",)"
            R"("to_worker":"w2","nbytes":40,"for_task":"b"}},)"
            R"({"timestamp_us":4,"event_type":"transfer_complete","details":{"key":"a","to_worker":"w2",)"
            R"("for_task":"b"}},)"
            R"({"timestamp_us":6,"event_type":"task_completed","details":{"worker":"w2","duration_us":1500,)"
            R"("nbytes":64}},)"
            R"({"timestamp_us":11,"event_type":"data_freed","details":{"worker":"w2"}},)"
            R"({"timestamp_us":12,"event_type":"client_event","details":{"client":"c1",)"
            R"("client_event_kind":"compute","metadata":[["phase","x"]]}}],)"
            R"("total_events_in_log":14,"event_log_retained":14,"event_log_capacity":100000,"event_log_dropped":0})");
  const std::string a = story_json(compute_story(state(), "a", 0));
  EXPECT_NE(a.find(R"("details":{"from_state":"Released","to_state":"Waiting"})"), std::string::npos) << a;
  // The closing brace right after the reason checks that a placement without dependencies prints
  // no dependency counts.
  EXPECT_NE(a.find(R"("details":{"worker":"w1","reason":"no_deps"})"), std::string::npos) << a;
  EXPECT_NE(a.find(R"("details":{"key":"a","from_worker":"w1","to_worker":"w3","reason":"gone \"away\""})"),
            std::string::npos)
      << a;
  // A key that was never logged is not an error: the events are empty and the log numbers are
  // still filled in.
  EXPECT_EQ(story_json(compute_story(state(), "never", 1)),
            R"({"timestamp_ms":1,"key":"never","events":[],"total_events_in_log":14,"event_log_retained":14,)"
            R"("event_log_capacity":100000,"event_log_dropped":0})");
}

TEST_F(EventsTest, EventFiltersByKindWorkerKeyAndTime) {
  every_kind();
  struct Case {
    EventsQuery query;
    std::vector<std::string> kinds;  // newest first
  };
  // Kind terms are separated by commas, ignore case and surrounding spaces, and match on part of a
  // name, as "deps" does for deps_erred. The comma ending "placed," leaves an empty term that
  // matches everything, so all 14 events come back. A worker matches at either end of a transfer:
  // w3 finds the failed one as its destination. Filters given together must all hold, so key b
  // with kind client leaves one event. since_us is inclusive: 11 keeps the stamps 11, 12 and 13.
  const Case cases[] = {
      {{.kind = "TASK"}, {"task_erred", "task_completed"}},
      {{.kind = "task_erred, deps"}, {"deps_erred", "task_erred"}},
      {{.kind = "transfer"}, {"transfer_failed", "transfer_complete", "transfer_start"}},
      {{.kind = "placed,"}, {"client_event", "client_event", "data_freed", "worker_removed", "worker_added",
                             "deps_erred", "task_erred", "task_completed", "transfer_failed", "transfer_complete",
                             "transfer_start", "placed", "placed", "transition"}},
      {{.kind = "nothing"}, {}},
      {{.worker = "w3"}, {"worker_removed", "worker_added", "transfer_failed"}},
      {{.worker = "w2"}, {"data_freed", "task_completed", "transfer_complete", "transfer_start", "placed"}},
      {{.key = "c"}, {"deps_erred", "task_erred"}},
      {{.key = "b", .kind = "client"}, {"client_event"}},
      {{.since_us = 11}, {"client_event", "client_event", "data_freed"}},
      {{.since_us = 1000}, {}},
  };
  for (const auto& c : cases) {
    EventsReport r = compute_events(state(), c.query, 0);
    EXPECT_EQ(kinds_of(r.events), c.kinds) << c.query.kind.value_or("-") << " " << c.query.worker.value_or("-");
    // Equal to the number of rows only because 14 events stay below the default limit of 200.
    EXPECT_EQ(r.total_matching, c.kinds.size());
  }
  // The worker filter never selects kinds without a worker.
  for (const auto& e : compute_events(state(), {.worker = "w1"}, 0).events) {
    EXPECT_NE(e.kind_name, "transition");
    EXPECT_NE(e.kind_name, "client_event");
  }
}

TEST_F(EventsTest, EventInfoJsonSetsOnlyTheKindsKeys) {
  every_kind();
  // The limit cuts the rows to the newest three, but total_matching still counts 14. Unlike the
  // story, this format is flat: the fields sit beside kind, and those an event lacks are left out,
  // as key and metadata are for the idle client event.
  EventsReport r = compute_events(state(), {.limit = 3}, 5);
  EXPECT_EQ(events_json(r),
            R"({"timestamp_ms":5,"events":[)"
            R"({"timestamp_us":13,"kind":"client_event","client":"c1","client_event_kind":"idle"},)"
            R"({"timestamp_us":12,"kind":"client_event","key":"b","client":"c1","client_event_kind":"compute",)"
            R"("metadata":[["phase","x"]]},)"
            R"({"timestamp_us":11,"kind":"data_freed","key":"b","worker":"w2"}],)"
            R"("total_matching":14,"event_log_total":14,"event_log_retained":14,"event_log_capacity":100000,)"
            R"("event_log_dropped":0})");
  const std::string placed = events_json(compute_events(state(), {.kind = "placed"}, 0));
  // The closing brace after the reason shows that the list omits the dependency counts which the
  // story prints for the same placement.
  EXPECT_NE(placed.find(R"({"timestamp_us":2,"kind":"placed","key":"b","worker":"w2","reason":"data_locality"})"),
            std::string::npos)
      << placed;
  const std::string done = events_json(compute_events(state(), {.kind = "task_completed"}, 0));
  EXPECT_NE(done.find(R"("key":"b","worker":"w2","nbytes":64,"duration_us":1500})"), std::string::npos) << done;
}

TEST_F(EventsTest, LimitsKeepTheNewestAndCountEveryMatch) {
  // 5000 events fit in the default capacity of 100000, so a short result can only come from the
  // limit and not from dropped events.
  for (int i = 0; i < 5000; ++i) {
    TableSetup::log_event(state(), ev::WorkerAdded{core::WorkerAddress("w" + std::to_string(i))});
    advance(1000);
  }
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t rows;
  };
  // No limit gives 200 rows, 5000 is cut to the maximum of 2000, and 0 is a real limit that gives
  // no rows, not a request for the default.
  for (const Case c : {Case{std::nullopt, 200}, Case{5000, 2000}, Case{0, 0}, Case{1, 1}}) {
    EventsReport r = compute_events(state(), {.limit = c.limit}, 0);
    EXPECT_EQ(r.events.size(), c.rows);
    EXPECT_EQ(r.total_matching, 5000u);
    // Limit 0 leaves the vector empty, where front() and back() would be undefined.
    if (!r.events.empty()) {
      EXPECT_EQ(r.events.front().worker, "w4999");
      // Rows go from newest to oldest, so 200 rows end at w4800 and 2000 rows at w3000.
      EXPECT_EQ(r.events.back().worker, "w" + std::to_string(5000 - c.rows));
    }
  }
}

TEST_F(EventsTest, WrappedLogDropsTheOldestFromEveryStory) {
  // Set before anything is logged. Of the six events below, the first x and the first y are
  // overwritten, which leaves x, y, x, y: two events for x, with 6 logged in total, 4 retained and
  // 2 dropped.
  settings_.event_log_capacity = 4;
  for (const char* key : {"x", "y", "x", "y", "x", "y"}) TableSetup::log_event(state(),
                                                                               ev::TaskErred{k(key), addr("w1")});
  StoryReport x = compute_story(state(), "x", 0);
  EXPECT_EQ(x.events.size(), 2u);
  EXPECT_EQ(x.log.total, 6u);
  EXPECT_EQ(x.log.retained, 4u);
  EXPECT_EQ(x.log.capacity, 4u);
  EXPECT_EQ(x.log.dropped, 2u);
}

TEST_F(EventsTest, StoryOfATaskRunToCompletion) {
  add_worker("w1");
  submit({spec("t-0")}, keys({"t-0"}));
  finish("w1", "t-0", 77);
  const StoryReport r = compute_story(state(), "t-0", 0);
  // The placement lies between the first two state changes, and the completion is logged before
  // the change it causes. The checks below index into this order: 1 is the placement, 3 the
  // completion.
  EXPECT_EQ(kinds_of(r.events), (std::vector<std::string>{"transition", "placed", "transition", "task_completed",
                                                          "transition"}));
  EXPECT_EQ(r.events[1].worker, "w1");
  EXPECT_EQ(r.events[3].nbytes, 77);
}

TEST(EventsQueryTest, ParsesAndRefuses) {
  // Covers URL decoding: %2F becomes a slash, a bare + a space, and %2B5 the text "+5", which is
  // read as 5. The unknown parameter other is ignored.
  auto q = parse_events_query("key=a%2Fb&worker=w&kind=task,+deps&since_us=%2B5&limit=9&other=1");
  ASSERT_TRUE(q.has_value()) << q.error().message;
  EXPECT_EQ(q->key, "a/b");
  EXPECT_EQ(q->kind, "task, deps");
  EXPECT_EQ(q->since_us, 5u);
  EXPECT_EQ(q->limit, 9u);
  // Negative numbers, empty values and repeated parameters make the whole query fail; none of them
  // falls back to a default.
  for (const char* bad : {"since_us=-1", "limit=", "kind=a&kind=b"}) EXPECT_FALSE(parse_events_query(bad)) << bad;
}

}  // namespace
}  // namespace zelkor::scheduler::observability
