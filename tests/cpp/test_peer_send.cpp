// The sending side of worker-to-worker transfers, against fake connections:
// the settings, the codec priors and the bookkeeping of a write, merging of
// waiting transfers, the send pipeline's failures, the pipeline manager and
// the send task.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "comm/compression/containers.hpp"
#include "core/base/clock.hpp"
#include "core/observe/tracing.hpp"
#include "fake_scheduler.hpp"
#include "runtime/event_loop.hpp"
#include "worker/instructions/dispatch.hpp"
#include "worker/spill/receive_to_disk.hpp"
#include "worker/transfer/pipeline_manager.hpp"
#include "worker/transfer/send_accounting.hpp"
#include "worker/transfer/send_pipeline.hpp"
#include "worker/transfer/send_task.hpp"
#include "worker/transfer/transfer_settings.hpp"
#include "worker_dirs.hpp"
#include "worker_fixture.hpp"
#include "core/worker/table_setup.hpp"

using zelkor::core::worker::testing::tables_for_setup;

namespace zelkor::worker::transfer {
namespace {

using namespace std::chrono_literals;
using core::Bytes;
using core::LogLevel;
using core::TaskKey;
using core::worker::test_support::LogCapture;
using core::worker::test_support::value_of;
using runtime::Async;
namespace ts = core::to_scheduler;
namespace compression = comm::compression;

// ---- settings ----

TEST(TransferSettings, EachSettingFallsBackToItsDefaultOnTextItCannotRead) {
  // An unset value is passed as nullopt, which differs from text that fails to parse, yet both end
  // at 1 here. Zero and negative numbers also give 1, a leading plus is accepted and a leading
  // space is not. The last row is 2^61, which is held to kMaxWritePermits instead of being
  // rejected.
  struct Case {
    std::optional<std::string_view> text;
    std::size_t concurrency;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 1},
                                         {"0", 1},
                                         {"abc", 1},
                                         {"-2", 1},
                                         {" 3", 1},
                                         {"+3", 3},
                                         {"3", 3},
                                         {"2305843009213693952", kMaxWritePermits}}) {
    EXPECT_EQ(TransferSettings::parse(c.text, std::nullopt, std::nullopt).write_concurrency, c.concurrency)
        << c.text.value_or("(unset)");
  }
  // A bare number is read as seconds and surrounding spaces are allowed, unlike in the concurrency
  // setting. "0" is a real value and stays 0s, while a fraction, minutes, a unit without a number
  // or a minus sign all give the 30s default.
  struct Timeout {
    std::optional<std::string_view> text;
    std::chrono::nanoseconds value;
  };
  for (const Timeout& c : std::vector<Timeout>{{std::nullopt, 30s},
                                               {"250ms", 250ms},
                                               {" 2 s ", 2s},
                                               {"45s", 45s},
                                               {"45", 45s},
                                               {"+5", 5s},
                                               {"0", 0s},
                                               {"1.5s", 30s},
                                               {"5m", 30s},
                                               {"ms", 30s},
                                               {"-1", 30s}}) {
    EXPECT_EQ(TransferSettings::parse(std::nullopt, c.text, std::nullopt).send_timeout, c.value)
        << c.text.value_or("(unset)");
  }
  // Zero is kept as a value of its own and does not turn into the default of 16 << 20 bytes. A
  // leading space makes the text unreadable here, so " 5" gives the default while "+5" gives 5.
  struct Merge {
    std::optional<std::string_view> text;
    std::uint64_t value;
  };
  for (const Merge& c : std::vector<Merge>{{std::nullopt, 16u << 20}, {"0", 0}, {"+5", 5}, {" 5", 16u << 20}}) {
    EXPECT_EQ(TransferSettings::parse(std::nullopt, std::nullopt, c.text).merge_bytes, c.value)
        << c.text.value_or("(unset)");
  }
}

// ---- priors and bookkeeping ----

Entry entry(std::string key, std::size_t bytes = 8) {
  // The value has a one-byte header and a single buffer of the given size. compressed() leaves the
  // size at 8 whatever logical size it is told, so the entries do not agree with the sizes used
  // for accounting.
  core::SerializedValue v;
  v.header = Bytes{'h'};
  v.buffers.push_back(Bytes(bytes, 1));
  return Entry{TaskKey(key), std::move(v), static_cast<std::int64_t>(bytes)};
}

// Books the sizes under the LZ4 slot, so the ratio to be learnt from it is wire / logical, such as
// 20 / 100 = 0.2.
core::CodecBuckets lz4_bucket(std::uint64_t logical, std::uint64_t wire) {
  core::CodecBuckets b;
  b.add(core::CodecSlot(static_cast<std::uint8_t>(compression::Codec::Lz4)), logical, wire);
  return b;
}

