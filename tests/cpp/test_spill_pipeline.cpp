// The spill and unspill pipelines with a fake value codec: results and
// their figures, codec classes, failures, back-pressure, gauges and drops.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "async_test_support.hpp"
#include "comm/compression/containers.hpp"
#include "core/observe/tracing.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/queue.hpp"
#include "spill_fixture.hpp"
#include "worker/spill/spill_file.hpp"
#include "worker/spill/spill_pipeline.hpp"
#include "worker/spill/unspill_pipeline.hpp"

namespace zelkor::test {
namespace {

namespace spill = worker::spill;
using runtime::Async;
using worker::InFlightGauge;
using worker::WorkerIoMetrics;

// A one-dimensional array of `n` doubles, 8 * n bytes in a single buffer; 100000 elements make the
// 800000 bytes expected below.
core::DataValue float64_array(std::size_t n, bool compressible) {
  return core::ArrayMeta::owned(core::SharedBytes(float64_bytes(n, compressible)), "<f8", {n}, 8);
}

// Holds the ends of both result queues, so results outlive the pipelines and event loops that
// produced them. Several tests rely on this to read answers after a teardown.
class SpillPipelineTest : public ::testing::Test {
 protected:
  // Runs after the test body's locals are gone but before the fixture's members are. A result left
  // unread in a queue could therefore still be holding bytes and fail this check.
  void TearDown() override {
    // Every path gives back what it held.
    EXPECT_EQ(metrics->in_flight_total(), 0u);
  }

  // The free coroutine calls the protected `spill_value`, so it needs to be a friend.
  friend Async<void> submit_spills(SpillPipelineTest&, const spill::SpillPipeline&, core::DataValue, int&,
                                   runtime::OneshotSender<int>);

  // Must be called from inside a running loop, because the pipeline is bound to whichever executor
  // is current. Tests change `settings` before calling it.
  spill::SpillPipeline make_spill() {
    return spill::SpillPipeline(*runtime::current_executor(), metrics, settings, spill_tx);
  }
  spill::UnspillPipeline make_unspill() {
    return spill::UnspillPipeline(*runtime::current_executor(), metrics, codec, unspill_tx);
  }

  // Prepares and submits one value; true when it was prepared.
  Async<bool> spill_value(const spill::SpillPipeline& p, const std::string& key, const core::DataValue& value) {
    // When serialization fails, `prepare` returns nothing and has already put a failed result on
    // the queue. So false means that there is no request to submit, not that no answer will come.
    auto request = p.prepare(key, dir.file(key + ".spill"), value, *codec, core::steady_ns());
    if (!request) co_return false;
    // Suspends while the stage's queue is full, which is what the back-pressure tests measure.
    co_await p.submit(std::move(*request));
    co_return true;
  }

  SpillTempDir dir;
  std::shared_ptr<WorkerIoMetrics> metrics = std::make_shared<WorkerIoMetrics>();
  std::shared_ptr<FakeCodec> codec = std::make_shared<FakeCodec>();
  spill::SpillSettings settings;
  runtime::Sender<spill::SpillResult> spill_tx;
  runtime::Receiver<spill::SpillResult> spill_rx;
  runtime::Sender<spill::UnspillResult> unspill_tx;
  runtime::Receiver<spill::UnspillResult> unspill_rx;

