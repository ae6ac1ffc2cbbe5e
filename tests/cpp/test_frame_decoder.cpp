// The frame decoder fed bytes in every way a stream can deliver them: each
// stream of the table whole, byte by byte and split at every offset, by
// feeding and by filling the decoder's room, must give the same frames and
// errors, and leave the in-flight count as its frames hold it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "comm/compression/containers.hpp"
#include "comm/framing/frame_decoder.hpp"
#include "frame_builder.hpp"
#include "frame_decoding.hpp"
#include "sample_messages.hpp"

using namespace zelkor;
using namespace zelkor::comm;
using namespace zelkor::comm::framing;
using test::DecodedItem;
using test::FrameBuilder;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();

struct KeySpec {
  std::string key;
  Bytes header;
  std::int64_t nbytes;
  std::vector<Bytes> buffers;
};

// A data frame as bytes (through `f`) and as the decoder should give it back.
struct DataSpec {
  std::string target;
  std::string source;
  std::vector<KeySpec> keys;

  void write(FrameBuilder& f) const {
    f.head(target, source, static_cast<std::uint32_t>(keys.size()));
    for (const auto& k : keys) f.key(k.key, k.header, k.nbytes, k.buffers);
  }
  DecodedItem expected(std::atomic<std::int64_t>& counter) const {
    DecodedDataFrame d{{}, InFlightShare(counter), 0, 0};
    d.frame.target = target;
    d.frame.source = source;
    d.frame.send_start_ns = 111;
    d.frame.write_start_ns = 222;
    for (const auto& k : keys) {
      KeyData key{core::TaskKey(k.key), k.header, k.nbytes, {}};
      for (const auto& b : k.buffers) key.buffers.emplace_back(b);
      d.frame.keys.push_back(std::move(key));
      d.share.add(k.nbytes);
    }
    return d;
  }
};

Bytes frame_of(const Message& m) {
  core::Bytes out;
  EXPECT_TRUE(frame_batch(std::span(&m, 1), out));
  return out;
}

// One stream of the table: its bytes, the decoder's frame limit and what
// comes out, built against the in-flight counter of the run.
struct Case {
  std::string name;
  std::uint64_t limit;
  Bytes bytes;
  std::function<std::vector<DecodedItem>(std::atomic<std::int64_t>&)> expected;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  const Bytes raw3 = compression::raw(Bytes{1, 2, 3});
  const Bytes zstd = compression::compress_zstd(Bytes(1000, 7));
  const Message small = test::to_client_sample();
  const Message large = test::message_of_encoded_size(5000);
  const DataSpec several{"tcp://w2", "",
                         {{"k-1", {9, 9}, 40, {raw3, zstd}}, {"k-2", {}, 0, {}}, {"k-3", {}, -5, {Bytes{}}}}};
  const DataSpec no_keys{"w2", "w1", {}};
  const DataSpec past_2_63{"w2", "w1", {{"a", {}, kI64Max, {raw3}}, {"b", {}, kI64Max, {}}, {"c", {}, 1, {}}}};
  auto serial = [](std::string text) { return CommError::serialization(std::move(text)); };