// One compressed transfer of `keys`, each with the given logical size and
// LZ4 wire size, as the compressor would hand it on.
CompressedTransfer compressed(std::vector<std::string> keys, std::uint64_t logical, std::uint64_t wire,
                              MessageTimes times = {}) {
  // The per-key vectors are parallel to entries and keys, so each pass of the loop must push
  // exactly one element to each of them.
  CompressedTransfer t;
  t.to_worker = core::WorkerAddress("peer:1");
  t.from_worker = core::WorkerAddress("me:1");
  for (const auto& k : keys) {
    t.entries.push_back(entry(k));
    t.keys.emplace_back(k);
    t.precompressed.containers.emplace_back();
    t.precompressed.key_logical_bytes.push_back(logical);
    t.precompressed.key_wire_bytes.push_back(wire);
    t.precompressed.key_codecs.push_back(lz4_bucket(logical, wire));
    t.precompressed.key_ratios.push_back(std::nullopt);
    t.precompressed.logical_bytes += logical;
  }
  // The caller supplies timestamps only; whatever it put in the count and size fields is
  // overwritten here. Two keys of 100 logical and 50 wire bytes give 2, 200 and 100.
  times.key_count = keys.size();
  times.logical_bytes = logical * keys.size();
  times.wire_bytes = wire * keys.size();
  t.precompressed.compress_start_ns = times.compress_start_ns;
  t.precompressed.compress_end_ns = times.compress_end_ns;
  t.enqueue_ns = times.enqueue_ns;
  // One record per original transfer. After a merge the list holds several, which is what lets the
  // accounting work out queue and compress times for each transfer.
  t.messages.push_back(times);
  return t;
}

TEST(SendPriors, APrefixStartsColdLearnsItsRatiosAndAnOverflowingPrefixStaysCold) {
  WorkerIoMetrics m;
  const std::vector<Entry> first{entry("x-1")};
  // Nothing has been learnt for the prefix yet, so each ratio is the fallback passed as the last
  // argument.
  auto cold = send_priors(m.prefix_ratios, first, 0.5);
  ASSERT_EQ(cold.size(), 1u);
  EXPECT_EQ(*cold[0], compression::CompressionRatios::uniform(0.5));

  // The first measurement is taken as it is: 20 / 100 = 0.2, with no blending into the 0.5
  // fallback.
  account_write(m, compressed({"x-1"}, 100, 20), 0, 1);
  EXPECT_DOUBLE_EQ(send_priors(m.prefix_ratios, first, 0.5)[0]->lz4, 0.2);
  // Later measurements are blended in with weight 0.25: 60 / 100 = 0.6 moves the ratio to 0.25 *
  // 0.6 + 0.75 * 0.2 = 0.3. Codecs that were not measured keep the 0.5 fallback.
  account_write(m, compressed({"x-2"}, 100, 60), 0, 1);
  const auto learnt = *send_priors(m.prefix_ratios, first, 0.5)[0];
  EXPECT_DOUBLE_EQ(learnt.lz4, 0.25 * 0.6 + 0.75 * 0.2);
  EXPECT_DOUBLE_EQ(learnt.zstd, 0.5);
  EXPECT_EQ(learnt.shuffled_lz4, 0.5);

  // Buffers sent raw teach nothing.
  CompressedTransfer raw = compressed({"r-1"}, 100, 100);
  // The LZ4 bucket made by the helper has to be replaced, or the write would teach a ratio of 1.
  // The prefix still gets a row in the table, but with no ratio set.
  raw.precompressed.key_codecs[0] = core::CodecBuckets{};
  raw.precompressed.key_codecs[0].add(core::CodecSlot(0), 100, 116);
  account_write(m, raw, 0, 1);
  m.prefix_ratios.with([](PrefixRatioTable& t) { EXPECT_EQ(t.at("r"), LearnedRatios{}); });

  // 512 prefixes fill the table; the next one is pooled and stays cold.
  for (int i = 0; i < 512; ++i) account_write(m, compressed({"p" + std::to_string(i) + "-1"}, 100, 10), 0, 1);
  // The prefixes x and r were accounted before the loop, so 514 distinct ones have gone by when
  // this one arrives.
  account_write(m, compressed({"late-1"}, 100, 10), 0, 1);
  // The write measured 10 / 100 = 0.1, but that went to the pooled row. The lookup gives the
  // fallback and not the pooled ratio, so a prefix without a row is not steered by unrelated keys.
  EXPECT_EQ(*send_priors(m.prefix_ratios, std::vector<Entry>{entry("late-1")}, 0.5)[0],
            compression::CompressionRatios::uniform(0.5));
  m.prefix_ratios.with([](PrefixRatioTable& t) {
    EXPECT_FALSE(t.contains("late"));
    EXPECT_TRUE(t.contains(std::string(core::kOtherPrefix)));
  });
}

TEST(SendPriors, ProbeRatiosFoldInAfterMeasuredOnesAndNonsenseIsIgnored) {
  LearnedRatios r;
  // With no measured bytes in the buckets, any ratio found below can only have come from the
  // probe.
  core::CodecBuckets none;
  compression::CompressionRatios probe{.shuffled_lz4 = 0.4, .shuffled_zstd = std::nullopt, .lz4 = 0.8, .zstd = 0.0};
  learn_ratios(r, none, probe);
  EXPECT_EQ(r.lz4, 0.8);
  EXPECT_EQ(r.zstd, std::nullopt);  // 0 is no ratio
  EXPECT_EQ(r.shuffled_lz4, 0.4);
  EXPECT_EQ(r.shuffled_zstd, std::nullopt);
  // Neither infinity nor NaN may enter the running average, since a single one would spoil each
  // later blend. The stored 0.8 has to survive both calls.
  update_ratio(r.lz4, std::numeric_limits<double>::infinity());
  update_ratio(r.lz4, std::nan(""));
  EXPECT_EQ(r.lz4, 0.8);
}

