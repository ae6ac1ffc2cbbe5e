// StreamComm over an in-memory stream: what goes out write by write, how
// failed writes and flushes are reported, and what the byte totals count.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <thread>

#include "async_test_support.hpp"
#include "comm/framing/frames.hpp"
#include "comm/framing/stream_io.hpp"
#include "comm/stream_comm.hpp"
#include "fake_stream.hpp"
#include "runtime/semaphore.hpp"
#include "sample_messages.hpp"

using namespace zelkor;
using namespace zelkor::comm;
using namespace zelkor::comm::framing;
using runtime::Async;
using test::FakeStream;
using test::make_conn;
using test::run_bounded;
namespace asio = boost::asio;

namespace {


std::vector<std::uint8_t> frame_bytes(const Message& m) {
  core::Bytes out;
  EXPECT_TRUE(frame_batch(std::span(&m, 1), out));
  return out;
}

}  // namespace

TEST(StreamComm, SendWritesTypeLengthBodyThenFlushes) {
  run_bounded([]() -> Async<void> {
    auto c = co_await make_conn();
    auto m = test::to_client_sample();
    CO_ASSERT_TRUE(co_await c.comm->send(m));
    auto body = core::encode_message(m);
    CO_ASSERT_EQ(c.stream->writes.size(), 3u);
    EXPECT_EQ(c.stream->writes[0], (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(load_u32be(c.stream->writes[1].data()), body.size());
    EXPECT_EQ(c.stream->writes[2], body);
    EXPECT_EQ(c.stream->flushes, 1);
    // The same bytes as the frame that a batch of one holds.
    EXPECT_EQ(c.stream->written(), frame_bytes(m));
  }());
}

TEST(StreamComm, BatchIsOneWriteOfFramesTypedEachByItsOwnLength) {
  run_bounded([]() -> Async<void> {
    auto c = co_await make_conn();
    std::vector<Message> batch{test::message_of_encoded_size(100), test::message_of_encoded_size(10000),
                               test::message_of_encoded_size(100)};
    CO_ASSERT_TRUE(co_await c.comm->send_batch(batch));
    CO_ASSERT_EQ(c.stream->writes.size(), 1u);
    EXPECT_EQ(c.stream->flushes, 1);
    const auto& w = c.stream->writes[0];
    std::vector<std::uint8_t> types;
    for (std::size_t at = 0; at < w.size(); at += 5 + load_u32be(w.data() + at + 1)) types.push_back(w[at]);
    EXPECT_EQ(types, (std::vector<std::uint8_t>{0, 2, 0}));
    // A ReceiveData inside a batch is a message frame, not a data frame.
    c.stream->writes.clear();
    std::vector<Message> data{test::receive_data_sample({{1}})};
    CO_ASSERT_TRUE(co_await c.comm->send_batch(std::move(data)));
    EXPECT_EQ(c.stream->writes[0][0], 0);
  }());
}

// Batches sent together go to the stream in one call, each batch a write of
// its own holding the very bytes send_batch would write for it alone.
TEST(StreamComm, SeveralBatchesAreOneCallOfTheWritesSeparateBatchesMake) {
  run_bounded([]() -> Async<void> {
    auto make = [] {
      std::vector<std::vector<Message>> batches(4);
      batches[0] = {test::to_client_sample("released")};
      batches[1] = {test::message_of_encoded_size(100), test::message_of_encoded_size(10000)};
      // batches[2] stays empty: it writes nothing.
      batches[3] = {test::to_client_sample("a"), test::to_client_sample("b")};
      return batches;
    };
    auto apart = co_await make_conn();
    for (auto& batch : make()) CO_ASSERT_TRUE(co_await apart.comm->send_batch(std::move(batch)));
    auto together = co_await make_conn();
    CO_ASSERT_TRUE(co_await together.comm->send_batches(make()));
    EXPECT_EQ(together.stream->several_calls, (std::vector<std::size_t>{3}));
    EXPECT_EQ(together.stream->writes, apart.stream->writes);
    EXPECT_EQ(together.stream->flushes, 1);
    // Nothing to send: no write, no flush.
    CO_ASSERT_TRUE(co_await together.comm->send_batches(std::vector<std::vector<Message>>(2)));
    EXPECT_EQ(together.stream->several_calls.size(), 1u);
    EXPECT_EQ(together.stream->flushes, 1);
  }());
}

// What the stream takes at once goes first; the rest follows by waiting
// writes of the same batches, so the bytes on the wire and their count are
// those of waiting writes alone, wherever the stream stops taking them.
TEST(StreamComm, BatchesTakenAtOnceInPartFinishWithWaitingWrites) {
  run_bounded([]() -> Async<void> {
    auto make = [] {
      std::vector<std::vector<Message>> batches(3);
      batches[0] = {test::to_client_sample("released")};
      batches[1] = {test::message_of_encoded_size(100), test::message_of_encoded_size(3000)};
      batches[2] = {test::to_client_sample("a")};
      return batches;
    };
    auto waiting = co_await make_conn();
    CO_ASSERT_TRUE(co_await waiting.comm->send_batches(make()));
    const auto expected = waiting.stream->written();
    const std::size_t first = waiting.stream->writes[0].size();
    struct Case {
      std::size_t takes;
      std::vector<std::size_t> several;  // what the waiting write was handed
    };
    const Case cases[] = {
        {0, {3}},                      // nothing at once
        {3, {3}},                      // inside the first batch
        {first, {2}},                  // exactly the first batch
        {first + 7, {2}},              // inside the second
        {expected.size(), {}},         // everything: no waiting write at all
        {expected.size() + 100, {}},
    };
    for (const auto& c : cases) {
      auto conn = co_await make_conn();
      conn.stream->takes_now = c.takes;
      const auto written_before = STREAM_BYTES_WRITTEN.load();
      CO_ASSERT_TRUE(co_await conn.comm->send_batches(make()));
      EXPECT_EQ(conn.stream->written(), expected) << c.takes;
      EXPECT_EQ(conn.stream->several_calls, c.several) << c.takes;
      EXPECT_EQ(STREAM_BYTES_WRITTEN.load() - written_before, expected.size()) << c.takes;
      EXPECT_EQ(conn.stream->flushes, 1);
    }
    // A stream that fails at once fails the send and breaks its sending side.
    auto conn = co_await make_conn();
    conn.stream->now_error = StreamError{32, "broken pipe"};
    auto r = co_await conn.comm->send_batches(make());
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error(), CommError::io("writing message batch: broken pipe"));
    conn.stream->now_error.reset();
    auto again = co_await conn.comm->send_batches(make());
    CO_ASSERT_TRUE(!again);
    EXPECT_EQ(again.error(), r.error());
    EXPECT_TRUE(conn.stream->writes.empty());
  }());
}

// A batch begun at once is done on return when the stream takes it whole
// and holds nothing back; otherwise its rest puts the same bytes on the wire
// as send_batch, wherever the stream stopped taking them.
TEST(StreamComm, BatchBegunAtOnceIsDoneOrLeavesTheSameBytesToItsRest) {
  run_bounded([]() -> Async<void> {
    auto make = [] {
      return std::vector<Message>{test::to_client_sample("a"), test::message_of_encoded_size(3000),
                                  test::to_client_sample("b")};
    };
    auto reference = co_await make_conn();
    CO_ASSERT_TRUE(co_await reference.comm->send_batch(make()));
    const auto expected = reference.stream->written();
    const std::size_t first = frame_bytes(make().front()).size();
    struct Case {
      std::size_t takes;
      bool holds;
      bool done;  // finished on return, with no rest
    };
    const Case cases[] = {
        {0, false, false},                  // nothing at once
        {3, false, false},                  // inside the first frame's header
        {first, false, false},              // at a frame boundary
        {first + 10, false, false},         // inside the large frame
        {expected.size(), false, true},     // all of it
        {expected.size(), true, false},     // all, but a flush still owed
    };
    for (const auto& c : cases) {
      auto conn = co_await make_conn();
      conn.stream->takes_now = c.takes;
      conn.stream->holds = c.holds;
      const auto written_before = STREAM_BYTES_WRITTEN.load();
      auto start = conn.comm->start_send_batch(make());
      EXPECT_EQ(start.done.has_value(), c.done) << c.takes;
      if (start.done) {
        EXPECT_TRUE(*start.done) << c.takes;
      } else {
        CO_ASSERT_TRUE(co_await std::move(start.rest));
      }
      EXPECT_EQ(conn.stream->written(), expected) << c.takes;
      EXPECT_EQ(STREAM_BYTES_WRITTEN.load() - written_before, expected.size()) << c.takes;
      // The connection goes on: the next batch follows whole.
      conn.stream->takes_now = 1 << 20;
      conn.stream->holds = false;
      auto next = conn.comm->start_send_batch({test::to_client_sample("c")});
      CO_ASSERT_TRUE(next.done.has_value());
      EXPECT_TRUE(*next.done);
    }

    // Failing at once: done with the error, and the sending side broken.
    auto failing = co_await make_conn();
    failing.stream->now_error = StreamError{32, "broken pipe"};
    auto failed = failing.comm->start_send_batch(make());
    CO_ASSERT_TRUE(failed.done.has_value() && !*failed.done);
    EXPECT_EQ(failed.done->error(), CommError::io("writing message batch: broken pipe"));
    failing.stream->now_error.reset();
    auto after = co_await failing.comm->send_batch(make());
    CO_ASSERT_TRUE(!after);
    EXPECT_EQ(after.error(), failed.done->error());

    // A rest dropped without being awaited leaves half a frame out: the
    // sending side is broken rather than writing a header into a body.
    auto dropped = co_await make_conn();
    dropped.stream->takes_now = first + 10;
    dropped.stream->holds = false;
    {
      auto start = dropped.comm->start_send_batch(make());
      CO_ASSERT_TRUE(!start.done.has_value());
    }
    auto later = co_await dropped.comm->send_batch(make());
    CO_ASSERT_TRUE(!later);
    EXPECT_EQ(later.error(), CommError::io("connection abandoned in the middle of a frame"));
  }());
}

// A write failing in any batch fails the whole call with the batch's error,
// counts only the batches written whole, and breaks the sending side.
TEST(StreamComm, FailureInAnyBatchFailsTheCallAndBreaksTheSendingSide) {
  for (std::size_t fail_at : {0u, 1u, 2u}) {
    run_bounded([](std::size_t fail_at) -> Async<void> {
      auto c = co_await make_conn();
      c.stream->fail_write_at = fail_at;
      std::vector<std::vector<Message>> batches{{test::to_client_sample("r")},
                                                {test::to_client_sample("g1"), test::to_client_sample("g2")},
                                                {test::to_client_sample("d")}};
      const auto written_before = STREAM_BYTES_WRITTEN.load();
      auto r = co_await c.comm->send_batches(std::move(batches));
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error(), CommError::io("writing message batch: broken pipe"));
      CO_ASSERT_EQ(c.stream->writes.size(), fail_at);
      std::uint64_t whole = 0;
      for (const auto& w : c.stream->writes) whole += w.size();
      EXPECT_EQ(STREAM_BYTES_WRITTEN.load() - written_before, whole);
      EXPECT_EQ(c.stream->flushes, 0);
      c.stream->fail_write_at.reset();
      std::vector<std::vector<Message>> later{{test::to_client_sample("later")}};
      auto again = co_await c.comm->send_batches(std::move(later));
      CO_ASSERT_TRUE(!again);
      EXPECT_EQ(again.error(), r.error());
      EXPECT_EQ(c.stream->writes.size(), fail_at);
    }(fail_at));
  }
}

