// Coalescing of an inbound chunk: completions per worker, client data and
// receipts of one transfer pair are merged; every other message closes the
// open groups and keeps its place.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "scheduler/inbound/coalesce.hpp"
#include "server_test_support.hpp"

using namespace zelkor;
using core::Message;
using zelkor::scheduler::batch_inbound_scheduler_messages;
namespace ts = core::to_scheduler;

namespace {

// Only the key and the client are set; the other fields keep their defaults. The trace context
// test below relies on this, since its ids then have to come from the coalescing.
Message data_for_client(std::string key, std::string client) {
  ts::DataForClient d;
  d.key = core::TaskKey(key);
  d.client = core::ClientId(client);
  return test::to_scheduler(std::move(d));
}
Message tasks_finished(std::vector<std::string> keys, std::string worker) {
  ts::TasksFinished f;
  f.worker = core::WorkerAddress(worker);
  // emplace_back returns the new entry, so each completion is named in place and its other fields
  // keep their defaults.
  for (auto& k : keys) f.tasks.emplace_back().key = core::TaskKey(k);
  return test::to_scheduler(std::move(f));
}
Message data_for_clients(std::vector<std::string> keys, std::string client) {
  ts::DataForClients d;
  // The last braces are the trace context, left at its default here; the trace test fills that
  // same place with {7, 8}.
  for (auto& k : keys) d.data.push_back(core::DataForClientSpec{core::TaskKey(k), {}, core::ClientId(client), {}});
  return test::to_scheduler(std::move(d));
}
Message received(std::vector<std::string> keys, std::string from, std::string to) {
  ts::DataReceived r;
  for (auto& k : keys) r.keys.emplace_back(k);
  r.from_worker = core::WorkerAddress(from);
  r.worker = core::WorkerAddress(to);
  return test::to_scheduler(std::move(r));
}

// A compact text of one coalesced message: its kind and its keys.
std::string shape(const Message& m) {
  // get_if gives null when the variant holds another alternative, as with the ToClient message in
  // the table.
  const auto* in = std::get_if<core::ToScheduler>(&m);
  if (in == nullptr) return "other-family";
  if (auto* f = std::get_if<ts::TasksFinished>(&in->msg)) {
    std::string out = "finished " + f->worker.str() + ":";
    for (auto& t : f->tasks) out += " " + t.key.str();
    return out;
  }
  if (auto* d = std::get_if<ts::DataForClients>(&in->msg)) {
    // The client is not part of this text; the rows below all send their data to client c.
    std::string out = "data:";
    for (auto& x : d->data) out += " " + x.key.str();
    return out;
  }
  if (auto* r = std::get_if<ts::DataReceived>(&in->msg)) {
    std::string out = "received " + r->from_worker.str() + ">" + r->worker.str() + ":";
    for (auto& k : r->keys) out += " " + k.str();
    return out;
  }
  if (std::holds_alternative<ts::Heartbeat>(in->msg)) return "heartbeat";
  return "other";
}

// One row: the chunk in arrival order and one shape text per message expected out, in output
// order.
struct CoalesceCase {
  std::string name;
  std::vector<Message> chunk;
  std::vector<std::string> expected;
};

std::vector<CoalesceCase> cases() {
  std::vector<CoalesceCase> out;
  // c joins a although b of w2 came between them, and w1 is listed first because its first
  // completion came first.
  out.push_back({"completions of interleaved workers group per worker in order",
                 {test::task_finished("a", "w1"), test::task_finished("b", "w2"), test::task_finished("c", "w1")},
                 {"finished w1: a c", "finished w2: b"}});
  out.push_back({"lists of completions join their worker's run in order",
                 {tasks_finished({"a", "b"}, "w1"), test::task_finished("c", "w1"), tasks_finished({"d"}, "w2"),
                  tasks_finished({"e", "f"}, "w1")},
                 {"finished w1: a b c e f", "finished w2: d"}});
  out.push_back({"a list of client data and single values join in order",
                 {data_for_clients({"a", "b"}, "c"), data_for_client("c", "c"), data_for_clients({"d"}, "c")},
                 {"data: a b c d"}});
  // The middle heartbeat ends the groups of w and v, which come out before it in the order they
  // were opened.
  out.push_back({"groups closed by other messages keep their places",
                 {test::heartbeat("w"), tasks_finished({"a"}, "w"), test::task_finished("b", "v"), test::heartbeat("w"),
                  data_for_clients({"d"}, "c"), received({"k"}, "x", "y"), test::heartbeat("w")},
                 {"heartbeat", "finished w: a", "finished v: b", "heartbeat", "data: d", "received x>y: k",
                  "heartbeat"}});
  // The completion ends the first data group, so b starts a new one even though its client is the
  // same.
  out.push_back({"client data around a completion stay apart",
                 {data_for_client("a", "c"), test::task_finished("t", "w"), data_for_client("b", "c")},
                 {"data: a", "finished w: t", "data: b"}});
  out.push_back({"receipts of one pair merge",
                 {received({"k1"}, "x", "y"), received({"k2", "k3"}, "x", "y")},
                 {"received x>y: k1 k2 k3"}});
  // Unlike completions, receipts do not reach back past another pair: k3 has the pair of k1, but
  // k2 has already ended that run.
  out.push_back({"a receipt of another pair in between keeps all three apart",
                 {received({"k1"}, "x", "y"), received({"k2"}, "x", "z"), received({"k3"}, "x", "y")},
                 {"received x>y: k1", "received x>z: k2", "received x>y: k3"}});
  // Completion b has the same worker as a, but the heartbeat between them keeps it from joining.
  out.push_back({"another message closes every group and keeps its place",
                 {test::task_finished("a", "w"), data_for_client("d", "c"), received({"k"}, "x", "y"),
                  test::heartbeat("w"), test::task_finished("b", "w")},
                 {"finished w: a", "data: d", "received x>y: k", "heartbeat", "finished w: b"}});
  out.push_back({"a message of another family passes unchanged",
                 {test::task_finished("a", "w"),
                  Message(core::ToClient{core::ClientId("c"), core::ClientMessage(core::to_client::ClusterRestarted{})}),
                  test::task_finished("b", "w")},
                 {"finished w: a", "other-family", "finished w: b"}});
  out.push_back({"an empty chunk stays empty", {}, {}});
  return out;
}

TEST(BatchInboundSchedulerMessages, CoalescesRunsAndKeepsOrderBetweenKinds) {
  // The reference is not const because the chunk is moved out of the row; name and expected stay
  // usable for the check.
  for (auto& c : cases()) {
    auto out = batch_inbound_scheduler_messages(std::move(c.chunk));
    std::vector<std::string> got;
    for (const auto& m : out) got.push_back(shape(m));
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Two single values and one list merge into one message of three entries: the first two need new
// ids, the third keeps its own.
TEST(BatchInboundSchedulerMessages, EachSingleClientValueGetsAFreshTraceContext) {
  ts::DataForClients already;
  already.data.push_back(core::DataForClientSpec{core::TaskKey("kept"), {}, core::ClientId("c"), {7, 8}});
  std::vector<Message> chunk;
  chunk.push_back(data_for_client("a", "c"));
  chunk.push_back(data_for_client("b", "c"));
  chunk.push_back(test::to_scheduler(std::move(already)));
  auto out = batch_inbound_scheduler_messages(std::move(chunk));
  // An ASSERT, because out[0] is read next and must exist.
  ASSERT_EQ(out.size(), 1u);
  const auto& data = std::get<ts::DataForClients>(std::get<core::ToScheduler>(out[0]).msg).data;
  ASSERT_EQ(data.size(), 3u);
  // Sets drop duplicates, so a size of 2 after two inserts proves that the ids differ.
  std::set<std::uint64_t> traces, spans;
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(data[i].trace_ctx.trace_id, 0u);
    EXPECT_NE(data[i].trace_ctx.span_id, 0u);
    traces.insert(data[i].trace_ctx.trace_id);
    spans.insert(data[i].trace_ctx.span_id);
  }
  EXPECT_EQ(traces.size(), 2u);
  EXPECT_EQ(spans.size(), 2u);
  // Entries of a DataForClients keep the context they came with.
  EXPECT_EQ(data[2].trace_ctx.trace_id, 7u);
  EXPECT_EQ(data[2].trace_ctx.span_id, 8u);
}

}  // namespace