  // New queues for each test keep one test's results away from the next.
  void SetUp() override {
    std::tie(spill_tx, spill_rx) = runtime::unbounded_queue<spill::SpillResult>();
    std::tie(unspill_tx, unspill_rx) = runtime::unbounded_queue<spill::UnspillResult>();
  }
};

// Submits k0..k9, counting each submission once it is accepted.
Async<void> submit_spills(SpillPipelineTest& t, const spill::SpillPipeline& p, core::DataValue value, int& submitted,
                          runtime::OneshotSender<int> done);
// Submits one file under ten keys and counts each submission once it has been accepted. A free
// function keeps its by-value parameters in the coroutine frame, where a spawned lambda would lose
// its captures along with the closure. The pipeline and the counter are references, so the caller
// must keep them alive until `done` arrives.
Async<void> submit_unspills(const spill::UnspillPipeline& p, std::string path, int& submitted,
                            runtime::OneshotSender<int> done) {
  for (int i = 0; i < 10; ++i) {
    co_await p.submit(path, "k" + std::to_string(i));
    ++submitted;
  }
  done.send(submitted);
}

std::uint64_t slot(const core::CodecBuckets& c, core::CodecSlot s) { return c.count[static_cast<std::size_t>(s)]; }

TEST_F(SpillPipelineTest, SpillsValuesAndCountsTheirCodecs) {
  struct Case {
    const char* name;
    core::DataValue value;
    bool no_compress;
    std::uint64_t header_len;
    std::uint64_t buffer_bytes;
  };
  // The expected header sizes come from the array encoder. Plain bytes have a one-byte header,
  // hence the 1 in the last case.
  const Bytes array_header = core::encode_array_header(8, "<f8", std::vector<std::uint64_t>{100000});
  const Bytes empty_header = core::encode_array_header(8, "<f8", std::vector<std::uint64_t>{0});
  std::vector<Case> cases;
  cases.push_back({"compressible array", float64_array(100000, true), false, array_header.size(), 800000});
  cases.push_back({"incompressible array", float64_array(100000, false), false, array_header.size(), 800000});
  cases.push_back({"compression off", float64_array(100000, true), true, array_header.size(), 800000});
  cases.push_back({"no buffers", core::ArrayMeta::owned({}, "<f8", {0}, 8), false, empty_header.size(), 0});
  cases.push_back({"empty buffer", Bytes{}, false, 1, 0});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the pipeline is made, since the settings are handed over at construction.
    settings.no_compress = c.no_compress;
    // The lambda captures by reference and is itself a temporary. That works here because the
    // closure lives until `run_bounded` returns, by which time the coroutine has finished.
    run_bounded([&]() -> Async<void> {
      auto pipeline = make_spill();
      CO_ASSERT_TRUE(co_await spill_value(pipeline, "x-1", c.value));
      auto result = co_await spill_rx.recv();
      CO_ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->key.view(), "x-1");
      EXPECT_EQ(result->path, dir.file("x-1.spill"));
      CO_ASSERT_TRUE(result->outcome.has_value());
      const spill::SpillSuccess& s = *result->outcome;
      // The uncompressed figure includes the header, while the compressed one covers the
      // containers only. A value without buffers thus reports its header length as uncompressed
      // and 0 as compressed.
      EXPECT_EQ(s.uncompressed_bytes, c.header_len + c.buffer_bytes);
      const auto& k = s.codecs;
      std::uint64_t logical = 0, wire = 0;
      // Each buffer's bytes are entered under the codec that was used for it, so the sums over all
      // slots must give back the totals whichever codec was chosen.
      for (std::size_t i = 0; i < core::kCodecSlotCount; ++i) logical += k.logical[i], wire += k.wire[i];
      EXPECT_EQ(logical, c.buffer_bytes);
      EXPECT_EQ(wire, s.compressed_bytes);
      if (c.no_compress) {
        EXPECT_EQ(slot(k, core::CodecSlot::Raw), 1u);
      }
      if (std::string_view(c.name) == "compressible array") {
        // A quarter of 800000 is 200000 bytes; the bound is loose so that it does not depend on an
        // exact compression ratio.
        EXPECT_LT(s.compressed_bytes, c.buffer_bytes / 4);
      }
      if (std::string_view(c.name) == "no buffers") {
        EXPECT_EQ(s.compressed_bytes, 0u);
        EXPECT_EQ(k, core::CodecBuckets{});
      }
      auto back = co_await spill::read_spill_file(result->path, result->key);
      CO_ASSERT_TRUE(back.has_value());
      auto expected = codec->serialize(c.value);
      // The reader returns owned buffers, while serializing may leave them as references into the
      // value. They are turned into owned ones here so that the two lists can be compared.
      expected->materialize_buffers();
      EXPECT_EQ(back->value.header, expected->header);
      EXPECT_EQ(back->value.buffers, expected->buffers);
    }());
  }
}

