// What workers and clients report about themselves: heartbeats (figures,
// error-line totals, pulling queued work) and client telemetry (spans, phase
// events and ends, process samples), and who may send telemetry.

#include "core/observe/tracing.hpp"
#include "core/scheduler/dispatch.hpp"
#include "log_capture.hpp"
#include "scheduler_fixture.hpp"

using namespace zelkor::core;
using namespace zelkor::core::scheduler;
using namespace zelkor::core::scheduler::testing;

namespace {

namespace ts = zelkor::core::to_scheduler;

class TelemetryTest : public SchedulerTest {
 protected:
  MessageMaps heartbeat(std::string worker, WorkerMetrics m) {
    return send(ts::Heartbeat{WorkerAddress(worker), std::move(m)});
  }
  static SpanEventWire span(std::string name, std::uint64_t trace_id = 0) {
    SpanEventWire s;
    s.name = std::move(name);
    s.trace_id = trace_id;
    s.span_id = 424242;
    s.parent_span_id = 7;
    s.start_ns = 100;
    s.end_ns = 250;
    s.count = 3;
    s.keys = {TaskKey("k")};
    s.metadata = {{"a", "b"}};
    return s;
  }
  static ClientEventWire phase_start(std::string phase, std::uint64_t trace_id) {
    return ClientEventWire{"client_phase_start",
                           std::nullopt,
                           {{"phase", std::move(phase)}, {"trace_id", std::to_string(trace_id)}}};
  }
};

TEST_F(TelemetryTest, WorkerErrorLinesAddUpAndNeverGoDown) {
  add_worker("a");
  struct Step {
    const char* worker;
    std::uint64_t reported;
    std::uint64_t total;
  };
  for (const Step& s : {Step{"a", 5, 5}, Step{"a", 7, 7},
                        // The worker process started again: its count restarts.
                        Step{"a", 3, 7}, Step{"a", 4, 8},
                        // Unregistered: nothing about workers changes.
                        Step{"ghost", 100, 8}}) {
    WorkerMetrics m;
    m.error_log_count = s.reported;
    m.cpu_percent = 12.5;
    heartbeat(s.worker, m);
    EXPECT_EQ(state().view().worker_error_log_count(), s.total) << s.worker << " " << s.reported;
    // Every heartbeat asks for the aggregate figures to be recomputed.
    EXPECT_TRUE(take_server_facts(state()).worker_figures_changed);
  }
  EXPECT_EQ(w("a").metrics.error_log_count, 4u);
  EXPECT_EQ(w("a").metrics.cpu_percent, 12.5);
}

TEST_F(TelemetryTest, HeartbeatTraceLine) {
  add_worker("a");
  LogCapture log;
  WorkerMetrics m;
  m.cpu_percent = 12.5;
  m.memory_bytes = 2048;
  heartbeat("a", m);
  EXPECT_TRUE(log.has(LogLevel::Trace, "memory", "Heartbeat from a: cpu=12.5% mem=2048 bytes"));
}

// Queued work reaches a paused worker only when every worker is paused and
// idle; otherwise a paused worker's heartbeat pulls nothing.
TEST_F(TelemetryTest, PausedWorkersHeartbeatPullsOnlyWhenAllArePausedAndIdle) {
  for (const bool other_running : {false, true}) {
    s_.reset();
    add_worker("w", 1, 1000);
    WorkerMetrics paused;
    paused.paused = true;
    paused.memory_bytes = 10'000;  // far above the gate: no root-ish slot
    heartbeat("w", paused);
    std::vector<TaskSpec> roots;
    for (int i = 0; i < 3; ++i) roots.push_back(spec("x-" + std::to_string(i), {}, {0, i}));
    submit(std::move(roots), keys({"x-0", "x-1", "x-2"}));
    ASSERT_EQ(state().view().queued().size(), 2u);
    send(ts::ClientReleasesKeys{keys({"x-0"}), ClientId("c1")});
    send(ts::CancelComputeDone{keys({"x-0"}), WorkerAddress("w")});
    ASSERT_TRUE(w("w").processing.empty());
    if (other_running) add_worker("v", 0);  // not paused, takes no work
    auto m = heartbeat("w", paused);
    if (other_running) {
      EXPECT_TRUE(m.empty());
      EXPECT_EQ(state().view().queued().size(), 2u);
    } else {
      EXPECT_EQ(computed(m, "w"), std::vector<std::string>{"x-1"});
    }
  }
}

TEST_F(TelemetryTest, OnlyKnownClientSpansAreRecorded) {
  const bool was_on = tracing_enabled();
  enable_tracing(1000);
  (void)take_spans();
  LogCapture log;
  ts::ClientTelemetry msg;
  msg.client = ClientId("c1");
  msg.spans = {span("worker.idle"), span("made.up\n"), span("client.gather", 11)};
  telemetry(std::move(msg));
  EXPECT_TRUE(log.has(LogLevel::Warn, "lifecycle", "Dropped client-pushed span with non-client name: \"worker.idle\""));
  EXPECT_TRUE(log.has(LogLevel::Warn, "lifecycle", "Dropped client span with unknown name: \"made.up\\n\""));
  std::vector<SpanEvent> got = take_spans();
  if (!was_on) disable_tracing();
  ASSERT_EQ(got.size(), 1u);
  const SpanEvent& s = got[0];
  EXPECT_EQ(s.name.view(), "client.gather");
  EXPECT_NE(s.span_id, 424242u);  // the scheduler's own id
  EXPECT_NE(s.span_id, 0u);
  EXPECT_EQ(s.trace_id, 11u);
  EXPECT_EQ(s.parent_span_id, 7u);
  EXPECT_EQ(s.start_ns, 100u);
  EXPECT_EQ(s.end_ns, 250u);
  EXPECT_EQ(s.count, std::optional<std::uint64_t>(3));
  EXPECT_EQ(s.keys, keys({"k"}));
  EXPECT_EQ(s.metadata, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}}));
}

