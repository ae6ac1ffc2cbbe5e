/*
 * Pins down the binary form of the messages that pass between scheduler, workers and clients, and
 * the text and JSON forms of some of them. Expected bytes are written by hand with a small encoder
 * and compared with the real one, then generated messages of every variant are encoded, decoded
 * and compared. Malformed, truncated and altered inputs check the decoder's errors, and a
 * specialised decoder for frequent messages is held to the results of the general one. The last
 * tests cover key fingerprints, text forms and the classification of compressed containers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/wire/messages.hpp"
#include "core/wire/messages/message_decode.hpp"
#include "message_samples.hpp"

using namespace zelkor::core;

namespace {

// Expected bytes written out field by field, little-endian.
struct Enc {
  // Grows with each call. The methods return the same object so that calls chain, and a temporary
  // Enc lives until the end of the full expression that reads its bytes.
  Bytes b;
  Enc& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Writes the low n bytes of v, lowest first. Shifting instead of copying memory makes the result
  // independent of the host's byte order: raw(0x0102, 4) gives 02 01 00 00.
  Enc& raw(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Enc& u32(std::uint32_t v) { return raw(v, 4); }
  Enc& i32(std::int32_t v) { return raw(static_cast<std::uint32_t>(v), 4); }
  Enc& u64(std::uint64_t v) { return raw(v, 8); }
  Enc& i64(std::int64_t v) { return raw(static_cast<std::uint64_t>(v), 8); }
  // Copies the bit pattern, so NaN and infinity pass through unchanged. For example, 0.5 has the
  // bits 0x3FE0000000000000 and becomes six zero bytes, then e0 3f.
  Enc& f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return raw(bits, 8);
  }
  // A text is an eight-byte length followed by its bytes, with no terminator, so "k" takes nine
  // bytes and an empty text eight.
  Enc& text(std::string_view s) {
    u64(s.size());
    for (char c : s) b.push_back(static_cast<std::uint8_t>(c));
    return *this;
  }
  // An optional value starts with one marker byte. After some() the caller has to write the value
  // itself with the next calls; after none() nothing follows.
  Enc& none() { return u8(0); }
  Enc& some() { return u8(1); }
  // Counts bytes, not fields: a run of six zero u64 values is zeros(8 * 6).
  Enc& zeros(std::size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
};

// Comparing hex text instead of byte vectors lets a failure print both sides in a form where the
// first differing field can be found.
std::string hex(const Bytes& b) {
  std::string s;
  for (auto x : b) s += fmt::format("{:02x} ", x);
  return s;
}

// Takes the Enc itself and reads its bytes here. A message has to stay inside a call such as
// enc(...), because the preprocessor splits macro arguments at commas that only braces surround.
#define EXPECT_BYTES(actual, expected) EXPECT_EQ(hex(actual), hex((expected).b))

// The Message parameter lets a test pass a family such as ToScheduler directly; the conversion
// adds the outer tag that the expected bytes begin with.
Bytes enc(const Message& m) { return encode_message(m); }

// Returns a fixed text when decoding succeeds, so an input that should have failed gives a
// readable mismatch and error() is not read from a successful result.
std::string decode_error(const Bytes& b) {
  auto r = Message::deserialize(b);
  if (r) return "(decoded)";
  return r.error().message;
}

// A literal becomes a view through its terminating zero, so one with a zero byte inside would be
// cut there.
SharedBytes sb(std::string_view s) { return SharedBytes(s); }

}  // namespace

// ---- golden bytes ---------------------------------------------------------

TEST(MessageGolden, ToClientKeyInMemoryIs26Bytes) {
  // Four bytes of family tag, nine for "c", four of variant tag and nine for "k" make the 26
  // checked below.
  Message m = ToClient{"c", to_client::KeyInMemory{"k"}};
  EXPECT_BYTES(enc(m), Enc().u32(2).text("c").u32(0).text("k"));
  EXPECT_EQ(enc(m).size(), 26u);
}

TEST(MessageGolden, SchedulerBound) {
  // The first u32 is the family (0 for ToScheduler) and the second the variant inside it. Both
  // come from the order of the alternatives, so inserting one in the middle renumbers those after
  // it and breaks these bytes.
  EXPECT_BYTES(enc(ToScheduler{to_scheduler::QueryAllTaskStates{5}}), Enc().u32(0).u32(17).u64(5));

  EXPECT_BYTES(enc(ToScheduler{to_scheduler::UpdateGraph{{}, {}, "c", std::nullopt, std::nullopt}}),
               Enc().u32(0).u32(0).u64(0).u64(0).text("c").none().none());

  // One task without restrictions, one with an empty restriction list: the
  // two are different values on the wire.
  TaskSpec a{"a", sb("\x01\x02"), {"d"}, {-1, 7}, std::nullopt, {11, 12}};
  // After the name come a zero length for the empty run_spec, a zero dependency count and the
  // priority (3, -2). The empty restriction list then costs a marker 1 and a zero count, where
  // task a has the single marker 0.
  TaskSpec b{"b", sb(""), {}, {3, -2}, std::vector<WorkerAddress>{}, {0, 0}};
  EXPECT_BYTES(enc(ToScheduler{to_scheduler::UpdateGraph{{a, b}, {"a"}, "cl", std::string("g"), std::string("{}")}}),
               Enc()
                   .u32(0)
                   .u32(0)
                   .u64(2)
                   .text("a").u64(2).u8(1).u8(2).u64(1).text("d").i64(-1).i32(7).none().u64(11).u64(12)
                   .text("b").u64(0).u64(0).i64(3).i32(-2).some().u64(0).u64(0).u64(0)
                   .u64(1).text("a")
                   .text("cl")
                   .some().text("g")
                   .some().text("{}"));

  EXPECT_BYTES(enc(ToScheduler{to_scheduler::RegisterWorker{"w:1", 4, 1000, std::nullopt, std::nullopt,
                                                              std::string("dump")}}),
               Enc().u32(0).u32(11).text("w:1").u64(4).u64(1000).none().none().some().text("dump"));

  // The action inside a startstop is a u32 tag, with Erred as 4, followed by the two times. The
  // negative size checks that nbytes travels as a signed number.
  to_scheduler::TaskFinished tf{"k", "w", -5, {1, 2}, 99, {{StartstopAction::Erred, 10, 20}}, {"r"}};
  EXPECT_BYTES(enc(ToScheduler{tf}), Enc()
                                         .u32(0)
                                         .u32(5)
                                         .text("k")
                                         .text("w")
                                         .i64(-5)
                                         .u64(1).u64(2)
                                         .u64(99)
                                         .u64(1).u32(4).u64(10).u64(20)
                                         .u64(1).text("r"));

  // The fingerprint {2, 77} is written in place as its count and digest, with no length of its
  // own, unlike the byte string before it.
  EXPECT_BYTES(enc(ToScheduler{to_scheduler::SubmitExpression{{9, 8}, {2, 77}, 3, "c"}}),
               Enc().u32(0).u32(1).u64(2).u8(9).u8(8).u64(2).u64(77).u64(3).text("c"));

  EXPECT_BYTES(enc(ToScheduler{to_scheduler::QuerySchedulerState{1, {"k"}, true, false}}),
               Enc().u32(0).u32(19).u64(1).u64(1).text("k").u8(1).u8(0));

  // Inside a log entry the level is a u32 tag, 3 for Warn and 4 for Error. The source is a tag as
  // well: 1 is followed by the worker's address, while the {} of the second entry selects the
  // first alternative, tag 0, which has no fields.
  LogEntry entry{5, LogLevel::Warn, "t", "m", LogSourceWorker{"w"}};
  EXPECT_BYTES(enc(ToScheduler{to_scheduler::LogsResponse{2, "w", {entry, LogEntry{6, LogLevel::Error, "", "", {}}}, 9}}),
               Enc()
                   .u32(0).u32(21).u64(2).text("w").u64(2)
                   .u64(5).u32(3).text("t").text("m").u32(1).text("w")
                   .u64(6).u32(4).text("").text("").u32(0)
                   .u64(9));

  // Attribute pairs are two texts back to back behind the list's count. The numbers differ from
  // each other, so two swapped fields would change the bytes.
  SpanEventWire span{1, 2, 3, "n", 4, 5, std::uint64_t{6}, {"k"}, {{"a", "b"}}};
  ClientEventWire ev{"kind", std::nullopt, {{"x", "y"}}};
  ClientMetricsPoint pt{7, 0.5, 8};
  EXPECT_BYTES(enc(ToScheduler{to_scheduler::ClientTelemetry{"c", {span}, {ev}, {pt}}}),
               Enc()
                   .u32(0).u32(26).text("c")
                   .u64(1).u64(1).u64(2).u64(3).text("n").u64(4).u64(5).some().u64(6).u64(1).text("k").u64(1).text("a").text("b")
                   .u64(1).text("kind").none().u64(1).text("x").text("y")
                   .u64(1).u64(7).f64(0.5).u64(8));
  EXPECT_BYTES(enc(ToScheduler{to_scheduler::ClientTelemetry{"c", {}, {}, {}}}),
               Enc().u32(0).u32(26).text("c").u64(0).u64(0).u64(0));
  EXPECT_BYTES(enc(ToScheduler{to_scheduler::PushedDataFreed{{"a", "b"}, "w"}}),
               Enc().u32(0).u32(27).u64(2).text("a").text("b").text("w"));
  EXPECT_BYTES(enc(ToScheduler{to_scheduler::CancelComputeDone{{"a"}, "w"}}),
               Enc().u32(0).u32(28).u64(1).text("a").text("w"));

  // A serialized value is its header with a length, then a count of buffers, each with its own
  // length. The empty second buffer still takes eight bytes, for its zero length.
  SerializedValue v;
  v.header = {0xAA};
  v.buffers = {{1, 2}, {}};
  EXPECT_BYTES(enc(ToScheduler{to_scheduler::DataForClients{{{"k", v, "c", {3, 4}}}}}),
               Enc().u32(0).u32(9).u64(1).text("k").u64(1).u8(0xAA).u64(2).u64(2).u8(1).u8(2).u64(0).text("c").u64(3).u64(4));

  EXPECT_BYTES(enc(ToScheduler{to_scheduler::PeerDisconnected{"w:1", "eof"}}),
               Enc().u32(0).u32(20).text("w:1").text("eof"));
}

TEST(MessageGolden, WorkerBound) {
  to_worker::ComputeTask ct{{"k", {-1, 2}, sb("\x01\x02\x03"), {"a"}, {7, 8}, {}, 5, {4}}};
  EXPECT_BYTES(enc(ToWorker{"w", ct}), Enc()
                                           .u32(1).text("w")
                                           .u32(0)
                                           .text("k")
                                           .i64(-1).i32(2)
                                           .u64(3).u8(1).u8(2).u8(3)
                                           .u64(1).text("a")
                                           .u64(7).u64(8)
                                           .u64(0)
                                           .u64(5)
                                           .u64(1).u64(4));
  // Leaves out the last two fields, the run number and the dependency runs. They are still sent,
  // as the two zeros that end the expected bytes, because the format has no way to skip a field.
  ComputeTaskSpec spec{"k", {-1, 2}, sb("\x01\x02\x03"), {"a"}, {7, 8}, {"z"}};
  // The batch differs from the single task above in its variant tag and in the count before the
  // first task; the layout of each task is the same.
  EXPECT_BYTES(enc(ToWorker{"w", to_worker::ComputeTasks{{spec}}}), Enc()
                                                                       .u32(1).text("w")
                                                                       .u32(1).u64(1)
                                                                       .text("k")
                                                                       .i64(-1).i32(2)
                                                                       .u64(3).u8(1).u8(2).u8(3)
                                                                       .u64(1).text("a")
                                                                       .u64(7).u64(8)
                                                                       .u64(1).text("z")
                                                                       .u64(0)
                                                                       .u64(0));

  // A variant without fields ends right after its tag.
  EXPECT_BYTES(enc(ToWorker{"w", to_worker::ClearState{}}), Enc().u32(1).text("w").u32(6));

  EXPECT_BYTES(enc(ToWorker{"w", to_worker::QueryLogs{3, std::nullopt, std::nullopt, std::nullopt, 50}}),
               Enc().u32(1).text("w").u32(9).u64(3).none().none().none().u64(50));
  // A present level is a marker and one plain byte, not a u32 tag.
  EXPECT_BYTES(enc(ToWorker{"w", to_worker::QueryLogs{3, std::uint8_t{4}, std::string("sp"), std::uint64_t{9}, 1}}),
               Enc().u32(1).text("w").u32(9).u64(3).some().u8(4).some().text("sp").some().u64(9).u64(1));

  EXPECT_BYTES(enc(ToWorker{"w", to_worker::QuerySpans{3, {}}}), Enc().u32(1).text("w").u32(10).u64(3).zeros(7));

  SerializedValue v;
  v.header = {5};
  EXPECT_BYTES(enc(ToWorker{"w", to_worker::ReceiveData{{{"k", v, 12, 6}}, "src", 100, 200}}),
               Enc().u32(1).text("w").u32(8).u64(1).text("k").u64(1).u8(5).u64(0).i64(12).u64(6).text("src").u64(100).u64(200));

  EXPECT_BYTES(enc(ToWorker{"w", to_worker::GetData{{"a", "b"}, "c"}}),
               Enc().u32(1).text("w").u32(4).u64(2).text("a").text("b").text("c"));
}

TEST(MessageGolden, ClientQueryAndPeerBound) {
  EXPECT_BYTES(enc(ToClient{"c", to_client::ClusterRestarted{}}), Enc().u32(2).text("c").u32(7));
  EXPECT_BYTES(enc(ToClient{"c", to_client::NoWorkers{5}}), Enc().u32(2).text("c").u32(10).u64(5));
  EXPECT_BYTES(enc(ToClient{"c", to_client::ReleasesApplied{9}}), Enc().u32(2).text("c").u32(11).u64(9));
  EXPECT_BYTES(enc(ToClient{"c", to_client::SubmissionFailed{4, {'x'}, true}}),
               Enc().u32(2).text("c").u32(8).u64(4).u64(1).u8('x').u8(1));
  // The header is left empty here, so its zero length comes before the count of one buffer. The
  // two lists of a value cannot be told apart by content, only by order.
  SerializedValue v;
  v.buffers = {{7}};
  EXPECT_BYTES(enc(ToClient{"c", to_client::TaskResults{{{"k", v}}}}),
               Enc().u32(2).text("c").u32(4).u64(1).text("k").u64(0).u64(1).u64(1).u8(7));

  // The key is repeated even when no state is found; the marker 0 then stands for the missing
  // state.
  EXPECT_BYTES(enc(QueryResponse{query_response::TaskState{1, "k", std::nullopt}}),
               Enc().u32(3).u32(0).u64(1).text("k").none());
  EXPECT_BYTES(enc(QueryResponse{query_response::AllTaskStates{1, {{"k", "Memory"}}}}),
               Enc().u32(3).u32(1).u64(1).u64(1).text("k").text("Memory"));
  SchedulerStateInfo info;
  // Filled by position, so the empty braces matter: each stands for one list and turns into a zero
  // count in the expected bytes.
  info.tasks.push_back({"k", "Processing", {"c"}, {}, {}, {"d"}, {}, WorkerAddress("w"), 42});
  info.workers.push_back({"w", {"k"}, {}, 2, 1.5, 100, 50, 1, 0, 0, 1, 0.25});
  // The three totals are set by hand and encoded as given after both lists; encoding does not
  // derive them from the workers.
  info.n_workers = 1;
  info.total_threads = 2;
  info.total_memory = 100;
  EXPECT_BYTES(enc(QueryResponse{query_response::SchedulerState{9, info}}),
               Enc()
                   .u32(3).u32(3).u64(9)
                   .u64(1).text("k").text("Processing").u64(1).text("c").u64(0).u64(0).u64(1).text("d").u64(0).some().text("w").i64(42)
                   .u64(1).text("w").u64(1).text("k").u64(0).u64(2).f64(1.5).u64(100).u64(50).u64(1).u64(0).u64(0).u64(1).f64(0.25)
                   .u64(1).u64(2).u64(100));

  EXPECT_BYTES(enc(PeerData{peer_data::GetDataResponse{}}), Enc().u32(4).u32(1).u64(0));
  // One entry is enough to show the layout of a map, a count and then key and value, and keeps the
  // expected bytes free of any question of iteration order.
  peer_data::GetDataResponse one;
  one.data.insert_or_assign(SharedText("k"), Bytes{1, 2});
  EXPECT_BYTES(enc(PeerData{one}), Enc().u32(4).u32(1).u64(1).text("k").u64(2).u8(1).u8(2));
  EXPECT_BYTES(enc(PeerData{peer_data::GetData{{"k"}}}), Enc().u32(4).u32(0).u64(1).text("k"));
}

// Every field set to a distinct value, so a field out of place shows.
TEST(MessageGolden, WorkerMetricsFieldOrder) {
  WorkerMetrics m;
  std::uint64_t n = 0;
  Enc expected;
  // Numbers the fields in the order visit_fields gives them. The two lists match none of the
  // branches but are still counted, so they take positions 67 and 68 and are filled separately
  // below.
  visit_fields(m, [&](std::string_view, auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    ++n;
    // A flag is true at an even position: field 40 becomes 1, while fields 41 and 71 become 0. A
    // double gets its position plus a half, so field 2 holds 2.5 and cannot pass for an integer
    // field.
    if constexpr (std::is_same_v<F, bool>) f = n % 2 == 0;
    else if constexpr (std::is_same_v<F, double>) f = static_cast<double>(n) + 0.5;
    else if constexpr (std::is_same_v<F, std::uint64_t>) f = n;
  });
  // Guards the ranges written out below: a field added or removed fails here first, and then the
  // ranges and the size at the end of the test need to change with it.
  ASSERT_EQ(n, 71u);
  // Sets the fields at the ends of the send and receive groups and leaves those between at zero.
  // The values 9 and 16 equal the positions of their fields, which the runs of zeros below rely
  // on.
  TransferPrefixMetrics tp;
  tp.send_msgs = 1.5;
  tp.send_keys = 2;
  tp.send_write_ns = 9;
  tp.recv_msgs = 0.25;
  tp.recv_deserialize_ns = 16;
  // Adds 100 logical bytes and 40 wire bytes to one slot and raises its count to 1. The codec
  // record is written as three tables of five numbers each, and Zstd is the fourth slot in each
  // table.
  tp.codecs.add(CodecSlot::Zstd, 100, 40);
  m.transfer_prefixes.push_back({"inc", tp});
  SpillPrefixMetrics sp;
  sp.spill_keys = 1;
  sp.unspill_deserialize_ns = 11;
  sp.codecs.add(CodecSlot::Raw, 5, 21);
  m.spill_prefixes.push_back({"(other)", sp});

  // The 71 fields in wire order: 1 u64, 2 f64, 3-5 u64, 6 f64, 7-9 u64,
  // 10-19 f64, 20-39 u64, 40-41 bool, 42-66 u64, 67-68 lists, 69-70 u64,
  // 71 bool.
  expected.u32(0).u32(25).text("w");
  expected.u64(1).f64(2.5).u64(3).u64(4).u64(5).f64(6.5).u64(7).u64(8).u64(9);
  for (int i = 10; i <= 19; ++i) expected.f64(i + 0.5);
  for (int i = 20; i <= 39; ++i) expected.u64(i);
  expected.u8(1).u8(0);  // paused (40, even), active_io (41, odd)
  for (int i = 42; i <= 66; ++i) expected.u64(i);
  // Field 1 is 1.5 and field 2 is 2, six zeros cover fields 3 to 8, then 9. The receive group
  // follows: 0.25 is field 10, five zeros cover 11 to 15, then 16.
  expected.u64(1).text("inc").f64(1.5).u64(2).zeros(8 * 6).u64(9).f64(0.25).zeros(8 * 5).u64(16);
  expected.zeros(8 * 3).u64(100).u64(0);  // logical
  expected.zeros(8 * 3).u64(40).u64(0);   // wire
  expected.zeros(8 * 3).u64(1).u64(0);    // count
  expected.u64(1).text("(other)").u64(1).zeros(8 * 9).u64(11);
  // The same three codec tables, but Raw is the first slot, so each table has its number in front
  // and four zeros behind it.
  expected.u64(5).zeros(8 * 4).u64(21).zeros(8 * 4).u64(1).zeros(8 * 4);
  expected.u64(69).u64(70).u8(0);
  EXPECT_BYTES(enc(ToScheduler{to_scheduler::Heartbeat{"w", m}}), expected);

  // Both prefix lists empty: 64 eight-byte numbers, two flags, two zero
  // counts, the last two counts and the last flag.
  EXPECT_EQ(wire_encode(WorkerMetrics{}).size(), 547u);
}

TEST(MessageGolden, RecordSizes) {
  // Records carry no length or type of their own: this one is a four-byte tag and two numbers, 20
  // bytes. A reader has to know which record comes next.
  EXPECT_BYTES(wire_encode(Startstop{StartstopAction::Erred, 1, 2}), Enc().u32(4).u64(1).u64(2));
  EXPECT_BYTES(wire_encode(ClientEventWire{"k", std::nullopt, {}}), Enc().text("k").none().u64(0));
  // NaN is not equal to itself, but its bits can be compared, so the check works on encoded bytes.
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_BYTES(wire_encode(ClientMetricsPoint{1, nan, 2}), Enc().u64(1).f64(nan).u64(2));
}

// ---- append and size ------------------------------------------------------

TEST(MessageEncode, SerializeAppendsAfterExistingBytes) {
  Message m = ToScheduler{to_scheduler::RegisterClient{"c"}};
  // Two bytes that are already in the buffer must survive, since serialize appends and does not
  // clear its target.
  Bytes out{0xEE, 0xFF};
  m.serialize(out);
  m.serialize(out);
  Bytes one = encode_message(m);
  ASSERT_EQ(out.size(), 2 + 2 * one.size());
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_TRUE(std::equal(one.begin(), one.end(), out.begin() + 2));
  // The second copy starts at another offset and still has to match, which rules out padding that
  // depends on the position in the buffer.
  EXPECT_TRUE(std::equal(one.begin(), one.end(), out.begin() + 2 + one.size()));

  Bytes inner;
  // The inner message leaves out the four-byte family tag, hence the offset of 4 below. A ToWorker
  // or ToClient message would also have its address in between.
  std::get<ToScheduler>(m).msg.serialize(inner);
  EXPECT_TRUE(std::equal(inner.begin(), inner.end(), one.begin() + 4));
  EXPECT_EQ(encoded_size(m), one.size());
}

// ---- round trips over every variant -------------------------------------

namespace {

// F is the message type of one family, and wrap turns a value of it into a full Message. The
// generator is passed to wrap as well, so that families with an address can draw one.
template <class F, class Wrap>
void round_trip_family(Wrap wrap, std::uint64_t seed_base) {
  for (std::size_t index = 0; index < F::kVariantCount; ++index) {
    for (std::uint64_t seed = 0; seed < 25; ++seed) {
      // The seed follows from the loop counters, so a failing sample can be made again: base 1,
      // index 2 and seed 3 give 1203.
      samples::SampleGen gen(seed_base * 1000 + index * 100 + seed);
      Message m = wrap(gen.make_variant<F>(index), gen);
      Bytes bytes = encode_message(m);
      ASSERT_EQ(bytes.size(), encoded_size(m));
      // A vector left to grow by itself would usually end with spare room; equal capacity and size
      // show that the buffer was given its exact size.
      ASSERT_EQ(bytes.capacity(), bytes.size());
      auto back = Message::deserialize(bytes);
      ASSERT_TRUE(back) << back.error().message << "\n" << text_form(m);
      ASSERT_EQ(*back, m) << text_form(m) << "\n" << text_form(*back);
      // Encoding the decoded message again can catch differences that equality lets through, such
      // as 0.0 in place of -0.0.
      ASSERT_EQ(encode_message(*back), bytes);
    }
  }
}

}  // namespace

TEST(MessageRoundTrip, EveryVariantOfEveryFamily) {
  using samples::SampleGen;
  // The last argument is the seed base and differs for each family. Loops run to kVariantCount, so
  // a new variant is covered once the sample generator can make it.
  round_trip_family<SchedulerMessage>([](SchedulerMessage m, SampleGen&) { return Message(ToScheduler{m}); }, 1);
  round_trip_family<WorkerMessage>(
      [](WorkerMessage m, SampleGen& g) { return Message(ToWorker{g.make<WorkerAddress>(), m}); }, 2);
  round_trip_family<ClientMessage>(
      [](ClientMessage m, SampleGen& g) { return Message(ToClient{g.make<ClientId>(), m}); }, 3);
  round_trip_family<SchedulerQueryResponse>(
      [](SchedulerQueryResponse m, SampleGen&) { return Message(QueryResponse{m}); }, 4);
  round_trip_family<WorkerDataMessage>([](WorkerDataMessage m, SampleGen&) { return Message(PeerData{m}); }, 5);
}

TEST(MessageRoundTrip, NonFiniteFloatsKeepTheirBits) {
  to_scheduler::Heartbeat hb{"w", {}};
  hb.metrics.cpu_percent = std::numeric_limits<double>::quiet_NaN();
  hb.metrics.send_bandwidth = std::numeric_limits<double>::infinity();
  hb.metrics.recv_bandwidth = -std::numeric_limits<double>::infinity();
  Message m = ToScheduler{hb};
  Bytes bytes = encode_message(m);
  auto back = Message::deserialize(bytes);
  ASSERT_TRUE(back);
  // Compares bytes, because with ordinary floating-point comparison a message holding NaN would
  // differ from itself even after a perfect round trip.
  EXPECT_EQ(encode_message(*back), bytes);
}

// ---- malformed input ------------------------------------------------------

namespace {
const std::string kEof = "io error: unexpected end of file";
// The bound is the number of variants, so the highest valid tag is one below it; bad_tag(5, 5) is
// the error for the first value past the end.
std::string bad_tag(std::uint32_t t, std::uint32_t bound) {
  return fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", t, bound);
}
}  // namespace

TEST(MessageDecode, TagOutOfRangeNamesItsFamilyBound) {
  struct Case {
    Enc input;
    std::string error;
  };
  // Most inputs use the first tag past the end and stop right behind it, so the tag has to be
  // judged before any field after it is read. The bounds change together with the variant lists:
  // adding a scheduler message turns 29 into 30 here.
  const Case cases[] = {
      {Enc().u32(5), bad_tag(5, 5)},
      {Enc().u32(0).u32(29), bad_tag(29, 29)},
      {Enc().u32(1).text("w").u32(11), bad_tag(11, 11)},
      {Enc().u32(2).text("c").u32(12), bad_tag(12, 12)},
      {Enc().u32(3).u32(4), bad_tag(4, 4)},
      {Enc().u32(4).u32(2), bad_tag(2, 2)},
      {Enc().u32(0xFFFFFFFFu), bad_tag(0xFFFFFFFFu, 5)},
      // LogsResponse with one entry: its level tag, then its source tag.
      {Enc().u32(0).u32(21).u64(1).text("w").u64(1).u64(0).u32(5), bad_tag(5, 5)},
      {Enc().u32(0).u32(21).u64(1).text("w").u64(1).u64(0).u32(0).text("").text("").u32(2), bad_tag(2, 2)},
      // TaskFinished whose startstop action is 5.
      {Enc().u32(0).u32(5).text("k").text("w").i64(0).u64(0).u64(0).u64(0).u64(1).u32(5), bad_tag(5, 5)},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.input.b), c.error) << hex(c.input.b);
}

// In the two UTF-8 cases, C3 opens a two-byte sequence that 28 cannot continue, so the error names
// one invalid byte at index 0. E2 82 lacks its third byte, so the sequence starting at index 1 is
// incomplete.
TEST(MessageDecode, MalformedFields) {
  struct Case {
    const char* what;
    Enc input;
    std::string error;
  };
  // Running out of input has two error texts. Texts and the header and buffers of a value give "io
  // error: " with nothing after it, while numbers, run_spec, exceptions and list or map entries
  // give the full kEof. The counts of 2^40 have no data behind them and must end in that same
  // error instead of an attempt to reserve room for them.
  const Case cases[] = {
      {"empty input", Enc(), kEof},
      {"short tag", Enc().u8(0).u8(0), kEof},
      {"include_tasks of 2", Enc().u32(0).u32(19).u64(1).u64(0).u8(2).u8(0),
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"optional marker of 2", Enc().u32(0).u32(11).text("w").u64(1).u64(1).u8(2),
       "tag for enum is not valid, found 2"},
      {"text longer than the input", Enc().u32(0).u32(12).u64(10).u32(0), "io error: "},
      {"value header longer than the input", Enc().u32(0).u32(8).text("k").u64(10).u32(0), "io error: "},
      {"value buffer longer than the input", Enc().u32(0).u32(8).text("k").u64(0).u64(1).u64(10).u32(0), "io error: "},
      {"run_spec longer than the input",
       Enc().u32(1).text("w").u32(0).text("k").i64(0).i32(0).u64(10).u32(0), kEof},
      {"exception longer than the input", Enc().u32(2).text("c").u32(2).text("k").u64(10).u32(0), kEof},
      {"list count of 2^40", Enc().u32(0).u32(7).u64(std::uint64_t{1} << 40), kEof},
      {"map count of 2^40", Enc().u32(4).u32(1).u64(std::uint64_t{1} << 40), kEof},
      {"key not utf-8", Enc().u32(0).u32(12).u64(2).u8(0xC3).u8(0x28),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"key ends inside a sequence", Enc().u32(0).u32(12).u64(3).u8('a').u8(0xE2).u8(0x82),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.input.b), c.error) << c.what;
}

TEST(MessageDecode, LenientWhereTheFormatIs) {
  // Any byte is accepted as a log level code.
  auto logs = Message::deserialize(Enc().u32(1).text("w").u32(9).u64(1).some().u8(200).none().none().u64(5).b);
  ASSERT_TRUE(logs);
  // The level here is a plain byte, so 200 is kept although a log entry's own level tag must be
  // below 5. Code that uses the filter has to cope with such values.
  EXPECT_EQ(std::get<to_worker::QueryLogs>(std::get<ToWorker>(*logs).msg).min_level, std::uint8_t{200});

  // Trailing bytes are not examined.
  Message m = ToScheduler{to_scheduler::ClientClosed{"c"}};
  Bytes bytes = encode_message(m);
  // A successful decode therefore does not prove that the whole input was used; a caller that
  // needs this has to check the length itself.
  bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF});
  auto back = Message::deserialize(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  // A repeated map key keeps its later value.
  auto peer = Message::deserialize(
      Enc().u32(4).u32(1).u64(2).text("k").u64(1).u8(1).text("k").u64(1).u8(2).b);
  ASSERT_TRUE(peer);
  const auto& data = std::get<peer_data::GetDataResponse>(std::get<PeerData>(*peer).msg).data;
  // Two entries were announced and read but one is left, so the size of the map can be smaller
  // than the count on the wire.
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data.at(SharedText("k")), Bytes{2});
}

TEST(MessageDecode, EveryTruncationFails) {
  // The fixed seed keeps the generated messages the same from run to run. The variants are picked
  // by index, so a change in variant order would silently test other messages than the ones named
  // beside them.
  samples::SampleGen gen(42);
  std::vector<Message> messages = {
      Message(ToClient{"c", to_client::KeyInMemory{"k"}}),
      Message(ToWorker{"w", gen.make_variant<WorkerMessage>(1)}),   // ComputeTasks
      Message(ToWorker{"w", gen.make_variant<WorkerMessage>(8)}),   // ReceiveData
      Message(ToScheduler{gen.make_variant<SchedulerMessage>(0)}),  // UpdateGraph
      Message(ToScheduler{gen.make_variant<SchedulerMessage>(25)}),  // Heartbeat
      Message(ToScheduler{gen.make_variant<SchedulerMessage>(26)}),  // ClientTelemetry
      Message(QueryResponse{gen.make_variant<SchedulerQueryResponse>(3)}),
  };
  for (const auto& m : messages) {
    Bytes bytes = encode_message(m);
    // Stops one short of the full length, which would decode. Each shorter prefix has to fail
    // because the format lets no field be left out, not even at the end.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      auto r = Message::deserialize(prefix);
      ASSERT_FALSE(r) << "prefix of " << n << " bytes decoded: " << text_form(m);
      // Which of the two texts appears depends on where the cut falls. Other errors are not
      // accepted, so a shortened text must be reported as missing input and not as bad UTF-8.
      ASSERT_TRUE(r.error().message == kEof || r.error().message == "io error: ") << r.error().message;
    }
  }
}

// The messages that come with every task (a graph, completions, values for a
// client, a client's wishes and releases) are read by a decoder of their own;
// on every shape, and on every truncation and corruption of it, it must give
// what the general decoder gives: the same message or the same error.
TEST(MessageDecode, HotShapesDecodeAsTheGeneralDecoderDoes) {
  using namespace to_scheduler;
  const Startstop compute{StartstopAction::Compute, 10, 20};
  const Startstop transfer{StartstopAction::Transfer, 1, 2};
  SerializedValue small;
  small.header = {0x80, 0x05, 0x4e, 0x2e};
  // An empty buffer comes before a filled one, so a decoder that skips or merges empty buffers
  // gives a different message.
  SerializedValue buffered;
  buffered.header = {1, 2};
  buffered.buffers = {{}, {7, 8, 9}};
  const std::vector<Message> shapes = {
      ToScheduler{TaskFinished{"('noop-1f', 3)", "tcp://127.0.0.1:4000", 16, {1, 2}, 99, {compute}, {}}},
      ToScheduler{TaskFinished{"k", "w", -1, {}, 0, {}, {}}},
      ToScheduler{TaskFinished{"", "", 0, {}, 0, {compute, transfer}, {"a", "", "ключ"}}},
      ToScheduler{DataForClient{"('noop-1f', 3)", small, "client-1"}},
      ToScheduler{DataForClient{"", SerializedValue{}, ""}},
      ToScheduler{DataForClient{"ключ", buffered, "c"}},
      ToScheduler{TasksFinished{"tcp://127.0.0.1:4000",
                                {{"a", 8, {1, 2}, 3, {compute}, {}}, {"b", 0, {}, 0, {compute, transfer}, {"a", ""}}}}},
      ToScheduler{TasksFinished{"", {}}},
      ToScheduler{DataForClients{{{"a", small, "client-1", {5, 6}}, {"ключ", buffered, "", {}}}}},
      ToScheduler{DataForClients{}},
      ToScheduler{ClientDesires{{"a", "", "ключ"}, "client-1"}},
      ToScheduler{ClientReleasesKeys{{}, ""}},
      ToScheduler{ClientReleasesKeys{{"('noop-1f', 3)"}, "client-1"}},
      // Wanted keys in the tasks' order, in another order, and more of them.
      ToScheduler{UpdateGraph{{TaskSpec{"x-1", SharedBytes(std::string_view("run")), {}, {-1, 7}, std::nullopt, {1, 2}},
                               TaskSpec{"x-2", SharedBytes(), {"x-1", "y"}, {0, -3}, std::vector<SharedText>{"w1", ""},
                                        {}}},
                              {"x-1", "x-2"},
                              "client-1",
                              "x-call0",
                              "{}"}},
      ToScheduler{UpdateGraph{{TaskSpec{"x-1", SharedBytes(), {}, {}, std::vector<SharedText>{}, {}},
                               TaskSpec{"", SharedBytes(), {}, {}, std::nullopt, {}}},
                              {"", "x-1", "z"},
                              "",
                              std::nullopt,
                              ""}},
      ToScheduler{UpdateGraph{}},
  };
  // Both decoders must succeed with equal messages or fail with the same error text. The first
  // check returns before either result is read, so a value is not taken from a failed decode.
  auto same_as_general = [](const Bytes& input) {
    auto hot = Message::deserialize(input);
    auto general = wire_decode<Message>(input);
    if (hot.has_value() != general.has_value()) return false;
    return hot ? *hot == *general : hot.error().message == general.error().message;
  };
  for (const auto& m : shapes) {
    const Bytes bytes = encode_message(m);
    Message hot;
    // Calls the hot decoder directly: comparing results through Message::deserialize would not
    // show whether this decoder had accepted the shape itself.
    ASSERT_TRUE(decode_hot_message(bytes, hot)) << text_form(m);
    EXPECT_EQ(hot, m);
    // A wanted key that repeats its task's key shares its bytes.
    if (const auto* graph = std::get_if<UpdateGraph>(&std::get<ToScheduler>(hot).msg)) {
      // The two lists can differ in length; one graph above wants three keys but has two tasks, so
      // the shorter length bounds the loop.
      for (std::size_t i = 0; i < std::min(graph->keys.size(), graph->tasks.size()); ++i) {
        // Sharing is expected where key and task match at the same position. The graph whose keys
        // come in another order has no such match, and empty keys are left out of the check.
        if (!graph->keys[i].empty() && graph->keys[i] == graph->tasks[i].key) {
          EXPECT_TRUE(graph->keys[i].shares_bytes_with(graph->tasks[i].key)) << graph->keys[i].view();
        }
      }
    }
    // Runs up to and including the full length, so the empty input and the complete message are
    // compared as well as the cuts between them.
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
      const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      ASSERT_TRUE(same_as_general(prefix)) << "prefix of " << n << " bytes of " << text_form(m);
    }
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      // 00 and 01 flip markers and flags, and 05 and 08 turn up as other tags. 80, C3 and FF break
      // texts: a lone continuation byte, a lead byte and a byte that UTF-8 does not allow. In the
      // upper bytes of a length they also make it far larger than the input.
      for (std::uint8_t b : {0x00, 0x01, 0x05, 0x08, 0x7F, 0x80, 0xC3, 0xFF}) {
        Bytes changed = bytes;
        changed[at] = b;
        ASSERT_TRUE(same_as_general(changed)) << "byte " << at << " set to " << int(b) << " in " << text_form(m);
      }
    }
  }
}

// ---- fingerprints, text forms, JSON, codec slots --------------------------

TEST(OutputKeyFingerprint, DigestsKeysInOrderWithLengths) {
  // Without keys the count is 0 and the digest stays at its starting value, so an empty list has a
  // fixed fingerprint of its own and not a digest of 0.
  const std::vector<TaskKey> none;
  EXPECT_EQ(OutputKeyFingerprint::from_keys(none), (OutputKeyFingerprint{0, 14695981039346656037ull}));
  const std::vector<TaskKey> a{"a"}, ab{"a", "b"}, ba{"b", "a"}, joined{"ab"};
  // The 8-byte little-endian length 1, then "a".
  EXPECT_EQ(OutputKeyFingerprint::from_keys(a), (OutputKeyFingerprint{1, 5952155467226901439ull}));
  EXPECT_EQ(OutputKeyFingerprint::from_keys(ab), (OutputKeyFingerprint{2, 4740053619473837204ull}));
  EXPECT_NE(OutputKeyFingerprint::from_keys(ab), OutputKeyFingerprint::from_keys(ba));
  // The counts, 2 and 1, would already make these fingerprints differ, so the digests are compared
  // alone. The length mixed in before each key is what separates "a", "b" from "ab".
  EXPECT_NE(OutputKeyFingerprint::from_keys(ab).digest, OutputKeyFingerprint::from_keys(joined).digest);
  const std::vector<std::string_view> views{"x-1", "y"};
  const std::vector<std::string> strings{"x-1", "y"};
  EXPECT_EQ(OutputKeyFingerprint::from_keys(views), (OutputKeyFingerprint{2, 3563746346035392540ull}));
  // Keys held as views or as strings give the same result, so two sides can compare fingerprints
  // without using the same key type.
  EXPECT_EQ(OutputKeyFingerprint::from_keys(strings), OutputKeyFingerprint::from_keys(views));
  EXPECT_EQ(to_text(OutputKeyFingerprint{3, 42}), "OutputKeyFingerprint { count: 3, digest: 42 }");
  EXPECT_EQ(text_form(OutputKeyFingerprint{3, 42}), "OutputKeyFingerprint { count: 3, digest: 42 }");
}

TEST(MessageText, FormsNameEveryField) {
  EXPECT_EQ(text_form(Message(ToClient{"c", to_client::KeyInMemory{"k"}})),
            R"(ToClient { client: "c", msg: KeyInMemory { key: "k" } })");
  // A variant without fields prints as its bare name, with no braces.
  EXPECT_EQ(text_form(Message(ToWorker{"w", to_worker::ClearState{}})), R"(ToWorker { worker: "w", msg: ClearState })");
  EXPECT_EQ(text_form(Message(ToScheduler{to_scheduler::RegisterWorker{"w", 2, 8, std::nullopt, std::string("m5"),
                                                                       std::nullopt}})),
            R"(ToScheduler(RegisterWorker { address: "w", nthreads: 2, memory_bytes: 8, memory_limit: None, )"
            R"(instance_type: Some("m5"), prior_death: None }))");
  EXPECT_EQ(text_form(to_scheduler::TaskFinished{"k", "w", 1, {}, 0, {{StartstopAction::Disk, 1, 2}}, {}}),
            R"(TaskFinished { key: "k", worker: "w", nbytes: 1, trace_ctx: TraceContext { trace_id: 0, span_id: 0 }, )"
            R"(thread_id: 0, startstops: [Startstop { action: Disk, start_ns: 1, stop_ns: 2 }], released_keys: [] })");
  EXPECT_EQ(text_form(to_worker::ComputeTask{{"k", {-1, 2}, sb("\x05"), {}, {}, {}}}),
            R"(ComputeTask { key: "k", priority: (-1, 2), run_spec: [5], dependencies: [], )"
            R"(trace_ctx: TraceContext { trace_id: 0, span_id: 0 }, release_on_complete: [], run: 0, dependency_runs: [] })");
  // Quotes inside a text are escaped, so the end of a printed value stays clear.
  EXPECT_EQ(text_form(LogEntry{1, LogLevel::Warn, "t", "m\"", LogSourceWorker{"w"}}),
            R"(LogEntry { timestamp_ns: 1, level: Warn, target: "t", message: "m\"", source: Worker { address: "w" } })");
  EXPECT_EQ(text_form(ClientMetricsPoint{1, 1.0, 2}), "ClientMetricsPoint { timestamp_ns: 1, cpu_percent: 1.0, memory_bytes: 2 }");
  // A whole number keeps its ".0" so that it still reads as a float. Very large and very small
  // values switch to an exponent without plus sign or padding.
  EXPECT_EQ(text_form(std::vector<double>{0.1, -2.0, 1e20, 1e-7, 2.5e-300, std::numeric_limits<double>::quiet_NaN(),
                                           -std::numeric_limits<double>::infinity()}),
            "[0.1, -2.0, 1e20, 1e-7, 2.5e-300, NaN, -inf]");
  EXPECT_EQ(fmt::format("{}", query_response::AllTaskStates{1, {{"k", "Memory"}}}),
            R"(AllTaskStates { query_id: 1, states: [("k", "Memory")] })");
}

TEST(ClientMetricsPointJson, CompactWithNullForNonFinite) {
  EXPECT_EQ(to_json(ClientMetricsPoint{17, 12.5, 1024}), R"({"timestamp_ns":17,"cpu_percent":12.5,"memory_bytes":1024})");
  EXPECT_EQ(to_json(ClientMetricsPoint{0, 0.1, 0}), R"({"timestamp_ns":0,"cpu_percent":0.1,"memory_bytes":0})");
  // JSON has no way to write NaN or infinity, so null takes their place; a reader has to accept
  // null for this field.
  EXPECT_EQ(to_json(ClientMetricsPoint{1, std::numeric_limits<double>::quiet_NaN(), 2}),
            R"({"timestamp_ns":1,"cpu_percent":null,"memory_bytes":2})");
  EXPECT_EQ(to_json(ClientMetricsPoint{1, -std::numeric_limits<double>::infinity(), 2}),
            R"({"timestamp_ns":1,"cpu_percent":null,"memory_bytes":2})");
  // Shortest decimal: no padded or signed exponent, no forced fraction.
  struct Case {
    double cpu;
    std::string_view text;
  };
  // Unlike the text form above, which prints 1.0 with its fraction, JSON writes 100.0 as plain
  // 100.
  const Case cases[] = {{1e-7, "1e-7"}, {1e20, "1e20"}, {2.5e-300, "2.5e-300"}, {100.0, "100"}, {-0.5, "-0.5"}};
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(ClientMetricsPoint{3, c.cpu, 4}),
              fmt::format(R"({{"timestamp_ns":3,"cpu_percent":{},"memory_bytes":4}})", c.text));
  }
}

TEST(CodecSlots, ClassifiedByContainerMagic) {
  // Builds a container of 16 bytes, the text padded with zeros, and puts the tail behind it. The
  // text must not be longer than 16 characters, or the copy would run past the vector.
  auto magic = [](std::string_view text, std::initializer_list<std::uint8_t> tail = {}) {
    Bytes b(16, 0);
    std::memcpy(b.data(), text.data(), text.size());
    b.insert(b.end(), tail);
    return b;
  };
  struct Case {
    Bytes container;
    CodecSlot slot;
  };
  // Lz4 is the answer for whatever is not recognised: an empty or short container, an unknown
  // version such as V4, or plain data. For the shuffled form the byte after the 16-byte magic
  // decides: 1 means zstd, while 0, 7 or no byte at all give the lz4 slot.
  const Case cases[] = {
      {Bytes{}, CodecSlot::Lz4},
      {Bytes(15, 'Z'), CodecSlot::Lz4},
      {magic("ZELKOR_RAW_V3", {1, 2}), CodecSlot::Raw},
      {magic("ZELKOR_ZSTD_V1", {9}), CodecSlot::Zstd},
      {magic("ZELKOR_SHUF_V1", {1, 0}), CodecSlot::ZstdShuffle},
      {magic("ZELKOR_SHUF_V1", {0, 0}), CodecSlot::Lz4Shuffle},
      {magic("ZELKOR_SHUF_V1"), CodecSlot::Lz4Shuffle},  // exactly the magic
      {magic("ZELKOR_SHUF_V1", {7}), CodecSlot::Lz4Shuffle},
      {magic("ZELKOR_RAW_V4"), CodecSlot::Lz4},
      {Bytes(64, 0x42), CodecSlot::Lz4},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_container(c.container), c.slot) << hex(c.container);
  // The labels are looked up by the numeric value of the slot, so their order has to follow the
  // order of CodecSlot.
  EXPECT_EQ(kCodecLabels[static_cast<std::size_t>(CodecSlot::ZstdShuffle)], "zstd+shuffle");
}