TEST(AccountWrite, AMergedWriteCountsOneMessageSharedByLogicalSizeAndTimesPerTransfer) {
  WorkerIoMetrics m;
  // Transfer a: one key of 100 bytes, serialized in 1000 ns; transfer b:
  // three keys of 100 bytes, serialized in 3000 ns.
  auto a = compressed({"a-1"}, 100, 50,
                      {.enqueue_ns = 10, .serialize_start_ns = 0, .serialize_end_ns = 1000,
                       .compress_start_ns = 20, .compress_end_ns = 30});
  // This transfer was enqueued earlier than the first one but compressed later, so the merge has
  // to take the smaller enqueue time and cannot just keep that of the first.
  auto b = compressed({"b-1", "b-2", "b-3"}, 100, 50,
                      {.enqueue_ns = 5, .serialize_start_ns = 0, .serialize_end_ns = 3000,
                       .compress_start_ns = 40, .compress_end_ns = 60});
  // The second transfer is moved from and must not be used afterwards. Its keys follow those of
  // the first, and the enqueue time becomes min(10, 5) = 5.
  append_transfer(a, std::move(b));
  EXPECT_EQ(a.enqueue_ns, 5u);
  EXPECT_EQ(a.keys, (std::vector<TaskKey>{TaskKey("a-1"), TaskKey("b-1"), TaskKey("b-2"), TaskKey("b-3")}));
  EXPECT_EQ(a.precompressed.logical_bytes, 400u);

  // The write runs from 100 to 500, so it lasts 400 ns. It counts as one message although it
  // carries two transfers and four keys.
  account_write(m, a, 100, 500);
  EXPECT_EQ(m.bytes_sent.load(), 400u);
  EXPECT_EQ(m.send_count.load(), 1u);
  EXPECT_EQ(m.send_ns.load(), 400u);
  EXPECT_EQ(m.keys_sent.load(), 4u);
  EXPECT_EQ(m.wire_bytes_sent.load(), 200u);
  // Queue time is the gap between enqueueing and the start of compression, added up over the
  // transfers: 10 + 35 = 45. Using the merged enqueue time of 5 for both would give 50.
  EXPECT_EQ(m.send_queue_ns.load(), (20u - 10u) + (40u - 5u));
  // The wait for the write starts when each transfer's own compression ends: 70 + 40 = 110.
  EXPECT_EQ(m.send_write_queue_ns.load(), (100u - 30u) + (100u - 60u));
  EXPECT_EQ(m.compress_ns.load(), 10u + 20u);
  m.transfer_prefixes.with([](TransferPrefixTable& t) {
    // The single message is split by logical bytes: 100 of 400 is 0.25 for a, and b has the other
    // 0.75. The shares add up to one, so totals over prefixes still match the number of writes.
    EXPECT_DOUBLE_EQ(t.at("a").send_msgs + t.at("b").send_msgs, 1.0);
    EXPECT_DOUBLE_EQ(t.at("a").send_msgs, 0.25);
    // Each transfer's serialize time goes to its own keys only.
    EXPECT_EQ(t.at("a").send_serialize_ns, 1000u);
    EXPECT_EQ(t.at("b").send_serialize_ns, 3000u);
    EXPECT_EQ(t.at("b").send_keys, 3u);
    // Write time is shared in the same way: 400 ns * 300 / 400 = 300.
    EXPECT_EQ(t.at("b").send_write_ns, 300u);
    // Index 1 is where the LZ4 bytes of lz4_bucket() are counted, 3 * 100 for this prefix.
    EXPECT_EQ(t.at("b").codecs.logical[1], 300u);
  });
}

TEST(AccountWrite, SpansAreRecordedOnlyWhileTracingAndForAWriteWithBytes) {
  // Tracing is state outside this test, so spans left from before are taken and dropped first;
  // otherwise they would show up in the list compared below. For the same reason tracing is turned
  // off again further down.
  core::enable_tracing(1000);
  (void)core::take_spans();
  WorkerIoMetrics m;
  account_write(m, compressed({"a-1", "a-2"}, 100, 50, {.enqueue_ns = 1, .compress_start_ns = 2, .compress_end_ns = 3}),
                4, 5);
  // Taking the spans also empties the store, so the later checks for an empty list see just what
  // was recorded since this call.
  auto spans = core::take_spans();
  std::vector<std::string> names;
  for (const auto& s : spans) names.emplace_back(s.name.view());
  // The order is that of recording, not of time: the serialize span comes after both queue spans.
  // It is there even though this transfer's serialize times were left at zero.
  EXPECT_EQ(names, (std::vector<std::string>{"tcp.send.queue", "tcp.send.write_queue", "tcp.send.serialize",
                                             "tcp.send.compress", "tcp.send.write"}));
  // The write span comes last and carries the logical bytes of the whole write, 2 * 100, not the
  // 100 wire bytes.
  EXPECT_EQ(spans.back().count, 200u);
  EXPECT_EQ(spans.back().keys.size(), 2u);

  // Tracing is still on here, so it is the logical size of zero that suppresses the spans.
  account_write(m, compressed({"z-1"}, 0, 0), 4, 5);
  EXPECT_TRUE(core::take_spans().empty());
  core::disable_tracing();
  account_write(m, compressed({"a-3"}, 100, 50), 4, 5);
  EXPECT_TRUE(core::take_spans().empty());
  // The counters do not depend on tracing: the write without bytes and the untraced one are both
  // counted.
  EXPECT_EQ(m.send_count.load(), 3u);
}