Async<void> submit_spills(SpillPipelineTest& t, const spill::SpillPipeline& p, core::DataValue value, int& submitted,
                          runtime::OneshotSender<int> done) {
  // The counter moves on only after a submission has been accepted, so reading it midway tells how
  // many got through.
  for (int i = 0; i < 10; ++i) {
    co_await t.spill_value(p, "k" + std::to_string(i), value);
    ++submitted;
  }
  done.send(submitted);
}

// Zero-copy buffers are compressed where they lie and handed back to their
// owner once the file is written.
TEST_F(SpillPipelineTest, BorrowedBuffersGoBackToTheirOwner) {
  auto owned = std::make_shared<Bytes>(float64_bytes(50000, false));
  // The weak pointer observes the memory without keeping it alive.
  std::weak_ptr<Bytes> watch = owned;
  core::ArrayMeta array;
  array.data = core::BorrowedArrayData{owned->data(), core::ForeignRef(std::shared_ptr<void>(owned))};
  array.dtype = "<f8";
  array.shape = {50000};
  array.strides = {8};
  array.itemsize = 8;
  // The expected bytes are copied out first, because the original is to be freed before the
  // comparison.
  const Bytes expected = *owned;
  // From here on the array's `ForeignRef` is the only owner.
  owned.reset();
  run_bounded([&]() -> Async<void> {
    auto pipeline = make_spill();
    {
      // The inner scope ends the caller's copy of the value, leaving the pipeline's request as the
      // last possible holder.
      core::DataValue value(std::move(array));
      CO_ASSERT_TRUE(co_await spill_value(pipeline, "b", value));
    }
    auto result = co_await spill_rx.recv();
    CO_ASSERT_TRUE(result && result->outcome);
    // Checked right after the result arrives: the owner must already be released by then, not at
    // some later cleanup.
    EXPECT_TRUE(watch.expired());
    auto back = spill::read_spill_file_blocking(result->path, "b");
    CO_ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->value.buffers, std::vector<Bytes>{expected});
  }());
}

TEST_F(SpillPipelineTest, UnserializableValueFailsAndWritesNothing) {
  run_bounded([&]() -> Async<void> {
    auto pipeline = make_spill();
    core::DataValue object = core::PythonObject{};
    // `prepare` refuses the value, so nothing is submitted and the result below comes from
    // `prepare` itself.
    EXPECT_FALSE(co_await spill_value(pipeline, "obj", object));
    auto result = co_await spill_rx.recv();
    CO_ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->key.view(), "obj");
    EXPECT_EQ(result->outcome.error().message, "Serialization failed: cannot pickle 'object'");
    EXPECT_FALSE(file_exists(dir.file("obj.spill")));
  }());
}

TEST_F(SpillPipelineTest, FailedWriteCarriesTheSystemTextAndGivesBackItsBytes) {
  run_bounded([&]() -> Async<void> {
    auto pipeline = make_spill();
    // The directory does not exist, yet preparing succeeds, because the path is not opened until
    // the write stage. That puts the failure at the point where serialized bytes are already
    // counted, and the check in `TearDown` shows that they are given back.
    auto request = pipeline.prepare("k", dir.file("removed/k.spill"), float64_array(1000, false), *codec, 0);
    CO_ASSERT_TRUE(request.has_value());
    co_await pipeline.submit(std::move(*request));
    auto result = co_await spill_rx.recv();
    CO_ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->outcome.error().message, "No such file or directory (os error 2)");
  }());
}