  {
    FrameBuilder f;
    f.bytes(frame_of(small)).bytes(frame_of(large));
    several.write(f);
    no_keys.write(f);
    f.bytes(frame_of(small));
    out.push_back({"message, compressed message and data frames back to back", kDefaultMaxFrameBody, f.out,
                   [=](auto& c) {
                     std::vector<DecodedItem> v;
                     v.emplace_back(small);
                     v.emplace_back(large);
                     v.push_back(several.expected(c));
                     v.push_back(no_keys.expected(c));
                     v.emplace_back(small);
                     return v;
                   }});
  }
  {
    // Each body takes the memory of the one before: a short body after a
    // long one must be cut at its own length.
    const Message longer = test::message_of_encoded_size(3000);
    FrameBuilder f;
    f.bytes(frame_of(large)).bytes(frame_of(small)).bytes(frame_of(longer)).bytes(frame_of(small));
    out.push_back({"long, short and longer message bodies back to back", kDefaultMaxFrameBody, f.out, [=](auto&) {
                     std::vector<DecodedItem> v;
                     v.emplace_back(large);
                     v.emplace_back(small);
                     v.emplace_back(longer);
                     v.emplace_back(small);
                     return v;
                   }});
  }
  {
    // The frame's share stops at the largest count.
    FrameBuilder f;
    past_2_63.write(f);
    out.push_back({"value sizes adding up past 2^63", kDefaultMaxFrameBody, f.out, [=](auto& c) {
                     std::vector<DecodedItem> v;
                     v.push_back(past_2_63.expected(c));
                     EXPECT_EQ(std::get<DecodedDataFrame>(v.back()).share.total(), kI64Max);
                     return v;
                   }});
  }
  {
    // A zstd container is as good a compressed message body as LZ4.
    FrameBuilder f;
    f.message(2, compression::compress_zstd(core::encode_message(small)));
    out.push_back({"compressed message frame holding zstd", kDefaultMaxFrameBody, f.out, [=](auto&) {
                     std::vector<DecodedItem> v;
                     v.emplace_back(small);
                     return v;
                   }});
  }
  {
    // Limits: a body of exactly the limit passes, one byte more fails;
    // data frame fields share the limit.
    const Bytes body = core::encode_message(small);
    const std::uint64_t limit = body.size();
    FrameBuilder ok;
    ok.message(0, body);
    FrameBuilder over;
    over.u8(0).u32(static_cast<std::uint32_t>(limit + 1)).bytes(body).u8(0);
    out.push_back({"message body at the limit, then one past it", limit, ok.out, [=](auto&) {
                     std::vector<DecodedItem> v;
                     v.emplace_back(small);
                     return v;
                   }});
    Bytes both = ok.out;
    both.insert(both.end(), over.out.begin(), over.out.end());
    out.push_back({"message body one byte past the limit", limit, both, [=](auto&) {
                     std::vector<DecodedItem> v;
                     v.emplace_back(small);
                     v.emplace_back(serial(fmt::format("frame body of {} bytes exceeds the limit of {} bytes",
                                                       limit + 1, limit)));
                     return v;
                   }});
  }
  {
    FrameBuilder f;
    f.u8(0).u32(0xffffffffu);
    out.push_back({"largest body length", kDefaultMaxFrameBody, f.out, [=](auto&) {
                     std::vector<DecodedItem> v;
                     v.emplace_back(serial("frame body of 4294967295 bytes exceeds the limit of 1073741824 bytes"));
                     return v;
                   }});
  }
  {
    // Target 2 + source 2 + key 1 + header 3 + buffer 7 = 15 bytes of fields.
    const DataSpec exact{"w2", "w1", {{"a", {1, 2, 3}, 9, {Bytes{4, 5, 6, 7, 8, 9, 10}}}}};
    FrameBuilder ok;
    exact.write(ok);
    out.push_back({"data frame fields adding up to the limit", 15, ok.out, [=](auto& c) {
                     std::vector<DecodedItem> v;
                     v.push_back(exact.expected(c));
                     return v;
                   }});
    FrameBuilder over;
    over.head("w2", "w1", 1).key("a", {1, 2, 3}, 9, {Bytes{4, 5, 6, 7, 8, 9, 10, 11}});
    out.push_back({"data frame fields one byte past the limit", 15, over.out, [=](auto&) {
                     std::vector<DecodedItem> v;
                     v.emplace_back(serial("data frame field of 8 bytes exceeds what is left of the frame limit (7 bytes)"));
                     return v;
                   }});
    FrameBuilder huge;
    huge.head("w2", "w1", 1).text("a").u32(0).u64(30).u32(1).u64(std::uint64_t{1} << 63);
    out.push_back({"buffer length of 2^63", kDefaultMaxFrameBody, huge.out, [=](auto&) {
                     std::vector<DecodedItem> v;
                     v.emplace_back(serial(
                         "data frame field of 9223372036854775808 bytes exceeds what is left of the frame limit "
                         "(1073741819 bytes)"));
                     return v;
                   }});
  }
  {
    FrameBuilder f;
    f.bytes(frame_of(small)).u8(4).u32(0);
    out.push_back({"unknown frame type after a good frame", kDefaultMaxFrameBody, f.out, [=](auto&) {
                     std::vector<DecodedItem> v;
                     v.emplace_back(small);
                     v.emplace_back(serial("unknown message type: 4"));
                     return v;
                   }});
  }
  {
    // The two frames a worker sends per task, then a completion whose
    // startstop action is out of range.
    const Message finished = core::ToScheduler{core::SchedulerMessage(core::to_scheduler::TaskFinished{
        "k", "tcp://w", 16, {1, 2}, 3, {{core::StartstopAction::Compute, 4, 5}}, {"r"}})};
    core::SerializedValue value;
    value.header = {1, 2, 3};
    const Message for_client =
        core::ToScheduler{core::SchedulerMessage(core::to_scheduler::DataForClient{"k", value, "c"})};
    Bytes bad = core::encode_message(finished);
    const std::size_t action_at = bad.size() - (8 + 1) - 8 - 20;  // released_keys, then the startstop
    bad[action_at] = 5;
    FrameBuilder f;
    f.bytes(frame_of(finished)).bytes(frame_of(for_client)).message(0, bad);
    out.push_back({"a completion, a value for a client, then a bad completion", kDefaultMaxFrameBody, f.out,
                   [=](auto&) {
                     std::vector<DecodedItem> v;
                     v.emplace_back(finished);
                     v.emplace_back(for_client);
                     v.emplace_back(serial("invalid value: integer `5`, expected variant index 0 <= i < 5"));
                     return v;
                   }});
  }
  {
    FrameBuilder f;
    f.message(0, {});
    const std::string empty_body = core::Message::deserialize({}).error().message;
    FrameBuilder trailing;
    Bytes body = core::encode_message(small);
    body.push_back(0xee);
    trailing.message(0, body);
    f.bytes(trailing.out);
    out.push_back({"empty message body", kDefaultMaxFrameBody, f.out, [=](auto&) {
                     std::vector<DecodedItem> v;
                     v.emplace_back(serial(empty_body));
                     return v;
                   }});
    out.push_back({"bytes after the message in its body", kDefaultMaxFrameBody, trailing.out, [=](auto&) {
                     std::vector<DecodedItem> v;
                     v.emplace_back(small);
                     return v;
                   }});
  }
  {
    // A NaN is not equal to itself: the decoded messages must still compare.
    core::WorkerMetrics metrics;
    metrics.cpu_percent = std::numeric_limits<double>::quiet_NaN();
    const Message nan = core::ToScheduler{
        core::SchedulerMessage(core::to_scheduler::Heartbeat{core::WorkerAddress("tcp://w"), metrics})};
    FrameBuilder f;
    f.bytes(frame_of(nan)).bytes(frame_of(small));
    out.push_back({"message carrying a NaN", kDefaultMaxFrameBody, f.out, [=](auto&) {
                     std::vector<DecodedItem> v;
                     v.emplace_back(nan);
                     v.emplace_back(small);
                     return v;
                   }});
  }
  {
    Bytes corrupt = raw3;
    corrupt.back() ^= 0xff;
    FrameBuilder f;
    f.message(2, corrupt);
    out.push_back({"compressed message body that is not a container", kDefaultMaxFrameBody, f.out, [=](auto&) {
                     std::vector<DecodedItem> v;
                     v.emplace_back(serial("LZ4 decompress: invalid compressed data: raw checksum mismatch"));
                     return v;
                   }});
  }
  {
    FrameBuilder f;
    no_keys.write(f);
    f.head("w2", "w1", 2).key("ok", {}, 50, {raw3});
    f.text("\xff").u32(0).u64(10).u32(0);
    out.push_back({"second key not UTF-8 gives the frame's share back", kDefaultMaxFrameBody, f.out, [=](auto& c) {
                     std::vector<DecodedItem> v;
                     v.push_back(no_keys.expected(c));
                     v.emplace_back(serial("invalid utf-8 sequence of 1 bytes from index 0"));
                     return v;
                   }});
    FrameBuilder target;
    target.u8(1).text("w\xe2\x82").text("w1").u64(0).u64(0).u32(0);
    out.push_back({"target cut inside a UTF-8 sequence", kDefaultMaxFrameBody, target.out, [=](auto&) {
                     std::vector<DecodedItem> v;
                     v.emplace_back(serial("incomplete utf-8 byte sequence from index 1"));
                     return v;
                   }});
  }
  return out;
}

