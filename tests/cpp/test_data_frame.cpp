// Data frames: the byte layout built by hand, read back and written again
// byte for byte; hostile and broken frames; compression of value buffers; the
// in-flight byte count and the receive spans.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "async_test_support.hpp"
#include "comm/compression/containers.hpp"
#include "comm/data_frame.hpp"
#include "comm/framing/frames.hpp"
#include "comm/stream_comm.hpp"
#include "core/observe/tracing.hpp"
#include "fake_stream.hpp"
#include "frame_builder.hpp"
#include "sample_messages.hpp"

using namespace zelkor;
using namespace zelkor::comm;
using runtime::Async;
using test::FakeStream;
using test::FrameBuilder;
using test::make_conn;
using test::run_bounded;
namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The counter is shared by the whole test program, so the tests compare it with a reading taken
// beforehand and not with zero, and subtract what a successful receive leaves on it. Without the
// subtraction the count would stay raised for tests that run later.
std::int64_t in_flight() { return inbound_in_flight_bytes.load(); }

}  // namespace

// One hand-made frame goes three ways over one connection: recv_raw gives its records with the
// buffers still compressed, send_precompressed writes those records out again, and recv decodes
// the same bytes into a message. Comparing with the builder's bytes ties the writer to the layout
// itself; a reader and a writer checked only against each other could share a mistake.
TEST(DataFrame, HandBuiltFrameReadsBackAndIsWrittenAgainByteForByte) {
  run_bounded([]() -> Async<void> {
    const Bytes c1 = compression::raw(Bytes{1, 2, 3});
    const Bytes c2 = compression::compress_zstd(Bytes(1000, 7));
    FrameBuilder f;
    // The first key has a two-byte header, a declared size of 40, two containers and run 5. The
    // second has no header, no buffers and size 0, so a record made of empty fields is covered
    // too.
    f.head("tcp://w2", "tcp://w1", 2, true).key("k-1", {9, 9}, 40, {c1, c2}, 5).key("k-2", {}, 0, {}, 0);
    auto c = co_await make_conn();
    const auto before = in_flight();
    c.stream->feed(f.out);
    auto raw = co_await c.comm->recv_raw();
    CO_ASSERT_TRUE(raw);
    auto* frame = std::get_if<CompressedReceiveData>(&*raw);
    CO_ASSERT_TRUE(frame);
    EXPECT_EQ(frame->target, "tcp://w2");
    EXPECT_EQ(frame->source, "tcp://w1");
    EXPECT_EQ(frame->send_start_ns, 111u);
    EXPECT_EQ(frame->write_start_ns, 222u);
    CO_ASSERT_EQ(frame->keys.size(), 2u);
    EXPECT_EQ(frame->keys[0].key, "k-1");
    EXPECT_EQ(frame->keys[0].header, (Bytes{9, 9}));
    EXPECT_EQ(frame->keys[0].nbytes, 40);
    EXPECT_EQ(frame->keys[0].run, 5u);
    // Equality with the containers as they were fed, not with their contents, shows that recv_raw
    // decodes nothing.
    EXPECT_EQ(frame->keys[0].buffers, (std::vector<ReceiveBuffer>{c1, c2}));
    EXPECT_TRUE(frame->keys[1].buffers.empty());
    // recv_raw leaves the frame's bytes counted for the worker to take off.
    EXPECT_EQ(in_flight() - before, 40);
    // The share is the sum of the declared sizes, 40 + 0, and has nothing to do with the number of
    // bytes on the wire.
    inbound_in_flight_bytes -= 40;

    // Written again from the same records, the frame is the same bytes.
    std::vector<OutgoingKey> keys(2);
    PreCompressedReceiveData pre;
    for (std::size_t i = 0; i < 2; ++i) {
      keys[i].key = frame->keys[i].key;
      keys[i].value.header = frame->keys[i].header;
      keys[i].nbytes = frame->keys[i].nbytes;
      keys[i].run = frame->keys[i].run;
      // pre.containers runs parallel to keys: entry i holds the containers of keys[i] in buffer
      // order. The buffers of the keys themselves stay empty, so the payload that gets written can
      // only come from here.
      pre.containers.emplace_back();
      for (const auto& b : frame->keys[i].buffers) pre.containers.back().push_back(b.to_bytes());
    }
    auto times = co_await c.comm->send_precompressed("tcp://w2", keys, "tcp://w1", 111, pre);
    CO_ASSERT_TRUE(times);
    Bytes written = c.stream->written();
    // The writer stamps its own write start; patch it to compare the rest.
    CO_ASSERT_EQ(written.size(), f.out.size());
    // The write start follows 1 tag byte, the target as a 4-byte length and 8 characters, the
    // source likewise, and the 8-byte send start, which puts it at 33. The sum holds only for
    // addresses of this length.
    const std::size_t write_start_at = 1 + 4 + 8 + 4 + 8 + 8;
    // The stamp is compared with the returned time before it is overwritten, so the patch cannot
    // hide a stamp written in the wrong place.
    EXPECT_EQ(framing::load_u64be(written.data() + write_start_at), times->write_start_ns);
    framing::store_u64be(written.data() + write_start_at, 222);
    EXPECT_EQ(written, f.out);
    EXPECT_EQ(c.stream->flushes, 1);

    // And recv turns it into the message, decompressed.
    c.stream->feed(f.out);
    auto m = co_await c.comm->recv();
    CO_ASSERT_TRUE(m);
    auto& data = std::get<core::to_worker::ReceiveData>(std::get<core::ToWorker>(*m).msg);
    // The first buffer came in a raw container and the second in a zstd one, so the decoder is
    // chosen for each buffer separately.
    EXPECT_EQ(data.keys[0].value.buffers, (std::vector<Bytes>{{1, 2, 3}, Bytes(1000, 7)}));
    EXPECT_EQ(data.keys[0].run, 5u);
    EXPECT_EQ(data.from_worker, "tcp://w1");
    inbound_in_flight_bytes -= 40;

    // A frame of the form without runs still reads, of no known run.
    FrameBuilder plain;
    plain.head("tcp://w2", "tcp://w1", 1).key("k-1", {9}, 1, {});
    c.stream->feed(plain.out);
    auto p = co_await c.comm->recv();
    CO_ASSERT_TRUE(p);
    auto& plain_data = std::get<core::to_worker::ReceiveData>(std::get<core::ToWorker>(*p).msg);
    EXPECT_EQ(plain_data.keys[0].key, "k-1");
    EXPECT_EQ(plain_data.keys[0].run, 0u);
    inbound_in_flight_bytes -= 1;
  }());
}