// With the compressor stuck (the codec lock held elsewhere), one request sits
// in the stage and 8 in its queue; the tenth submission waits. Nothing is
// dropped, and results keep submission order.
TEST_F(SpillPipelineTest, FullQueueMakesTheSubmitterWait) {
  // Taken before the pipeline exists, so that even the first compression has to wait.
  std::unique_lock codec_lock(spill::codec_mutex());
  run_bounded([&]() -> Async<void> {
    auto pipeline = make_spill();
    const core::DataValue value = Bytes(1000, 1);
    int submitted = 0;
    auto [done_tx, done_rx] = runtime::oneshot<int>();
    // The submitter runs as its own task, because its tenth submission suspends and this coroutine
    // has to go on to release the lock.
    runtime::spawn(*runtime::current_executor(), submit_spills(*this, pipeline, value, submitted, std::move(done_tx)));
    co_await yield_a_while();
    // One in the stage plus 8 queued makes 9 accepted.
    EXPECT_EQ(submitted, 9);
    // The tenth value is counted although it is still waiting, since bytes are counted when a
    // value is prepared. Each has 1 header byte and 1000 data bytes, so the gauge shows 10 * 1001
    // = 10010.
    EXPECT_EQ(metrics->gauge(InFlightGauge::SpillSerialized), 10u * (1 + 1000));
    codec_lock.unlock();
    // Waiting for this message also keeps the pipeline and the counter alive until the submitter
    // is done with them.
    EXPECT_EQ(co_await done_rx.recv(), 10);
    for (int i = 0; i < 10; ++i) {
      auto result = co_await spill_rx.recv();
      CO_ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->key.view(), "k" + std::to_string(i));
      EXPECT_TRUE(result->outcome.has_value());
    }
  }());
}

// A pipeline torn down with requests in flight still answers for each.
TEST_F(SpillPipelineTest, DroppedRequestsStillProduceFailedResults) {
  {
    // Declared before the loop and so destroyed after it: the loop is torn down while compression
    // is still blocked, and no request can finish normally.
    std::unique_lock codec_lock(spill::codec_mutex());
    runtime::EventLoop loop;
    loop.block_on([&]() -> Async<void> {
      auto pipeline = make_spill();
      // Three requests fit in the stage and its queue, so no submission has to wait.
      for (int i = 0; i < 3; ++i) co_await spill_value(pipeline, "k" + std::to_string(i), Bytes(100, 1));
      co_await yield_a_while();
    }());
    // The loop goes with the stages suspended on the stuck compression.
  }
  for (int i = 0; i < 3; ++i) {
    // The loop is gone, so the answers must already be in the queue; `try_recv` takes them without
    // waiting.
    auto result = spill_rx.try_recv();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->outcome.error().message, spill::kSpillStopped);
  }
  // The compression job still finishes on the pool; its bytes go back then.
  for (int i = 0; i < 2000 && metrics->in_flight_total() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(SpillPipelineTest, SubmitToAStoppedPipelineFails) {
  run_bounded([&]() -> Async<void> {
    // Declared outside the inner loop, so the request outlives both its pipeline and the executor
    // that ran it.
    std::optional<spill::PreparedSpill> request;
    {
      runtime::EventLoop other;
      other.block_on([&]() -> Async<void> {
        auto pipeline = make_spill();
        request = pipeline.prepare("late", dir.file("late.spill"), Bytes(10, 1), *codec, 0);
        // The pipeline is kept only through its copy below once this ends.
        co_return;
      }());
    }
    // Dropping a prepared request unsubmitted answers for it too.
    request.reset();
    // The result queue belongs to the fixture, so the answer sent when the request is destroyed
    // can still be received here.
    auto result = co_await spill_rx.recv();
    CO_ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->outcome.error().message, spill::kSubmitFailed);
  }());
}