// ---- fakes ----

// Writes wait for a permit of `gate` (none: they never finish) and may fail.
class FakeComm final : public comm::Comm {
 public:
  // What a finished write carried. A write that fails or is still held at the gate leaves no
  // record.
  struct Written {
    std::vector<std::string> keys;
    std::uint64_t send_start_ns = 0;
  };
  // Passing the same two counters to several connections makes them count together, which is how a
  // test sees whether writes to different peers overlap. By default each connection counts alone.
  explicit FakeComm(std::shared_ptr<int> shared_in_progress = std::make_shared<int>(0),
                    std::shared_ptr<int> shared_max = std::make_shared<int>(0))
      : in_progress(std::move(shared_in_progress)), max_in_progress(std::move(shared_max)) {}

  // The plain send and receive calls all fail, so code under test gets data through
  // send_precompressed() or not at all.
  Async<comm::CommResult<void>> send(core::Message) override { co_return comm::comm_fail(comm::CommError::channel_closed()); }
  Async<comm::CommResult<core::Message>> recv() override { co_return comm::comm_fail(comm::CommError::channel_closed()); }
  Async<comm::CommResult<void>> send_batch(std::vector<core::Message>) override {
    co_return comm::comm_fail(comm::CommError::channel_closed());
  }
  Async<comm::CommResult<std::vector<core::Message>>> recv_batch(std::size_t) override {
    co_return comm::comm_fail(comm::CommError::channel_closed());
  }
  // Closing just sets the flag. It does not wake a write that is waiting at the gate.
  void close() override { closed = true; }
  Async<comm::CommResult<comm::WriteTimes>> send_precompressed(std::string, std::span<const comm::OutgoingKey> keys,
                                                               std::string, std::uint64_t send_start_ns,
                                                               const comm::PreCompressedReceiveData&) override {
    // The keys are copied before the wait, so the record does not depend on the caller's span
    // still being valid when the coroutine resumes.
    Written w;
    for (const auto& k : keys) w.keys.push_back(k.key.str());
    w.send_start_ns = send_start_ns;
    // Counted before the gate, so that a held write shows as in progress.
    ++*in_progress;
    *max_in_progress = std::max(*max_in_progress, *in_progress);
    if (gate) {
      // Forgetting the permit uses it up instead of giving it back, so each permit added to the
      // gate lets exactly one write through.
      auto permit = co_await gate->acquire();
      if (permit) permit->forget();
    }
    // Reached only if the write gets past the gate. A write dropped while it waits there leaves
    // the count raised.
    --*in_progress;
    // Looked at after the gate, so a test can still change the flag while a write is held.
    if (fail) co_return comm::comm_fail(comm::CommError::io("boom"));
    written.push_back(std::move(w));
    // The times are fixed, not measured.
    co_return comm::WriteTimes{100, 200};
  }

  // Null lets writes go straight through, while a semaphore without permits holds them until some
  // are added.
  std::shared_ptr<runtime::AsyncSemaphore> gate;
  bool fail = false;
  bool closed = false;
  std::vector<Written> written;
  std::shared_ptr<int> in_progress;
  std::shared_ptr<int> max_in_progress;
};

// Hands out FakeComms; connects may be refused or held.
class FakeTransport final : public comm::Transport {
 public:
  Async<comm::CommResult<std::unique_ptr<comm::Listener>>> listen(std::string) override {
    co_return comm::comm_fail(comm::CommError::io("no listening here"));
  }
  Async<comm::CommResult<std::unique_ptr<comm::Comm>>> connect(std::string address) override {
    // Counts attempts: it goes up before the hold and the refusal, so refused connects are
    // included.
    ++connects;
    if (hold) {
      // Each held connect uses up one permit for good, so a test that reconnects has to add enough
      // for the later attempts too.
      auto permit = co_await hold->acquire();
      if (permit) permit->forget();
    }
    if (refuse) co_return comm::comm_fail(comm::CommError::io("connection refused"));
    // With next_comm set, each connect hands out that same fake; otherwise each gets a new one,
    // with counters of its own.
    auto c = std::make_unique<ProxyComm>(next_comm ? next_comm : std::make_shared<FakeComm>());
    // Successful connects are listed in order, so comms[0] is the first connection made, and
    // refused ones take no place.
    comms.push_back(c->inner);
    addresses.push_back(std::move(address));
    co_return std::unique_ptr<comm::Comm>(std::move(c));
  }