TEST(DataFrame, FrameWithoutKeys) {
  run_bounded([]() -> Async<void> {
    FrameBuilder f;
    f.head("ab", "xyz", 0);
    // The 29 fixed bytes are 1 for the tag, 4 + 4 for the two text lengths, 8 + 8 for the two
    // times and 4 for the key count.
    EXPECT_EQ(f.out.size(), 29u + 2 + 3);  // 29 + T + S
    auto c = co_await make_conn();
    const auto before = in_flight();
    c.stream->feed(f.out);
    // Two frames are queued back to back, so the first read must stop exactly at the end of its
    // own frame. The batch limit of 1 leaves the second frame for recv_raw.
    c.stream->feed(f.out);
    auto m = co_await c.comm->recv_batch(1);
    CO_ASSERT_TRUE(m);
    auto& data = std::get<core::to_worker::ReceiveData>(std::get<core::ToWorker>(m->front()).msg);
    EXPECT_TRUE(data.keys.empty());
    auto raw = co_await c.comm->recv_raw();
    CO_ASSERT_TRUE(raw);
    EXPECT_TRUE(std::get<CompressedReceiveData>(*raw).keys.empty());
    // Without keys there are no declared sizes, so neither receive has anything to leave on the
    // counter.
    EXPECT_EQ(in_flight(), before);
  }());
}