TEST_F(SpillPipelineTest, UnspillRebuildsTheValueAndHoldsItsBytesUntilDropped) {
  // Spans are collected process-wide, so those of earlier tests are thrown away first.
  core::enable_tracing(1000);
  (void)core::take_spans();
  run_bounded([&]() -> Async<void> {
    auto spiller = make_spill();
    auto unspiller = make_unspill();
    const core::DataValue array = float64_array(20000, true);
    const core::DataValue bytes = Bytes{1, 2, 3};
    co_await spill_value(spiller, "a", array);
    co_await spill_value(spiller, "b", bytes);
    // Both files have to be complete before they are read, so the spill results are awaited first.
    for (int i = 0; i < 2; ++i) CO_ASSERT_TRUE((co_await spill_rx.recv())->outcome.has_value());

    co_await unspiller.submit(dir.file("a.spill"), "a");
    co_await unspiller.submit(dir.file("b.spill"), "b");
    auto a = co_await unspill_rx.recv();
    auto b = co_await unspill_rx.recv();
    CO_ASSERT_TRUE(a && b && a->result && b->result);
    EXPECT_EQ(a->key.view(), "a");
    const auto& meta = std::get<core::ArrayMeta>(*a->result);
    EXPECT_EQ(std::get<core::SharedBytes>(meta.data).to_bytes(), float64_bytes(20000, true));
    EXPECT_EQ(std::get<Bytes>(*b->result), (Bytes{1, 2, 3}));
    // For an unspill the compressed figure is the size of the whole file, header and length fields
    // included. The spill side counts the containers alone.
    EXPECT_EQ(a->compressed_bytes, read_file(dir.file("a.spill")).size());
    const auto header = codec->serialize(array)->header.size();
    // 20000 doubles give 160000 bytes, to which the header is added.
    EXPECT_EQ(a->uncompressed_bytes, header + 160000);
    EXPECT_LE(a->start_ns, a->end_ns);
    // The compressed bytes are given back once they have been decoded, but the decompressed ones
    // stay counted for as long as the result object exists. A consumer that keeps results around
    // therefore keeps the gauge up.
    EXPECT_EQ(metrics->gauge(InFlightGauge::UnspillCurrentCompressed), 0u);
    EXPECT_EQ(metrics->gauge(InFlightGauge::UnspillDecompressed), a->uncompressed_bytes + b->uncompressed_bytes);
    a.reset();
    b.reset();
    EXPECT_EQ(metrics->gauge(InFlightGauge::UnspillDecompressed), 0u);
  }());
  core::disable_tracing();
  std::vector<std::string> names;
  for (const auto& s : core::take_spans()) {
    // Value "b" produces spans as well; only those naming "a" alone are kept, so each stage must
    // have recorded this one key.
    if (s.keys.size() == 1 && s.keys[0].view() == "a") names.emplace_back(s.name.view());
  }
  for (const char* want : {"worker.spill.compress", "worker.spill.write", "worker.unspill.read",
                           "worker.unspill.decompress", "worker.unspill.deserialize"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
}

TEST_F(SpillPipelineTest, UnspillFailuresAreAnsweredWithZeroFigures) {
  // A file whose one raw container fails its checksum.
  Bytes bad = comm::compression::raw(spill::ByteView(bytes_of("payload")));
  // The lengths stay right and only the checksum fails, so this file gets through the layout check
  // and fails in decompression. The three cases thus stop at opening, parsing and decoding.
  bad.back() ^= 1;
  Bytes corrupt;
  put_u64(corrupt, 1);
  put_bytes(corrupt, "B");
  put_u64(corrupt, 1);
  put_u64(corrupt, bad.size());
  corrupt.insert(corrupt.end(), bad.begin(), bad.end());
  write_file(dir.file("corrupt.spill"), corrupt);
  write_file(dir.file("empty.spill"), {});

  struct Case {
    const char* file;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"missing.spill", "No such file or directory (os error 2)"},
      {"empty.spill", "malformed spill file for key empty.spill: 0 bytes"},
      {"corrupt.spill", "decompress error: invalid compressed data: "},
  };
  run_bounded([&]() -> Async<void> {
    auto unspiller = make_unspill();
    for (const auto& c : cases) co_await unspiller.submit(dir.file(c.file), c.file);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      auto r = co_await unspill_rx.recv();
      CO_ASSERT_TRUE(r.has_value());
      // Results are matched by key, so this test does not depend on the order of the answers.
      const auto* c = std::find_if(std::begin(cases), std::end(cases),
                                   [&](const Case& c) { return r->key.view() == c.file; });
      CO_ASSERT_TRUE(c != std::end(cases));
      CO_ASSERT_TRUE(!r->result.has_value());
      EXPECT_TRUE(r->result.error().message.starts_with(c->want_prefix)) << r->result.error().message;
      // A failed result holds no counted bytes, so dropping it changes no gauge.
      EXPECT_FALSE(r->current);
      // The figures are summed to check all five at once; times spent before the failure are not
      // reported either.
      EXPECT_EQ(r->compressed_bytes + r->uncompressed_bytes + r->read_ns + r->decompress_ns + r->deserialize_ns, 0u);
    }
  }());
}