  // The connection handed out is owned by its user; the test keeps a view.
  class ProxyComm final : public comm::Comm {
   public:
    // The user's unique_ptr destroys just this wrapper. The fake inside is shared with
    // FakeTransport::comms, so its records can be read after the pipeline is gone.
    explicit ProxyComm(std::shared_ptr<FakeComm> c) : inner(std::move(c)) {}
    Async<comm::CommResult<void>> send(core::Message m) override { return inner->send(std::move(m)); }
    Async<comm::CommResult<core::Message>> recv() override { return inner->recv(); }
    Async<comm::CommResult<void>> send_batch(std::vector<core::Message> m) override {
      return inner->send_batch(std::move(m));
    }
    Async<comm::CommResult<std::vector<core::Message>>> recv_batch(std::size_t n) override {
      return inner->recv_batch(n);
    }
    void close() override { inner->close(); }
    Async<comm::CommResult<comm::WriteTimes>> send_precompressed(std::string t, std::span<const comm::OutgoingKey> k,
                                                                 std::string f, std::uint64_t s,
                                                                 const comm::PreCompressedReceiveData& p) override {
      // The strings move into the inner call, but the key span and the receive data still refer to
      // the caller's objects, which must live until the write is done.
      return inner->send_precompressed(std::move(t), k, std::move(f), s, p);
    }
    std::shared_ptr<FakeComm> inner;
  };

  int connects = 0;
  bool refuse = false;
  std::shared_ptr<runtime::AsyncSemaphore> hold;
  std::shared_ptr<FakeComm> next_comm;
  std::vector<std::shared_ptr<FakeComm>> comms;
  std::vector<std::string> addresses;
};

// Holds both ends of the outbound queue: pipelines and managers get copies of the sender, and the
// test reads what they report.
struct Outbound {
  runtime::Sender<OutboundMessage> tx;
  runtime::Receiver<OutboundMessage> rx;
  Outbound() { std::tie(tx, rx) = runtime::unbounded_queue<OutboundMessage>(); }

  // The next queued TransferFailed.
  Async<std::optional<ts::TransferFailed>> failed() {
    // Takes one message whatever its kind. If something other than a TransferFailed is first, it
    // is consumed and the result is nullopt, so callers count on the report being next in line.
    auto next = co_await rx.recv();
    if (!next) co_return std::nullopt;
    auto* m = std::get_if<core::SchedulerMessage>(&*next);
    if (!m || !std::holds_alternative<ts::TransferFailed>(*m)) co_return std::nullopt;
    co_return std::get<ts::TransferFailed>(std::move(*m));
  }
};

// Order and duplicates are kept, which matters where a report has to repeat a key that was asked
// for twice.
std::vector<TaskKey> keys_of(std::initializer_list<const char*> names) {
  std::vector<TaskKey> out;
  for (const char* n : names) out.emplace_back(n);
  return out;
}

// A transfer as it enters the pipeline, before compression. Unlike compressed() it has no codec
// sizes or times besides the enqueue time.
PreparedTransfer prepared(std::vector<std::string> keys, std::uint64_t enqueue_ns = 1) {
  PreparedTransfer t;
  t.to_worker = core::WorkerAddress("peer:1");
  t.from_worker = core::WorkerAddress("me:1");
  for (const auto& k : keys) {
    t.entries.push_back(entry(k, 64));
    t.keys.emplace_back(k);
  }
  t.enqueue_ns = enqueue_ns;
  return t;
}

// ---- merging ----

TEST(MergeWaiting, TransfersAlreadyWaitingJoinTheWriteInOrderUpToTheMergeSize) {
  struct Case {
    std::uint64_t merge_bytes;
    std::vector<std::uint64_t> sizes;  // logical bytes of the first and the waiting transfers
    std::vector<std::string> merged;   // keys of the first write
  };
  const std::vector<Case> cases = {
      {0, {10, 10, 10}, {"t0"}},                       // merging off
      {100, {10, 10, 10, 10}, {"t0", "t1", "t2", "t3"}},  // all small ones join
      {100, {200, 10}, {"t0"}},                        // a large one goes alone
      {100, {10, 200, 10}, {"t0", "t1"}},              // the write stops after the large one
  };
  for (const Case& c : cases) {
    auto [tx, rx] = runtime::bounded_queue<CompressedTransfer>(kPipelineQueueCapacity);
    // Starts at 1 because the transfer at index 0 is not queued; it is the one already in hand
    // that the others are merged into.
    for (std::size_t i = 1; i < c.sizes.size(); ++i) {
      // Later transfers get earlier enqueue times, so a merge that kept the first one's time would
      // be noticed.
      auto t = compressed({"t" + std::to_string(i)}, c.sizes[i], 1, {.enqueue_ns = 10 - i});
      EXPECT_TRUE(tx.try_send(t).has_value());
    }
    auto first = compressed({"t0"}, c.sizes[0], 1, {.enqueue_ns = 10});
    // The limit is compared with the size gathered so far, not with what the next transfer would
    // make it. In the last case 10 is below 100, so the 200-byte transfer joins, and at 210 the
    // merge stops with t2 still waiting.
    merge_waiting(first, rx, c.merge_bytes);
    std::vector<std::string> keys;
    for (const auto& k : first.keys) keys.push_back(k.str());
    EXPECT_EQ(keys, c.merged) << c.merge_bytes;
    EXPECT_EQ(first.messages.size(), c.merged.size());
    // Each merged transfer lowers the earliest time by one: four merged transfers give 10 - 3 = 7,
    // and a lone one keeps 10.
    EXPECT_EQ(first.enqueue_ns, 10 - (c.merged.size() - 1));
  }
}