// Each case is a stream that ends right after the given bytes, read on a new connection. Failing
// with the right text is not enough: the in-flight count must also be back at its start, even
// where earlier keys had added their sizes before the fault was reached.
TEST(DataFrame, BrokenFramesFailAndGiveTheirInFlightShareBack) {
  const Bytes good = compression::raw(Bytes{1, 2, 3});
  Bytes corrupt = good;
  corrupt.back() ^= 0xff;  // checksum no longer matches
  Bytes trailing = good;
  trailing.push_back(0);  // a byte past the stored length
  struct Case {
    std::string name;
    Bytes bytes;
    std::string expected_prefix;
  };
  std::vector<Case> cases;
  {
    FrameBuilder f;
    // The first key is complete and declares 50 bytes, so there is already something to give back
    // when the name of the second key fails.
    f.head("w2", "w1", 2).key("ok", {}, 50, {good});
    f.text("\xff").u32(0).u64(10).u32(0);  // second key not UTF-8
    cases.push_back({"second key not utf-8", f.out, "invalid utf-8 sequence of 1 bytes from index 0"});
  }
  {
    FrameBuilder f;
    // 0xe2 opens a three-byte sequence of which only two bytes are there. The error is therefore
    // an incomplete sequence from index 1, just after the w, and not an invalid one.
    f.u8(1).text("w\xe2\x82").text("w1").u64(0).u64(0).u32(0);
    cases.push_back({"target cut inside a sequence", f.out, "incomplete utf-8 byte sequence from index 1"});
  }
  {
    FrameBuilder f;
    f.head("w2", "w1", 1).key("a", {}, 70, {corrupt});
    cases.push_back({"corrupted container", f.out, "LZ4 decompress: invalid compressed data: raw checksum mismatch"});
  }
  {
    FrameBuilder f;
    f.head("w2", "w1", 1).key("a", {}, 70, {trailing});
    cases.push_back({"bytes after the raw payload", f.out, "LZ4 decompress: invalid compressed data: raw data truncated"});
  }
  {
    // Two LZ4 chunks declaring 4 GiB each: past the decoded-size limit.
    Bytes huge{2, 0, 0, 0};
    // The container starts with a little-endian chunk count of 2. Each chunk has a length of 6,
    // then a declared size of 0xffffffff and two payload bytes. 2 x 4294967295 gives the
    // 8589934590 of the message, a figure that can only come from adding up declared sizes, as the
    // whole container is 24 bytes long.
    for (int i = 0; i < 2; ++i) huge.insert(huge.end(), {6, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0x10, 'x'});
    FrameBuilder f;
    // Key a and the first buffer of b are good, so the message has to name the key that owns the
    // oversized buffer and not simply the first key.
    f.head("w2", "w1", 2).key("a", {}, 5, {good}).key("b", {}, 5, {good, huge});
    cases.push_back({"buffer past the decoded-size limit", f.out,
                     "LZ4 decompress: decoded size of 8589934590 bytes exceeds the limit of 4294967296 "
                     "bytes (a buffer of key b)"});
  }
  {
    FrameBuilder f;
    // The record is put together field by field so that the length need not match the bytes behind
    // it; none follow. 2^63 is one more than the largest signed 64-bit value, and it must be
    // refused as a length, not waited for as data.
    f.head("w2", "w1", 1).text("a").u32(0).u64(30).u32(1).u64(std::uint64_t{1} << 63);
    cases.push_back({"buffer length of 2^63", f.out, "data frame field of"});
  }
  {
    FrameBuilder f;
    // Four thousand million keys are declared and one is sent. The expected error is the end of
    // the stream, so the reader has to get that far without failing over room for the declared
    // count.
    f.head("w2", "w1", 4000000000u).key("a", {}, 20, {good});
    cases.push_back({"stream ends inside the key records", f.out, "early eof"});
  }
  {
    // Declared value sizes that add up past 2^63 before the stream ends.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    FrameBuilder f;
    // The three sizes add up to 2 x (2^63 - 1) + 1 = 2^64 - 1, too much for a signed count. The
    // fourth declared key is missing, so the failure comes after these sizes were read.
    f.head("w2", "w1", 4).key("a", {}, kMax, {good}).key("b", {}, kMax, {}).key("c", {}, 1, {});
    cases.push_back({"value sizes past 2^63", f.out, "early eof"});
  }
  for (int how = 0; how < 3; ++how) {  // recv, recv_batch, recv_raw
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " via " + std::to_string(how));
      // recv_raw does not decompress
      if (how == 2 && c.expected_prefix.starts_with("LZ4 decompress")) continue;
      run_bounded([](const Case& c, int how) -> Async<void> {
        auto conn = co_await make_conn();
        const auto before = in_flight();
        conn.stream->feed(c.bytes);
        // Without the end of the stream, a reader short of bytes would wait for more instead of
        // reporting an early eof.
        conn.stream->end();
        std::optional<CommError> error;
        if (how == 0) {
          auto r = co_await conn.comm->recv();
          if (!r) error = r.error();
        } else if (how == 1) {
          auto r = co_await conn.comm->recv_batch(4);
          if (!r) error = r.error();
        } else {
          auto r = co_await conn.comm->recv_raw();
          if (!r) error = r.error();
        }
        CO_ASSERT_TRUE(error);
        EXPECT_TRUE(error->text().starts_with(c.expected_prefix)) << error->text();
        EXPECT_EQ(in_flight(), before);
      }(c, how));
    }
  }
}