TEST(StreamComm, FailedWritesNameTheFieldAndBreakTheSendingSide) {
  struct Case {
    std::size_t fail_at;
    bool zero;
    const char* expected;
  };
  const Case cases[] = {
      {0, false, "writing message type: broken pipe"},
      {1, true, "writing message length: write zero"},
      {2, false, "writing message body: broken pipe"},
  };
  for (const auto& c : cases) {
    run_bounded([](const Case& c) -> Async<void> {
      auto conn = co_await make_conn();
      conn.stream->fail_write_at = c.fail_at;
      conn.stream->write_zero = c.zero;
      const auto written_before = STREAM_BYTES_WRITTEN.load();
      auto r = co_await conn.comm->send(test::to_client_sample());
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error(), CommError::io(c.expected));
      // Only the whole writes before the failure count.
      std::uint64_t whole = 0;
      for (const auto& w : conn.stream->writes) whole += w.size();
      EXPECT_EQ(STREAM_BYTES_WRITTEN.load() - written_before, whole);
      // Part of a frame is on the stream: later sends report the same error
      // instead of appending frames to it.
      conn.stream->fail_write_at.reset();
      auto again = co_await conn.comm->send(test::to_client_sample());
      CO_ASSERT_TRUE(!again);
      EXPECT_EQ(again.error(), r.error());
    }(c));
  }
}