// Every way of cutting `n` bytes that the test tries: whole, byte by byte,
// and in two pieces at each offset.
std::vector<std::vector<std::size_t>> cuttings(std::size_t n) {
  std::vector<std::vector<std::size_t>> out{{}};
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < n; ++i) every.push_back(i);
  out.push_back(every);
  for (std::size_t i = 0; i <= n; ++i) out.push_back({i});
  return out;
}

}  // namespace

TEST(FrameDecoder, EveryCuttingOfAStreamGivesTheSameFramesAndErrors) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Shares may add up past the largest count: compared as they wrap.
    std::atomic<std::int64_t> counter{0};
    auto count = [&] { return static_cast<std::uint64_t>(counter.load()); };
    const auto expected = c.expected(counter);
    const std::uint64_t expected_share = count();
    for (bool direct : {false, true}) {
      for (const auto& cuts : cuttings(c.bytes.size())) {
        SCOPED_TRACE(::testing::Message() << (direct ? "room" : "feed") << ", " << cuts.size() << " cuts from "
                                          << (cuts.empty() ? 0 : cuts.front()));
        std::vector<DecodedItem> got;
        {
          FrameDecoder decoder(c.limit, counter);
          got = test::decode_in_pieces(decoder, c.bytes, cuts, direct);
        }
        ASSERT_TRUE(test::same_items(got, expected)) << got.size() << " items against " << expected.size();
        // Only the frames handed out hold a share; a failed one gave its back.
        EXPECT_EQ(count() - expected_share, expected_share);
        got.clear();
        EXPECT_EQ(count(), expected_share);
      }
    }
  }
}