// A client span ends the active phase named like it without "client.",
// when its trace id is 0 or the phase's own; events are logged and applied
// before the ends.
TEST_F(TelemetryTest, ClientSpanEndsTheMatchingPhase) {
  struct Case {
    std::string span_name;
    std::uint64_t span_trace;
    bool ends;
  };
  for (const Case& c : std::vector<Case>{{"client.gather", 0, true},
                                         {"client.gather", 5, true},
                                         {"client.gather", 6, false},
                                         {"client.gather.wait", 0, false},
                                         {"worker.idle", 0, false}}) {
    s_.reset();
    ts::ClientTelemetry msg;
    msg.client = ClientId("c1");
    msg.events = {phase_start("gather", 5)};
    msg.spans = {span(c.span_name, c.span_trace)};
    telemetry(std::move(msg));
    EXPECT_EQ(!state().view().active_client_phases().contains(ClientId("c1")), c.ends) << c.span_name << " " << c.span_trace;
    ASSERT_EQ(state().view().events().size(), 1u);
    const auto& e = std::get<ev::ClientEvent>(state().view().events().events().front().kind);
    EXPECT_EQ(e.client, ClientId("c1"));
    EXPECT_EQ(e.kind.view(), "client_phase_start");
    EXPECT_EQ(e.metadata->at(0), (std::pair<std::string, std::string>{"phase", "gather"}));
  }
}

TEST_F(TelemetryTest, SamplesKeepTheNewestThreeThousand) {
  ts::ClientTelemetry only;
  only.client = ClientId("c1");
  only.metrics.push_back(ClientMetricsPoint{1, 0.0, 0});
  telemetry(std::move(only));
  // Samples alone make the ring and nothing else.
  EXPECT_EQ(state().view().client_metrics().at(ClientId("c1")).size(), 1u);
  EXPECT_TRUE(state().view().active_client_phases().empty());
  EXPECT_EQ(state().view().events().size(), 0u);
  EXPECT_FALSE(state().view().clients().contains(ClientId("c1")));

  ts::ClientTelemetry more;
  more.client = ClientId("c1");
  for (std::uint64_t i = 2; i <= 3001; ++i) more.metrics.push_back(ClientMetricsPoint{i, 0.0, 0});
  telemetry(std::move(more));
  const auto& ring = state().view().client_metrics().at(ClientId("c1"));
  ASSERT_EQ(ring.size(), kClientMetricsCapacity);
  EXPECT_EQ(ring.front().timestamp_ns, 2u);
  EXPECT_EQ(ring.back().timestamp_ns, 3001u);
}

// Telemetry is taken only from the connection of the client it names.
TEST_F(TelemetryTest, TelemetryForAnotherClientIsDropped) {
  auto msg = [] {
    ts::ClientTelemetry t;
    t.client = ClientId("victim");
    t.events = {phase_start("load", 1)};
    t.metrics.push_back(ClientMetricsPoint{1, 0.0, 0});
    return t;
  };
  LogCapture log;
  EXPECT_TRUE(handle_scheduler_message(state(), msg(), Time{now_ns_, mono_ns_}, SharedText("intruder")).empty());
  // A driver with no connections has no client to take it from either.
  EXPECT_TRUE(handle_scheduler_message(state(), msg(), Time{now_ns_, mono_ns_}).empty());
  EXPECT_TRUE(state().view().client_metrics().empty());
  EXPECT_TRUE(state().view().active_client_phases().empty());
  EXPECT_EQ(state().view().events().size(), 0u);
  EXPECT_TRUE(log.has(LogLevel::Warn, "lifecycle", "Dropped telemetry for client \"victim\" sent by \"intruder\""));
}

}  // namespace