TEST(DataFrame, ValueSizesPastTheLargestCountSaturateTheFrameShare) {
  // Two keys each claiming the largest size: the frame counts the largest
  // size once, and a frame that fails later gives exactly that back.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const Bytes good = compression::raw(Bytes{1, 2, 3});
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    run_bounded([](const Bytes& good, bool fails) -> Async<void> {
      auto conn = co_await make_conn();
      FrameBuilder f;
      // Keys a and b declare 2^63 - 1 each and c adds 5, so the share reaches its cap before c is
      // read. In the failing run the buffer of c is a single byte, which is too short to be a
      // container.
      f.head("w2", "w1", 3).key("a", {}, kMax, {good}).key("b", {}, kMax, {}).key("c", {}, 5,
                                                                              {fails ? Bytes{9} : good});
      // The readings are subtracted as unsigned values, which wrap. The difference is then right
      // even if the counter was not zero and adding kMax took it past the signed range.
      const auto before = static_cast<std::uint64_t>(in_flight());
      conn.stream->feed(f.out);
      auto r = co_await conn.comm->recv();
      const auto risen = static_cast<std::uint64_t>(in_flight()) - before;
      if (fails) {
        EXPECT_FALSE(r);
        EXPECT_EQ(risen, 0u);
      } else {
        EXPECT_TRUE(r);
        EXPECT_EQ(risen, static_cast<std::uint64_t>(kMax));
        inbound_in_flight_bytes -= kMax;
      }
    }(good, fails));
  }
  CompressedReceiveData frame;
  frame.keys.push_back(KeyData{core::TaskKey("a"), {}, kMax, {Bytes{1}}});
  frame.keys.push_back(KeyData{core::TaskKey("b"), {}, kMax, {}});
  // Two of these sizes add up to 2^64 - 2, which an unsigned total still holds. The third takes it
  // over, and shows that the error's count stops at the maximum instead of wrapping.
  frame.keys.push_back(KeyData{core::TaskKey("c"), {}, kMax, {}});
  auto bad = decompress_receive_data(frame);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().nbytes, std::numeric_limits<std::uint64_t>::max());
}