// ---- the pipeline ----

class PipelineTest : public ::testing::Test {
 protected:
  std::shared_ptr<PeerSendPipeline> start(std::shared_ptr<FakeComm> comm, std::chrono::nanoseconds timeout = 30s,
                                          std::shared_ptr<runtime::AsyncSemaphore> limiter = nullptr) {
    // Without a limiter each pipeline gets its own single permit. To limit writes across pipelines
    // a test has to pass the same semaphore to each.
    if (!limiter) limiter = std::make_shared<runtime::AsyncSemaphore>(1);
    // Merging is off, so each submitted transfer becomes a write of its own and the tests can
    // match writes to submits one to one.
    return PeerSendPipeline::start(PipelineParams{.connection = std::move(comm),
                                                  .metrics = metrics,
                                                  .outbound = out.tx,
                                                  .address = core::WorkerAddress("me:1"),
                                                  .write_limiter = std::move(limiter),
                                                  .send_timeout = timeout,
                                                  .merge_bytes = 0,
                                                  .net_bandwidth_override = std::nullopt});
  }
  // Shared by all pipelines a test starts, so the counters are sums over them.
  std::shared_ptr<WorkerIoMetrics> metrics = std::make_shared<WorkerIoMetrics>();
  Outbound out;
  LogCapture logs;
};

TEST_F(PipelineTest, AWriteThatTimesOutKillsThePipelineAndLaterTransfersAreReportedFailed) {
  test::run_bounded([&]() -> Async<void> {
    auto comm = std::make_shared<FakeComm>();
    comm->gate = std::make_shared<runtime::AsyncSemaphore>(0);  // writes never finish
    // A timeout of zero expires without real waiting, and as the gate has no permits the write
    // cannot win the race.
    auto pipeline = start(comm, 0ns);
    {
      auto t_ = prepared({"a"});
      // A true result means that the transfer was accepted, not that it was written. The outcome
      // comes later through the outbound queue.
      CO_ASSERT_TRUE(co_await pipeline->submit(std::move(t_)));
    }
    auto first = co_await out.failed();
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(first->keys, keys_of({"a"}));
    EXPECT_EQ(first->from_worker, "me:1");
    EXPECT_EQ(first->to_worker, "peer:1");
    EXPECT_EQ(first->reason, "write timed out after 0ns");
    EXPECT_TRUE(comm->closed);
    EXPECT_TRUE(pipeline->dead());
    EXPECT_TRUE(logs.has(LogLevel::Error, "zelkor_worker::transfer", "Pipeline write to peer:1 timed out after 0ns"));

    {
      auto t_ = prepared({"b", "c"});
      // A dead pipeline still accepts transfers and answers each with a failure report, so no keys
      // vanish silently between the failure and the moment a sender notices it.
      CO_ASSERT_TRUE(co_await pipeline->submit(std::move(t_)));
    }
    auto later = co_await out.failed();
    CO_ASSERT_TRUE(later);
    EXPECT_EQ(later->keys, keys_of({"b", "c"}));
    EXPECT_EQ(later->reason, kPipelineAlreadyFailed);
    // Nothing of a failed write is counted as sent.
    EXPECT_EQ(metrics->send_count.load(), 0u);
  }());
}

TEST_F(PipelineTest, AFailedWriteReportsItsKeysWithTheConnectionError) {
  test::run_bounded([&]() -> Async<void> {
    auto comm = std::make_shared<FakeComm>();
    comm->fail = true;
    auto pipeline = start(comm);
    {
      auto t_ = prepared({"a"});
      CO_ASSERT_TRUE(co_await pipeline->submit(std::move(t_)));
    }
    auto failed = co_await out.failed();
    CO_ASSERT_TRUE(failed);
    EXPECT_EQ(failed->reason, "write failed: Io(\"boom\")");
    EXPECT_TRUE(comm->closed);
    EXPECT_TRUE(pipeline->dead());
    // The gauges fall once the transfer is gone.
    co_await test::yield_a_while();
    EXPECT_EQ(metrics->in_flight_total(), 0u);
  }());
}

TEST_F(PipelineTest, OneWritePermitKeepsWritesToTwoDestinationsApart) {
  test::run_bounded([&]() -> Async<void> {
    auto in_progress = std::make_shared<int>(0);
    auto max = std::make_shared<int>(0);
    auto gate = std::make_shared<runtime::AsyncSemaphore>(0);
    auto limiter = std::make_shared<runtime::AsyncSemaphore>(1);
    auto c1 = std::make_shared<FakeComm>(in_progress, max);
    auto c2 = std::make_shared<FakeComm>(in_progress, max);
    // Both connections wait at one gate, so if the limiter let both writes in they would be in
    // progress together and raise the shared maximum to 2.
    c1->gate = c2->gate = gate;
    auto p1 = start(c1, 30s, limiter);
    auto p2 = start(c2, 30s, limiter);
    {
      auto t_ = prepared({"a"});
      CO_ASSERT_TRUE(co_await p1->submit(std::move(t_)));
    }
    {
      auto t_ = prepared({"b"});
      CO_ASSERT_TRUE(co_await p2->submit(std::move(t_)));
    }
    co_await test_support::until([&] { return *in_progress == 1; });
    // Gives the second pipeline time to reach its connection, which it would do here if the
    // limiter did not hold it back.
    co_await test::yield_a_while();
    EXPECT_EQ(*in_progress, 1);
    // One permit for each write. The second write takes its own once the first has released the
    // write limiter.
    gate->add_permits(2);
    // A write is accounted a few turns of the loop after it reached its connection.
    co_await test_support::until(
        [&] { return c1->written.size() + c2->written.size() == 2 && metrics->send_count.load() == 2; });
    // The maximum covers the whole run, so an overlap after the gate opened would show as well.
    EXPECT_EQ(*max, 1);
    EXPECT_EQ(metrics->send_count.load(), 2u);
    EXPECT_EQ(metrics->keys_sent.load(), 2u);
  }());
}