TEST(FrameDecoder, FeedStopsAtTheEndOfEachFrameAndStampsDataFrames) {
  FrameBuilder f;
  f.bytes(frame_of(test::to_client_sample("a")));
  const std::size_t first = f.out.size();
  f.head("w2", "w1", 1).key("k", {}, 3, {});
  std::atomic<std::int64_t> counter{0};
  FrameDecoder decoder(kDefaultMaxFrameBody, counter);
  auto one = decoder.feed(f.out, 5);
  EXPECT_EQ(one.consumed, first);
  ASSERT_TRUE(one.outcome && *one.outcome);
  EXPECT_TRUE(std::get<Message>(**one.outcome) == test::to_client_sample("a"));
  EXPECT_TRUE(decoder.idle());
  // The data frame's type byte comes at 6, its key count at 7.
  const std::size_t key_count_end = first + 1 + 4 + 2 + 4 + 2 + 8 + 8 + 4;
  auto head = decoder.feed(std::span(f.out).subspan(first, 1), 6);
  EXPECT_FALSE(head.outcome);
  EXPECT_FALSE(decoder.idle());
  EXPECT_FALSE(decoder.feed(std::span(f.out).subspan(first + 1, key_count_end - first - 1), 7).outcome);
  auto two = decoder.feed(std::span(f.out).subspan(key_count_end), 8);
  ASSERT_TRUE(two.outcome && *two.outcome);
  const auto& data = std::get<DecodedDataFrame>(**two.outcome);
  EXPECT_EQ(data.begun_ns, 6u);
  EXPECT_EQ(data.keys_begun_ns, 7u);
  EXPECT_EQ(counter.load(), 3);
}

TEST(FrameDecoder, RoomGrowsWithTheBytesThatArriveNotWithTheAnnouncedLength) {
  // A buffer announced at 512 MiB: room is taken a step at a time, each at
  // most as large as what has arrived.
  FrameBuilder f;
  f.head("w2", "w1", 1).text("a").u32(0).u64(9).u32(1).u64(std::uint64_t{1} << 29);
  std::atomic<std::int64_t> counter{0};
  FrameDecoder decoder(kDefaultMaxFrameBody, counter);
  EXPECT_FALSE(decoder.feed(f.out).outcome);
  EXPECT_EQ(counter.load(), 9);
  std::size_t got = 0;
  for (int i = 0; i < 4; ++i) {
    auto room = decoder.room();
    ASSERT_TRUE(room);
    EXPECT_EQ(room->size(), std::max(kFieldRoomStep, got)) << i;
    got += room->size();
    EXPECT_FALSE(decoder.commit(room->size()).outcome);
  }
  // Dropping the half-read frame gives its share back; the decoder starts over.
  decoder.reset();
  EXPECT_EQ(counter.load(), 0);
  EXPECT_TRUE(decoder.idle());
  auto again = decoder.feed(frame_of(test::to_client_sample()));
  EXPECT_TRUE(again.outcome && *again.outcome);
}

TEST(FrameDecoder, AFailedDecoderRepeatsItsErrorUntilReset) {
  std::atomic<std::int64_t> counter{0};
  FrameDecoder decoder(kDefaultMaxFrameBody, counter);
  const Bytes bad{7};
  auto first = decoder.feed(bad);
  ASSERT_TRUE(first.outcome && !*first.outcome);
  const Bytes good = frame_of(test::to_client_sample());
  auto again = decoder.feed(good);
  EXPECT_EQ(again.consumed, 0u);
  ASSERT_TRUE(again.outcome && !*again.outcome);
  EXPECT_EQ(again.outcome->error(), CommError::serialization("unknown message type: 7"));
  EXPECT_FALSE(decoder.room());
  decoder.reset();
  auto ok = decoder.feed(good);
  EXPECT_TRUE(ok.outcome && *ok.outcome);
}