TEST(DataFrame, DecompressUnwrapsRawAndNamesEveryKeyOnFailure) {
  CompressedReceiveData frame;
  frame.target = "w2";
  frame.source = "w1";
  Bytes raw28 = compression::raw(Bytes{});
  ASSERT_EQ(raw28.size(), 28u);
  // A raw container of no data is 28 bytes of overhead. The buffer next to it has no bytes at all,
  // so it is no container, yet it must decode to an empty buffer and not fail as too short.
  frame.keys.push_back(KeyData{core::TaskKey("a"), {}, 5, {raw28, {}}});
  auto ok = decompress_receive_data(frame);
  ASSERT_TRUE(ok);
  auto& data = std::get<core::to_worker::ReceiveData>(std::get<core::ToWorker>(*ok).msg);
  EXPECT_EQ(data.keys[0].value.buffers, (std::vector<Bytes>{{}, {}}));

  Bytes raw27(raw28.begin(), raw28.end() - 1);
  // The buffer of b is good, but the error lists b all the same, because the whole frame is lost.
  // Its size of -3 counts as 0, so 5 + 0 + 7 gives the 12 expected below.
  frame.keys.push_back(KeyData{core::TaskKey("b"), {}, -3, {compression::raw(Bytes{1})}});
  frame.keys.push_back(KeyData{core::TaskKey("c"), {}, 7, {raw27}});
  auto bad = decompress_receive_data(frame);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_text(), "LZ4 decompress: invalid compressed data: raw data too short");
  EXPECT_EQ(bad.error().keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(bad.error().nbytes, 12u);
  EXPECT_EQ(bad.error().target, "w2");
}