TEST_F(PipelineTest, TransfersStillQueuedWhenThePipelineIsDroppedAreWritten) {
  test::run_bounded([&]() -> Async<void> {
    auto comm = std::make_shared<FakeComm>();
    {
      // The pipeline lives in this inner scope, so the test's handle to it is gone before the
      // writes are awaited, while the connection stays alive through comm.
      auto pipeline = start(comm);
      const char* names[] = {"a", "b", "c"};
      for (const char* k : names) {
        auto t_ = prepared({k});
        CO_ASSERT_TRUE(co_await pipeline->submit(std::move(t_)));
      }
    }
    co_await test_support::until([&] { return comm->written.size() == 3; });
    CO_ASSERT_EQ(comm->written.size(), 3u);
    // The third write carries the third transfer, so the queue is drained in the order of
    // submission.
    EXPECT_EQ(comm->written[2].keys, std::vector<std::string>{"c"});
    co_await test::yield_a_while();
    EXPECT_EQ(metrics->in_flight_total(), 0u);
  }());
}

// ---- the manager ----

class ManagerTest : public PipelineTest {
 protected:
  std::shared_ptr<SendPipelineManager> manager(TransferSettings s = {}) {
    return std::make_shared<SendPipelineManager>(transport, metrics, out.tx, core::WorkerAddress("me:1"), s);
  }
  // The test and the manager share the transport, so holds and refusals can be set after the
  // manager has been made.
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
};

// The second parameter refers to a variable of the calling test, which therefore has to wait for
// the spawned task before it returns. If no pipeline is obtained, the variable stays null.
Async<void> get_into(std::shared_ptr<SendPipelineManager> m, std::shared_ptr<PeerSendPipeline>& out) {
  auto got = co_await m->get_pipeline(core::WorkerAddress("peer:1"));
  if (got) out = *got;
}