// A guarded first frame is refused on its announced length, before a byte
// of its body, whatever its kind; its room grows in small steps; a frame
// within the guard passes and the next frame has the whole limit again.
TEST(FrameDecoder, AGuardedFrameIsRefusedOnItsHeaderAndTheGuardEndsWithIt) {
  constexpr std::uint64_t kGuard = 1000;
  const std::string over = fmt::format("exceeds the limit of {} bytes", kGuard);
  // Target, source and key take 5 of the data frame's bytes.
  const std::string over_data = fmt::format("exceeds what is left of the frame limit ({} bytes)", kGuard - 5);
  struct Refusal {
    std::string name;
    Bytes head;  // the frame's bytes up to and with the length that is over
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"message", FrameBuilder().u8(0).u32(kGuard + 1).out, over},
      {"compressed message", FrameBuilder().u8(2).u32(std::uint32_t{1} << 30).out, over},
      {"data frame target", FrameBuilder().u8(1).u32(kGuard + 1).out, "exceeds what is left of the frame limit"},
      {"data frame buffer", FrameBuilder().head("w2", "w1", 1).text("k").u32(0).u64(1).u32(1).u64(kGuard).out,
       over_data},
  };
  for (const auto& r : refusals) {
    std::atomic<std::int64_t> counter{0};
    FrameDecoder decoder(kDefaultMaxFrameBody, counter);
    decoder.guard_next_frame(kGuard);
    auto got = decoder.feed(r.head);
    EXPECT_EQ(got.consumed, r.head.size()) << r.name;
    ASSERT_TRUE(got.outcome && !*got.outcome) << r.name;
    EXPECT_NE(got.outcome->error().text().find(r.error), std::string::npos) << r.name << ": " << got.outcome->error().text();
    EXPECT_FALSE(decoder.guarded()) << r.name;
    EXPECT_EQ(counter.load(), 0) << r.name;
  }

  // Within the guard: small room, and the guard ends with the frame.
  std::atomic<std::int64_t> counter{0};
  FrameDecoder decoder(kDefaultMaxFrameBody, counter);
  decoder.guard_next_frame(std::uint64_t{1} << 20);
  FrameBuilder f;
  f.head("w2", "w1", 1).text("k").u32(0).u64(1).u32(1).u64(100000);
  EXPECT_FALSE(decoder.feed(f.out).outcome);
  auto room = decoder.room();
  ASSERT_TRUE(room);
  EXPECT_EQ(room->size(), kGuardedRoomStep);
  std::size_t got = 0;
  while (got < 100000) {
    auto more = decoder.room();
    ASSERT_TRUE(more);
    got += more->size();
    auto step = decoder.commit(more->size());
    if (got < 100000) EXPECT_FALSE(step.outcome);
    else EXPECT_TRUE(step.outcome && *step.outcome);
  }
  EXPECT_FALSE(decoder.guarded());
  const Message large = test::to_client_sample(std::string((1 << 20) + 1, 'x'));
  auto next = decoder.feed(FrameBuilder().message(0, core::encode_message(large)).out);
  ASSERT_TRUE(next.outcome && *next.outcome);
  EXPECT_TRUE(std::get<Message>(**next.outcome) == large);
}

// A compressed first message may decode to no more than the guard: a small
// frame that would inflate far past it is refused undecoded.
TEST(FrameDecoder, AGuardedCompressedMessageMayNotDecodeLargerThanTheGuard) {
  const Bytes encoding = core::encode_message(test::to_client_sample(std::string(1 << 20, 'x')));
  const Bytes body = compression::compress_zstd(encoding);
  ASSERT_LT(body.size(), 64u * 1024);
  const Bytes framed = FrameBuilder().message(2, body).out;
  FrameDecoder guarded;
  guarded.guard_next_frame(64 * 1024);
  auto refused = guarded.feed(framed);
  ASSERT_TRUE(refused.outcome && !*refused.outcome);
  FrameDecoder plain;
  auto taken = plain.feed(framed);
  ASSERT_TRUE(taken.outcome && *taken.outcome);
}