TEST(DataFrame, TheBuffersOfOneFrameShareTheDecodedLimit) {
  // 600 zeros in a few bytes: each container alone is within a limit of
  // 1000, three of them in one frame are not.
  const Bytes zeros = compression::compress_parallel(Bytes(600, 0));
  // Two such containers stay under 100 bytes together, so a refusal at a limit of 1000 can only
  // come from their decoded sizes.
  ASSERT_LT(zeros.size(), 50u);
  const Bytes raw400 = compression::raw(Bytes(400, 1));
  auto frame_of = [](std::vector<std::vector<Bytes>> per_key) {
    CompressedReceiveData frame;
    frame.target = "w2";
    frame.source = "w1";
    char name = 'a';
    for (auto& buffers : per_key) {
      std::vector<ReceiveBuffer> received(buffers.begin(), buffers.end());
      // Keys are named a, b and so on by position, which is what the expected messages refer to.
      frame.keys.push_back(KeyData{core::TaskKey(std::string(1, name++)), {}, 1, std::move(received)});
    }
    return frame;
  };
  const std::string shared_limit = "LZ4 decompress: the buffers of one data frame decode to more than 1000 bytes";
  struct Case {
    const char* what;
    std::vector<std::vector<Bytes>> keys;
    std::string error;  // empty: decodes
  };
  // 600 + 400 just reaches 1000 and is accepted, while 600 + 600 is not. In the fourth case the
  // sum passes the limit only at the third buffer, 400 + 600 + 400. The last case has a different
  // message because one container is over the limit by its own size.
  const std::vector<Case> cases = {
      {"one key within the limit", {{zeros}}, ""},
      {"a limit exactly reached", {{zeros}, {raw400}}, ""},
      {"a second key past the limit", {{zeros}, {zeros}}, shared_limit + " (a buffer of key b)"},
      {"a later buffer of one key past the limit", {{raw400, zeros, raw400}}, shared_limit + " (a buffer of key a)"},
      {"one container past the limit on its own", {{compression::raw(Bytes(1001, 1))}},
       "LZ4 decompress: decoded size of 1001 bytes exceeds the limit of 1000 bytes (a buffer of key a)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto received = decompress_receive_data(frame_of(c.keys), 1000);
    EXPECT_EQ(received ? "" : received.error().to_text(), c.error);
    // The same frame read from a stream: refused, and its share given back.
    const auto before = in_flight();
    // The share is raised by hand to 5, unlike the declared size of 1 for each key, so the check
    // below follows the share and not the records. On success the 5 stay on the counter for the
    // test to take off.
    framing::DecodedDataFrame read{frame_of(c.keys), framing::InFlightShare(), 0, 0};
    read.share.add(5);
    auto decoded = decompress_read_frame(std::move(read), 1000);
    EXPECT_EQ(decoded ? "" : decoded.error().text(), c.error);
    EXPECT_EQ(in_flight() - before, decoded ? 5 : 0);
    if (decoded) inbound_in_flight_bytes -= 5;
  }
}

TEST(DataFrame, SendPrecompressionFollowsTheCompressionPolicy) {
  std::vector<OutgoingKey> keys(1);
  keys[0].key = core::TaskKey("a");
  keys[0].value.header = Bytes(10, 1);
  keys[0].value.buffers = {Bytes(100000, 0), Bytes(10, 5)};
  for (bool off : {false, true}) {
    // The variable changes between two calls in one process, so it has to be looked up at each
    // call; a value remembered from the first round would fail the second.
    if (off) {
      setenv("ZELKOR_TCP_NO_COMPRESS", "1", 1);
    } else {
      unsetenv("ZELKOR_TCP_NO_COMPRESS");
    }
    auto pre = precompress_for_send(keys);
    // Cleared before the first ASSERT, which on failure returns from the test and would leave
    // compression off for those that follow.
    unsetenv("ZELKOR_TCP_NO_COMPRESS");
    ASSERT_EQ(pre.containers.size(), 1u);
    ASSERT_EQ(pre.containers[0].size(), 2u);
    // Logical bytes are the header and the plain buffers, 100020 in all. Wire bytes are the header
    // as it is plus the container sizes. The codec buckets leave the header out, hence 100010
    // there.
    EXPECT_EQ(pre.logical_bytes, 10u + 100000 + 10);
    EXPECT_EQ(pre.key_logical_bytes[0], pre.logical_bytes);
    EXPECT_EQ(pre.key_wire_bytes[0], 10 + pre.containers[0][0].size() + pre.containers[0][1].size());
    const auto& buckets = pre.key_codecs[0];
    const std::size_t kind = off ? 0 : 1;  // RAW when compression is off, else LZ4
    // Both buffers fall into the same bucket, so the 10-byte one is coded as LZ4 too and not
    // passed over for its size.
    EXPECT_EQ(buckets.count[kind], 2u) << off;
    EXPECT_EQ(buckets.logical[kind], 100010u);
    EXPECT_FALSE(pre.key_ratios[0]);
    if (off) {
      EXPECT_EQ(pre.containers[0][1].size(), 10u + 28);
    }
  }
}

TEST(DataFrame, LargeBuffersGoOutInPiecesAndComeBackWhole) {
  // Large enough that receive room is mapped ahead and that the sender
  // always probes: the noise goes out lent by its buffer (LZ4 literal runs,
  // or RAW with compression off), the walk as LZ4 from its chunk slots.
  Bytes noise(13u << 20);
  std::mt19937_64 rng(9);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  Bytes walk(5u << 20);
  // Runs of 4096 equal bytes compress well, while the noise does not compress at all.
  for (std::size_t i = 0; i < walk.size(); ++i) walk[i] = static_cast<std::uint8_t>(i / 4096);
  for (bool off : {false, true}) {
    SCOPED_TRACE(off);
    if (off) setenv("ZELKOR_TCP_NO_COMPRESS", "1", 1);
    run_bounded([](const Bytes& noise, const Bytes& walk, bool off) -> Async<void> {
      std::vector<OutgoingKey> keys(1);
      keys[0].key = core::TaskKey("big");
      keys[0].value.header = {1, 2};
      keys[0].value.buffers = {noise, walk};
      keys[0].nbytes = 7;
      auto pre = precompress_for_send(keys);
      EXPECT_EQ(pre.key_codecs[0].count[off ? 0 : 1], 2u);  // RAW when off, else LZ4
      // The container refers to memory owned by keys, so keys must stay alive and unchanged until
      // the send is done.
      EXPECT_TRUE(pre.containers[0][0].lends_from(keys[0].value.buffers[0]));
      // Sent from its pieces, the frame is the bytes of its flattened containers.
      PreCompressedReceiveData flat = pre;
      for (auto& c : flat.containers[0]) c = c.flatten();
      auto a = co_await make_conn();
      auto b = co_await make_conn();
      auto ta = co_await a.comm->send_precompressed("w2", keys, "w1", 5, pre);
      auto tb = co_await b.comm->send_precompressed("w2", keys, "w1", 5, flat);
      CO_ASSERT_TRUE(ta && tb);
      Bytes written = a.stream->written();
      // The offset is 21 here, as both addresses have 2 characters. The two sends are stamped at
      // different moments, so one stamp is laid over the other before the comparison.
      const std::size_t write_start_at = 1 + 4 + 2 + 4 + 2 + 8;
      framing::store_u64be(written.data() + write_start_at, tb->write_start_ns);
      CO_ASSERT_TRUE(written == b.stream->written());

      const auto before = in_flight();
      b.stream->feed(std::move(written));
      auto m = co_await b.comm->recv();
      CO_ASSERT_TRUE(m);
      auto& data = std::get<core::to_worker::ReceiveData>(std::get<core::ToWorker>(*m).msg);
      CO_ASSERT_EQ(data.keys.size(), 1u);
      EXPECT_TRUE(data.keys[0].value.buffers == (std::vector<Bytes>{noise, walk}));
      EXPECT_EQ(in_flight() - before, 7);
      inbound_in_flight_bytes -= 7;
    }(noise, walk, off));
    unsetenv("ZELKOR_TCP_NO_COMPRESS");
  }
}

TEST(DataFrame, PeerPrecompressionUsesPriorsItemSizesAndBorrowedBuffers) {
  std::vector<OutgoingKey> values(2);
  values[0].key = core::TaskKey("a");
  values[0].value.header = {1};
  auto owner = std::make_shared<Bytes>(4096, 3);
  values[0].value.zero_copy_buffers.push_back(
      core::ZeroCopyBuffer{core::ForeignRef(owner), owner->data(), owner->size()});
  values[0].value.buffer_itemsizes = {8};
  values[1].key = core::TaskKey("b");
  values[1].value.buffers = {Bytes(50, 4)};
  // One prior for two values: the list may be shorter than the values, and b goes without a prior.
  std::vector<std::optional<compression::CompressionRatios>> priors{
      compression::CompressionRatios::uniform(0.3)};
  auto out = precompress_for_peer(std::move(values), priors, 1e9);
  ASSERT_EQ(out.values.size(), 2u);
  EXPECT_TRUE(out.values[0].value.zero_copy_buffers.empty());
  EXPECT_EQ(owner.use_count(), 1);  // the borrowed reference was given back
  // The borrowed bytes stay in the totals although the value no longer lists the buffer: 1 + 4096
  // for a, and 50 more from b make 4147.
  EXPECT_EQ(out.pre.key_logical_bytes[0], 1u + 4096);
  EXPECT_EQ(out.pre.logical_bytes, 1u + 4096 + 50);
  auto decoded = compression::decompress(out.pre.containers[0][0].flatten());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, *owner);
}