TEST(StreamComm, FlushFailuresAndNoBufferSpace) {
  run_bounded([]() -> Async<void> {
    auto c = co_await make_conn();
    c.stream->flush_error = StreamError{0, "tls gone"};
    std::vector<Message> one{test::to_client_sample()};
    auto r = co_await c.comm->send_batch(std::move(one));
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error(), CommError::io("flushing message batch: tls gone"));
  }());

  struct Case {
    StreamError error;
    bool no_space;
  };
  const Case cases[] = {
      {{105, "whatever"}, true},  {{55, "whatever"}, true},
      {{0, "ENOBUFS from the driver"}, true}, {{0, "No Buffer Space Available"}, true},
      {{104, "connection reset"}, false},     {{32, "broken pipe"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_no_buffer_space(c.error), c.no_space) << c.error.text;
}

TEST(StreamComm, ExactReadsCountBytesAndEndOfStreamRepeats) {
  run_bounded([]() -> Async<void> {
    auto c = co_await make_conn();
    auto m = test::to_client_sample();
    auto bytes = frame_bytes(m);
    const auto read_before = STREAM_BYTES_READ.load();
    c.stream->feed(bytes);
    c.stream->feed({0, 0, 0});  // three bytes of a next frame, then the end
    c.stream->end();
    auto got = co_await c.comm->recv();
    CO_ASSERT_TRUE(got);
    EXPECT_TRUE(*got == m);
    EXPECT_EQ(STREAM_BYTES_READ.load() - read_before, bytes.size());
    for (int i = 0; i < 2; ++i) {
      auto end = co_await c.comm->recv_batch(5);
      CO_ASSERT_TRUE(!end);
      EXPECT_EQ(end.error(), CommError::io("early eof"));
    }
  }());
}

TEST(StreamComm, BatchGathersOnlyFramesThatHaveBegunToArrive) {
  run_bounded([]() -> Async<void> {
    auto c = co_await make_conn();
    auto a = frame_bytes(test::to_client_sample("a"));
    auto b = frame_bytes(test::to_client_sample("b"));
    auto x = frame_bytes(test::to_client_sample("x"));
    std::vector<std::uint8_t> chunk = a;
    chunk.insert(chunk.end(), b.begin(), b.end());
    chunk.insert(chunk.end(), x.begin(), x.end());
    // Three whole frames, max 2: two now, the third next.
    c.stream->feed(chunk);
    auto first = co_await c.comm->recv_batch(2);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 2u);
    auto second = co_await c.comm->recv_batch(2);
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), 1u);
    // Exactly three bytes of a next frame buffered: the batch ends.
    std::vector<std::uint8_t> three = a;
    three.insert(three.end(), b.begin(), b.begin() + 3);
    c.stream->feed(three);
    auto with_three = co_await c.comm->recv_batch(10);
    CO_ASSERT_TRUE(with_three);
    EXPECT_EQ(with_three->size(), 1u);
    // Four bytes: the batch waits for the rest of that frame.
    std::vector<std::uint8_t> rest(b.begin() + 3, b.end());
    rest.insert(rest.end(), a.begin(), a.end());
    rest.insert(rest.end(), b.begin(), b.begin() + 4);
    c.stream->feed(rest);
    std::optional<CommResult<std::vector<Message>>> pending;
    runtime::spawn(co_await asio::this_coro::executor,
                   [](StreamComm& comm, auto& out) -> Async<void> {
                     out.emplace(co_await comm.recv_batch(10));
                   }(*c.comm, pending));
    co_await test::yield_a_while();
    EXPECT_FALSE(pending);
    c.stream->feed(std::vector<std::uint8_t>(b.begin() + 4, b.end()));
    while (!pending) co_await runtime::sleep_for(std::chrono::milliseconds(1));
    CO_ASSERT_TRUE(*pending);
    EXPECT_EQ((*pending)->size(), 3u);
  }());
}