TEST_F(ManagerTest, SendsStartingTogetherShareOneConnectionAndADeadPipelineIsReplaced) {
  test::run_bounded([&]() -> Async<void> {
    auto m = manager();
    // Holding the first connect open leaves time for the second request to arrive while no
    // pipeline exists yet.
    transport->hold = std::make_shared<runtime::AsyncSemaphore>(0);
    std::shared_ptr<PeerSendPipeline> a, b;
    auto ex = *runtime::current_executor();
    runtime::spawn(ex, get_into(m, a));
    runtime::spawn(ex, get_into(m, b));
    co_await test::yield_a_while();
    // The hold stays in place for the reconnect below, which takes a permit too, so more than one
    // has to be added.
    transport->hold->add_permits(100);
    co_await test_support::until([&] { return a && b; });
    CO_ASSERT_TRUE(a && b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(transport->connects, 1);

    // A write fails: the next send evicts the pipeline and connects again.
    transport->comms[0]->fail = true;
    {
      auto t_ = prepared({"x"});
      CO_ASSERT_TRUE(co_await a->submit(std::move(t_)));
    }
    // Waiting for the report makes sure the pipeline has died before the next request; asking
    // earlier could return the same one.
    CO_ASSERT_TRUE(co_await out.failed());
    auto again = co_await m->get_pipeline(core::WorkerAddress("peer:1"));
    CO_ASSERT_TRUE(again.has_value());
    // The old pipeline is still held by a, so its address cannot be reused and the comparison is
    // meaningful.
    EXPECT_NE(*again, a);
    EXPECT_EQ(transport->connects, 2);
    EXPECT_TRUE(logs.has(LogLevel::Info, "zelkor_worker::transfer", "Evicting dead send pipeline to peer:1, reconnecting"));
  }());
}

// ---- the send task ----

class SendTaskTest : public ManagerTest {
 protected:
  std::shared_ptr<WorkerStateCell> state = std::make_shared<WorkerStateCell>(core::WorkerAddress("me:1"), 1);
  std::shared_ptr<const SerializeFn> serializer = std::make_shared<DefaultSerializer>();
  test::TempDir dir;

  Async<void> send(std::shared_ptr<SendPipelineManager> m, std::vector<TaskKey> keys) {
    // The same state and serializer go into each send; the manager and keys are moved on, so the
    // caller's key list is consumed.
    co_await execute_send_data_to_worker_pipelined(std::move(m), std::move(keys), core::WorkerAddress("peer:1"),
                                                   state, serializer);
  }
};

TEST_F(SendTaskTest, InMemoryValuesGoFirstThenSpilledOnesAndMissingKeysAreReported) {
  test::run_bounded([&]() -> Async<void> {
    const Bytes container = compression::raw(std::span<const std::uint8_t>(Bytes{'v'}));
    // These are views, so the container above has to stay alive until the spill file is written.
    const std::vector<spill::ByteView> containers{container};
    const Bytes header{'s'};
    auto file = spill::write_received_to_disk(dir.path().string(), "s", 1, header, containers, false);
    CO_ASSERT_TRUE(file.has_value());
    {
      // The inner scope releases the state lock before the send, which works on the same state.
      auto st = co_await state->lock();
      zelkor::core::worker::test_support::hold(*st, "m2", 3, core::now_ns(), value_of("two"));
      zelkor::core::worker::test_support::hold(*st, "m1", 3, core::now_ns(), value_of("one"));
      tables_for_setup(*st).spilled[TaskKey("s")] = core::worker::SpilledEntry{file->path, 1};
      // The key is known as spilled but its file does not exist. The failed read is logged and the
      // key is then reported like one that was never there.
      tables_for_setup(*st).spilled[TaskKey("lost")] =
          core::worker::SpilledEntry{(dir.path() / "no-such.spill").string(), 1};
    }
    auto m = manager();
    {
      // The spilled key is asked for first and one missing key twice. The write has to move s
      // behind the values in memory, and the report has to list the missing key both times, hence
      // 3 of 6.
      auto k_ = keys_of({"s", "m2", "absent", "lost", "m1", "absent"});
      co_await send(m, std::move(k_));
    }
    auto failed = co_await out.failed();
    CO_ASSERT_TRUE(failed);
    EXPECT_EQ(failed->keys, keys_of({"absent", "lost", "absent"}));
    EXPECT_EQ(failed->reason, "data not found on source worker");
    EXPECT_TRUE(logs.any_containing("Failed to read spill file for lost: "));
    EXPECT_TRUE(logs.has(LogLevel::Warn, "zelkor_worker::transfer",
                         "SendDataToWorker: 3 of 6 keys not found on source, reporting failed: "
                         "[\"absent\", \"lost\", \"absent\"]"));
    // Two writes are awaited because the opening frame is one of them; the values come in the
    // second.
    co_await test_support::until([&] { return !transport->comms.empty() && transport->comms[0]->written.size() >= 2; });
    CO_ASSERT_TRUE(!transport->comms.empty() && transport->comms[0]->written.size() == 2u);
    // The connection opens with a frame of no values, which a listener
    // admits it on.
    EXPECT_TRUE(transport->comms[0]->written[0].keys.empty());
    EXPECT_EQ(transport->comms[0]->written[1].keys, (std::vector<std::string>{"m2", "m1", "s"}));

    // Nothing to send at all: one report of every key, nothing connects.
    co_await send(m, {});
    auto nothing = co_await out.failed();
    CO_ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->keys.empty());
    EXPECT_TRUE(logs.has(LogLevel::Warn, "zelkor_worker::transfer", "SendDataToWorker: no data found for keys []"));
  }());
}

TEST_F(SendTaskTest, AnUnreachableDestinationIsReportedForEverySendAndTriedAgain) {
  test::run_bounded([&]() -> Async<void> {
    {
      auto st = co_await state->lock();
      zelkor::core::worker::test_support::hold(*st, "k", 1, core::now_ns(), value_of("v"));
    }
    transport->refuse = true;
    auto m = manager();
    // The second round shows that a failed connect is not remembered: the manager tries again, and
    // the attempt count matches the round.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      {
      auto k_ = keys_of({"k"});
      co_await send(m, std::move(k_));
    }
      auto failed = co_await out.failed();
      CO_ASSERT_TRUE(failed);
      EXPECT_EQ(failed->keys, keys_of({"k"}));
      EXPECT_EQ(failed->reason, "Failed to connect to peer:1: Io(\"connection refused\")");
      EXPECT_EQ(transport->connects, attempt);
    }
    // Transfers that never got a connection must leave the in-flight gauges too.
    EXPECT_EQ(metrics->in_flight_total(), 0u);
  }());
}

TEST_F(SendTaskTest, AValueThatCannotBeSerializedIsReportedWithItsReason) {
  test::run_bounded([&]() -> Async<void> {
    {
      auto st = co_await state->lock();
      // A foreign reference wrapped as a Python object is something the default serializer
      // refuses, so the key is present but cannot be sent.
      zelkor::core::worker::test_support::hold(
          *st, "obj", 8, core::now_ns(), DataValue(core::PythonObject{core::ForeignRef(std::make_shared<int>(1))}));
    }
    {
      auto k_ = keys_of({"obj"});
      co_await send(manager(), std::move(k_));
    }
    auto failed = co_await out.failed();
    CO_ASSERT_TRUE(failed);
    EXPECT_EQ(failed->keys, keys_of({"obj"}));
    EXPECT_EQ(failed->reason,
              "value of obj could not be serialized: default_serializer cannot convert a Python value");
    // Serializing comes before connecting, so when nothing is left to send no connection is
    // opened.
    EXPECT_EQ(transport->connects, 0);
  }());
}

}  // namespace
}  // namespace zelkor::worker::transfer