TEST(DataFrame, PeerContainersOutliveTheirBorrowedBuffers) {
  // A borrowed buffer is given back before the write: its container, sent
  // as it is or coded, must hold its bytes elsewhere.
  Bytes walk(2u << 20);
  for (std::size_t i = 0; i < walk.size(); ++i) walk[i] = static_cast<std::uint8_t>(i / 4096);
  struct Case {
    const char* name;
    double bandwidth;
    core::CodecSlot codec;
  };
  // The bandwidth picks the codec. Both are checked because a raw container consists of the
  // input's own bytes and could just refer to them, whereas coded output may still contain
  // stretches of the input.
  const Case cases[] = {{"RAW on a fast link", 1e15, core::CodecSlot::Raw},
                        {"LZ4 on an unknown link", 0, core::CodecSlot::Lz4}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto owner = std::make_shared<Bytes>(walk);
    std::vector<OutgoingKey> values(1);
    values[0].key = core::TaskKey("a");
    values[0].value.zero_copy_buffers.push_back(
        core::ZeroCopyBuffer{core::ForeignRef(owner), owner->data(), owner->size()});
    auto out = precompress_for_peer(std::move(values), {}, cs.bandwidth);
    ASSERT_EQ(out.pre.key_codecs[0].count[static_cast<std::size_t>(cs.codec)], 1u);
    const auto& container = out.pre.containers[0][0];
    EXPECT_FALSE(container.lends_from(*owner));
    // Overwriting the bytes before the release makes a leftover reference show. Freed memory might
    // still hold the old contents and let a dangling container pass.
    std::fill(owner->begin(), owner->end(), std::uint8_t{0xEE});
    owner.reset();
    EXPECT_EQ(compression::decompress(container.flatten()), walk);
  }
}