TEST(StreamComm, ClosedConnectionRefusesEvenBufferedFrames) {
  run_bounded([]() -> Async<void> {
    auto c = co_await make_conn();
    c.stream->feed(frame_bytes(test::to_client_sample()));
    c.stream->feed(frame_bytes(test::to_client_sample()));
    EXPECT_TRUE(co_await c.comm->recv());  // the rest is now buffered
    c.comm->close();
    EXPECT_TRUE((co_await c.comm->recv()).error().is_closed());
    EXPECT_TRUE((co_await c.comm->recv_batch(2)).error().is_closed());
    EXPECT_TRUE((co_await c.comm->recv_raw()).error().is_closed());
  }());
}

TEST(StreamComm, ConcurrentSendersNeverInterleaveFrames) {
  run_bounded([]() -> Async<void> {
    auto c = co_await make_conn();
    auto ex = co_await asio::this_coro::executor;
    int done = 0;
    for (int i = 0; i < 10; ++i) {
      runtime::spawn(ex, [](StreamComm& comm, int i, int& done) -> Async<void> {
        EXPECT_TRUE(co_await comm.send(test::to_client_sample("key-" + std::to_string(i))));
        ++done;
      }(*c.comm, i, done));
    }
    while (done < 10) co_await runtime::sleep_for(std::chrono::milliseconds(1));
    CO_ASSERT_EQ(c.stream->writes.size(), 30u);
    for (std::size_t i = 0; i < 30; i += 3) {
      EXPECT_EQ(c.stream->writes[i].size(), 1u);
      EXPECT_EQ(c.stream->writes[i + 1].size(), 4u);
      EXPECT_EQ(load_u32be(c.stream->writes[i + 1].data()), c.stream->writes[i + 2].size());
    }
  }());
}