// With the disk lock held elsewhere the reader is stuck: one request in the
// stage, 8 queued, the tenth submission waits; all are answered in order.
TEST_F(SpillPipelineTest, FullUnspillQueueMakesTheSubmitterWait) {
  // The smallest readable value: a one-byte header and no buffers, 8 + 1 + 8 = 17 bytes. It is
  // written before the lock is taken, and all ten requests read it.
  write_file(dir.file("v.spill"), [] {
    Bytes b;
    put_u64(b, 1);
    put_bytes(b, "B");
    put_u64(b, 0);
    return b;
  }());
  std::unique_lock disk_lock(spill::disk_mutex());
  run_bounded([&]() -> Async<void> {
    auto unspiller = make_unspill();
    int submitted = 0;
    auto [done_tx, done_rx] = runtime::oneshot<int>();
    runtime::spawn(*runtime::current_executor(),
                   submit_unspills(unspiller, dir.file("v.spill"), submitted, std::move(done_tx)));
    co_await yield_a_while();
    EXPECT_EQ(submitted, 9);
    // Released only after the count was checked; from here the reader drains the queue and the
    // waiting tenth submission gets its place.
    disk_lock.unlock();
    EXPECT_EQ(co_await done_rx.recv(), 10);
    for (int i = 0; i < 10; ++i) {
      auto r = co_await unspill_rx.recv();
      CO_ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->key.view(), "k" + std::to_string(i));
      EXPECT_TRUE(r->result.has_value());
    }
  }());
}

}  // namespace
}  // namespace zelkor::test

namespace zelkor::test {
namespace {

TEST(WorkerIoMetrics, DiskBandwidthEstimateTakesLargeTimedWritesOnly) {
  worker::WorkerIoMetrics m;
  const std::uint64_t mib4 = 4194304;
  // One byte under 4 MiB is ignored, while exactly 4 MiB counts, as the later calls show.
  m.record_disk_write(mib4 - 1, 1000);      // too small to tell
  m.record_disk_write(mib4, 0);             // no time taken
  m.record_disk_write(mib4 * 1000, 1);      // faster than any disk
  // An estimate of 0 means that no usable write has been seen yet.
  EXPECT_EQ(m.disk_bandwidth.load(), 0.0);
  // 4194304 bytes in 4.194304 s is 1e6 B/s. The first sample is not averaged with the initial 0,
  // which would pull the estimate down to a quarter of the real speed.
  m.record_disk_write(mib4, 4194304000);    // 1e6 B/s, taken as is
  EXPECT_DOUBLE_EQ(m.disk_bandwidth.load(), 1e6);
  m.record_disk_write(mib4, 838860800);     // 5e6 B/s, weighs a quarter
  // 4194304 bytes in 0.8388608 s is 5e6 B/s, so the estimate moves from 1e6 to 1.25e6 + 0.75e6 =
  // 2e6.
  EXPECT_DOUBLE_EQ(m.disk_bandwidth.load(), 0.25 * 5e6 + 0.75 * 1e6);
}

TEST(WorkerIoMetrics, GuardsHoldTheirAmountUntilReleasedOrMoved) {
  auto m = std::make_shared<worker::WorkerIoMetrics>();
  {
    worker::CurrentBytes a(m, worker::InFlightGauge::SpillSerialized, 10);
    worker::CurrentBytes zero(m, worker::InFlightGauge::SpillSerialized, 0);
    // The move hands over the 10 bytes without counting them twice, so the gauge reads 10 and not
    // 20.
    worker::CurrentBytes b = std::move(a);
    EXPECT_EQ(m->gauge(worker::InFlightGauge::SpillSerialized), 10u);
    // Assigning over a guard first settles what it held: 10 leaves the spill gauge, and the 3
    // taken over belong to a different gauge.
    b = worker::CurrentBytes(m, worker::InFlightGauge::UnspillDecompressed, 3);
    EXPECT_EQ(m->gauge(worker::InFlightGauge::SpillSerialized), 0u);
    EXPECT_EQ(m->in_flight_total(), 3u);
  }
  // The moved-from guards are destroyed here as well and must give nothing back, or the total
  // would not return to exactly 0.
  EXPECT_EQ(m->in_flight_total(), 0u);
}

}  // namespace
}  // namespace zelkor::test