TEST(DataFrame, PeerContainersLendFromImmutableBorrowedBuffersWhichStayWithTheValue) {
  // An immutable block (owned array data) is lent as it is, never copied.
  auto owner = std::make_shared<Bytes>(2u << 20);
  for (std::size_t i = 0; i < owner->size(); ++i) (*owner)[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  std::vector<OutgoingKey> values(1);
  values[0].key = core::TaskKey("a");
  // The last field marks the block as immutable. It is what separates this test from the one
  // before, where the same call had to copy.
  values[0].value.zero_copy_buffers.push_back(
      core::ZeroCopyBuffer{core::ForeignRef(owner), owner->data(), owner->size(), true});
  auto out = precompress_for_peer(std::move(values), {}, 1e15);
  ASSERT_EQ(out.pre.key_codecs[0].count[static_cast<std::size_t>(core::CodecSlot::Raw)], 1u);
  EXPECT_TRUE(out.pre.containers[0][0].lends_from(*owner));
  // The container points into the block, so the value has to keep its reference for as long as the
  // container is in use.
  ASSERT_EQ(out.values[0].value.zero_copy_buffers.size(), 1u);
  EXPECT_EQ(compression::decompress(out.pre.containers[0][0].flatten()), *owner);
}

TEST(DataFrame, ReceiveSpansOnlyWhileRecording) {
  // Spans recorded earlier are drained first, so that the counts below cover this test alone.
  core::enable_tracing(1000);
  (void)core::take_spans();
  run_bounded([]() -> Async<void> {
    auto c = co_await make_conn();
    FrameBuilder f;
    // recv_raw does not decode, so plain bytes will do as buffers. The span reports 10 header
    // bytes and 100 + 50 buffer bytes, 160 together; the declared size of 1 has no part in it.
    f.head("w2", "w1", 1).key("k", Bytes(10, 1), 1, {Bytes(100, 0), Bytes(50, 0)});
    c.stream->feed(f.out);
    auto raw = co_await c.comm->recv_raw();
    CO_ASSERT_TRUE(raw);
    inbound_in_flight_bytes -= 1;
    auto spans = core::take_spans();
    CO_ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].name.view(), "tcp.recv.read");
    EXPECT_EQ(spans[0].metadata,
              (std::vector<std::pair<std::string, std::string>>{{"compressed_bytes", "160"}}));

    // Empty headers and buffers: nothing to report when decompressing.
    CompressedReceiveData empty;
    // Recording is still on, so the missing span comes from there being no bytes to decode and not
    // from the switch.
    empty.keys.push_back(KeyData{core::TaskKey("e"), {}, 0, {Bytes{}}});
    EXPECT_TRUE(decompress_receive_data(std::move(empty)));
    EXPECT_TRUE(core::take_spans().empty());
  }());
  core::disable_tracing();
}
