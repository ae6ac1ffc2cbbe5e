// Worker runtimes pushing values to each other, each against a fake
// scheduler: a task whose inputs live on other workers, the peer
// connection's landing of data frames (eight at a time, a corrupted one
// reported), GetData from a peer, an array crossing TCP unchanged, and
// received values landing in memory or straight on disk.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "comm/compression/containers.hpp"
#include "comm/data_frame.hpp"
#include "comm/tcp.hpp"
#include "core/base/clock.hpp"
#include "core/wire/wire.hpp"
#include "fake_scheduler.hpp"
#include "runtime/semaphore.hpp"
#include "worker/spill/spill_file.hpp"
#include "worker_dirs.hpp"
#include "worker_fixture.hpp"
#include "core/worker/table_setup.hpp"

using zelkor::core::worker::testing::tables_for_setup;

namespace zelkor::worker {
namespace {

namespace fs = std::filesystem;
namespace tw = core::to_worker;
namespace ts = core::to_scheduler;
using core::Bytes;
using core::LogLevel;
using core::TaskKey;
using core::worker::test_support::LogCapture;
using core::worker::test_support::value_of;
using runtime::Async;
using test_support::FakeScheduler;
using test_support::make_worker;
using test_support::run_worker;
using test_support::until;

// Keeps the given order and repeats, which the GetData test relies on when it asks for "arr" twice
// in one request.
std::vector<TaskKey> keys_of(std::initializer_list<const char*> names) {
  std::vector<TaskKey> out;
  for (const char* n : names) out.emplace_back(n);
  return out;
}

// The payload text is built from the key, so two tasks never share one by accident. Without deps
// the task can run at once; with deps it has to wait until each named key has reached the worker.
tw::ComputeTask compute(std::string key, std::vector<std::string> deps = {}) {
  tw::ComputeTask c;
  c.key = TaskKey(key);
  c.run_spec = core::SharedBytes(std::string_view("payload of " + key));
  for (auto& d : deps) c.dependencies.emplace_back(d);
  return c;
}

// An owned float64 array of `n` values: a random walk.
core::ArrayMeta array_of(std::size_t n, std::uint64_t seed) {
  std::vector<double> values(n);
  std::mt19937_64 rng(seed);
  double x = 0;
  // Each step is -1, 0 or 1. The remainder is cast to int before 1 is subtracted, since 0 - 1 in
  // the generator's unsigned type would wrap to a huge number. The same seed gives the same array
  // again.
  for (auto& v : values) v = x += static_cast<double>(static_cast<int>(rng() % 3) - 1);
  Bytes bytes(n * sizeof(double));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return core::ArrayMeta::owned(core::SharedBytes(std::move(bytes)), "<f8", {n}, 8);
}

// Counts connections, handing them out from the transport it wraps.
class CountingTransport final : public comm::Transport {
 public:
  // The inner transport is shared, so a worker on this wrapper and workers on the bare transport
  // still reach one another.
  explicit CountingTransport(std::shared_ptr<comm::Transport> inner) : inner_(std::move(inner)) {}
  Async<comm::CommResult<std::unique_ptr<comm::Listener>>> listen(std::string a) override {
    return inner_->listen(std::move(a));
  }
  Async<comm::CommResult<std::unique_ptr<comm::Comm>>> connect(std::string a) override {
    // Counted before the inner connect has an outcome, so a failed attempt counts as well.
    // Listening is passed on uncounted.
    ++connects;
    return inner_->connect(std::move(a));
  }
  std::string new_address() override { return inner_->new_address(); }
  int connects = 0;

 private:
  std::shared_ptr<comm::Transport> inner_;
};

// A peer transport whose listeners first fail `failures` accepts the way a
// process short of descriptors does (a transient failure), then hand on the
// connections of the listener they wrap.
class ShortOfDescriptorsTransport final : public comm::Transport {
 public:
  ShortOfDescriptorsTransport(std::shared_ptr<comm::Transport> inner, int failures)
      : inner_(std::move(inner)), failures_(failures) {}
  Async<comm::CommResult<std::unique_ptr<comm::Listener>>> listen(std::string a) override {
    auto listening = inner_->listen(std::move(a));
    auto bound = co_await std::move(listening);
    // A failed bind is handed back as it came, so a Listener is only ever built around a real
    // inner listener.
    if (!bound) co_return comm::comm_fail(bound.error());
    // The count is copied into the listener, so each listener made here fails its own first
    // `failures` accepts; the transport's own number never changes.
    co_return std::make_unique<Listener>(std::move(*bound), failures_);
  }
  Async<comm::CommResult<std::unique_ptr<comm::Comm>>> connect(std::string a) override {
    return inner_->connect(std::move(a));
  }
  std::string new_address() override { return inner_->new_address(); }

 private:
  class Listener final : public comm::Listener {
   public:
    Listener(std::unique_ptr<comm::Listener> inner, int failures) : inner_(std::move(inner)), failures_(failures) {}
    Async<comm::CommResult<std::unique_ptr<comm::Comm>>> accept() override { return inner_->accept(); }
    std::string_view address() const override { return inner_->address(); }
    Async<std::expected<std::unique_ptr<comm::Incoming>, comm::AcceptError>> accept_incoming() override {
      // With a count of 3, the first three calls return the error and the fourth waits on the
      // inner listener. The inner listener is not touched on a failing call, and plain accept()
      // never fails this way.
      if (failures_ > 0) {
        --failures_;
        co_return std::unexpected(comm::AcceptError{comm::CommError::io("Too many open files"), true});
      }
      auto accepting = inner_->accept_incoming();
      co_return co_await std::move(accepting);
    }

   private:
    std::unique_ptr<comm::Listener> inner_;
    int failures_;
  };

  std::shared_ptr<comm::Transport> inner_;
  int failures_;
};

// Holds every landing until opened; counts them.
class GatedLanding final : public PeerTransfers {
 public:
  // Both sends drop their work, so this double only suits a worker that receives and is never
  // ordered to push.
  void send_data_to_worker(const TransferPorts&, std::vector<TaskKey>, core::WorkerAddress) override {}
  void send_spilled_to_worker(const TransferPorts&, std::string, TaskKey, core::WorkerAddress) override {}
  Async<void> land(const TransferPorts&, transfer::ReceivedBatch batch) override {
    ++active;
    auto permit = co_await gate->acquire();
    // Forgetting the permit uses it up. If it went back to the semaphore, one add_permits(1) would
    // let every waiting landing through in turn instead of exactly one.
    if (permit) permit->forget();
    // There is no suspension between this and the next statement, so a landing is not seen as both
    // active and landed. `landed` counts values, not batches; the two agree where each frame
    // carries one value.
    --active;
    landed += static_cast<int>(batch.values.size());
  }
  // Starts with no permits, so every landing stops at the gate until a test adds some.
  std::shared_ptr<runtime::AsyncSemaphore> gate = std::make_shared<runtime::AsyncSemaphore>(0);
  int active = 0;
  int landed = 0;
};

// One worker with its own fake scheduler.
struct Node {
  // Declared ahead of the worker and so destroyed after it, because members are destroyed in
  // reverse order.
  FakeScheduler sched;
  std::shared_ptr<Worker> worker;
  // Empty while the worker runs and filled when its run ends. The spawned run writes here through
  // a reference, so a Node must not go out of scope before stop() has seen a value.
  std::optional<core::Result<void>> outcome;

  Async<void> send(core::WorkerMessage m) { co_await sched.send(worker, std::move(m)); }
  core::WorkerAddress address() const { return worker->address(); }
};

// Each test calls start() for its nodes, checks that the worker exists, drives it through the fake
// scheduler or a peer connection, and ends with stop(). The temporary directory and the log
// capture belong to one test.
class WorkerPeers : public ::testing::Test {
 protected:
  // An empty `listen` leaves the choice of address to start(). The TCP tests pass port 0 instead,
  // which makes the system pick a free port; the real one is then read from the worker's address.
  WorkerConfig config(std::optional<std::uint64_t> limit = std::nullopt, std::string listen = {}) {
    WorkerConfig c;
    c.nthreads = 1;
    c.memory_limit = limit;
    c.spill_dir = tmp.path() / "spill";
    c.death_dump_dir = (tmp.path() / "dumps").string();
    c.listen_address = std::move(listen);
    return c;
  }

  // Starts a worker whose peer listener is on `peers`.
  Async<void> start(Node& n, std::shared_ptr<comm::Transport> peers, WorkerConfig c,
                    std::shared_ptr<PeerTransfers> transfers = nullptr) {
    co_await n.sched.connect();
    if (c.listen_address.empty()) c.listen_address = peers->new_address();
    n.worker = co_await make_worker(n.sched, std::move(c), peers);
    // Leaves n.worker null when the worker could not be made, without failing the test here. Every
    // caller therefore checks the worker before using it.
    if (!n.worker) co_return;
    // Has to come before the run is spawned, so that no frame lands through the default transfers.
    if (transfers) n.worker->set_peer_transfers(std::move(transfers));
    // Spawned rather than awaited, because the run lasts until the worker is closed and start()
    // still has to see it register.
    runtime::spawn(*runtime::current_executor(), run_worker(n.worker, n.outcome));
    EXPECT_TRUE(co_await n.sched.registration());
  }

  Async<void> stop(Node& n) {
    co_await n.sched.close_worker(n.worker);
    // Closing only asks the run to end. The wait keeps n.outcome alive until the spawned run has
    // written to it.
    co_await until([&] { return n.outcome.has_value(); });
    // The first operand keeps an empty outcome from being dereferenced, so a worker that never
    // stopped shows up as a failed expectation.
    EXPECT_TRUE(n.outcome && n.outcome->has_value());
  }

  // A connection to `n`'s peer listener over plain TCP.
  Async<std::unique_ptr<comm::Comm>> dial(Node& n) {
    comm::TcpTransport tcp;
    auto c = co_await tcp.connect(n.address().str());
    EXPECT_TRUE(c.has_value());
    // A failed dial yields null besides the failed expectation, so callers assert on the pointer
    // before they use it.
    co_return c ? std::move(*c) : nullptr;
  }

  // Asks `peer` for keys; the answer's map.
  Async<std::optional<core::PeerDataMap>> get_data(comm::Comm& peer, std::vector<TaskKey> keys) {
    // A failed send, a closed connection or a reply of another kind all give nullopt. That differs
    // from an empty map, which is a proper answer saying that none of the keys could be served.
    core::Message ask(core::PeerData{core::WorkerDataMessage(core::peer_data::GetData{std::move(keys)})});
    auto send = peer.send(std::move(ask));
    if (!co_await std::move(send)) co_return std::nullopt;
    // The next message on the connection is taken as the answer, so only one request may be
    // outstanding on it at a time.
    auto reply = co_await peer.recv();
    if (!reply) co_return std::nullopt;
    auto* data = std::get_if<core::PeerData>(&*reply);
    if (!data) co_return std::nullopt;
    auto* response = std::get_if<core::peer_data::GetDataResponse>(&data->msg);
    if (!response) co_return std::nullopt;
    co_return std::move(response->data);
  }

  test::TempDir tmp;
  LogCapture logs;
  // The counter is shared by the whole process, so tests compare it with its value at the start of
  // the test rather than with zero.
  std::int64_t in_flight_before = comm::inbound_in_flight_bytes.load();
};

TEST_F(WorkerPeers, ATaskWhoseInputsLiveOnOtherWorkersRunsOnceThePushesLand) {
  test::run_bounded([&]() -> Async<void> {
    auto peers = std::make_shared<comm::ChannelTransport>();
    // Wraps the same channels that b and c use. Only a is given the wrapper, so the count covers
    // a's outgoing connections alone.
    auto counting = std::make_shared<CountingTransport>(peers);
    Node a, b, c;
    co_await start(a, counting, config());
    co_await start(b, peers, config());
    co_await start(c, peers, config());
    CO_ASSERT_TRUE(a.worker && b.worker && c.worker);
    Node* holders[] = {&a, &c};
    for (auto* n : holders) {
      core::WorkerMessage m(compute(n == &a ? "x" : "z"));
      co_await n->send(std::move(m));
      // Waiting for the result makes sure x and z exist on their holders before anyone is ordered
      // to send them.
      CO_ASSERT_TRUE(co_await n->sched.expect<ts::TasksFinished>());
    }
    {
      // Sent before any push, so b gets y while both inputs are still elsewhere and can only run
      // it after they land.
      core::WorkerMessage m(compute("y", {"x", "z"}));
      co_await b.send(std::move(m));
    }
    // The scheduler orders both holders to push; a pushes twice at once.
    for (int i = 0; i < 2; ++i) {
      core::WorkerMessage m(tw::SendData{.keys = keys_of({"x"}), .to_worker = b.address()});
      co_await a.send(std::move(m));
    }
    {
      core::WorkerMessage m(tw::SendData{.keys = keys_of({"z"}), .to_worker = b.address()});
      co_await c.send(std::move(m));
    }
    // x and z come from different workers in no fixed order, and the repeated push may report x
    // again. Arrivals are gathered until y finishes, then sorted and made unique: z, x, x becomes
    // x, z.
    std::vector<std::string> arrived;
    for (;;) {
      auto m = co_await b.sched.next();
      CO_ASSERT_TRUE(m);
      if (auto* r = std::get_if<ts::DataReceived>(&*m)) {
        for (const auto& k : r->keys) arrived.push_back(k.str());
        EXPECT_EQ(r->worker, b.address());
        continue;
      }
      auto* done = std::get_if<ts::TasksFinished>(&*m);
      // While y is pending, any message other than DataReceived or TasksFinished fails the test.
      CO_ASSERT_TRUE(done);
      CO_ASSERT_EQ(done->tasks.size(), 1u);
      EXPECT_EQ(done->tasks[0].key, "y");
      break;
    }
    std::sort(arrived.begin(), arrived.end());
    arrived.erase(std::unique(arrived.begin(), arrived.end()), arrived.end());
    EXPECT_EQ(arrived, (std::vector<std::string>{"x", "z"}));
    // Both pushes of a to b went over one connection.
    EXPECT_EQ(counting->connects, 1);
    // Polled, because the sender may book a push after the receiver has already reported it. The
    // lower bounds leave open how the repeated push of x is counted.
    co_await until([&] { return a.worker->shared_metrics()->send_count.load() >= 1; });
    EXPECT_GE(a.worker->shared_metrics()->keys_sent.load(), 1u);
    {
      // The braces give the state lock back before the workers are stopped.
      auto st = co_await b.worker->state()->lock();
      EXPECT_GE(st->view().recv_count(), 2u);
    }
    Node* all[] = {&a, &b, &c};
    for (auto* n : all) co_await stop(*n);
  }());
}

TEST_F(WorkerPeers, FramesOfOneConnectionLandEightAtATimeWhileItReadsOn) {
  test::run_bounded([&]() -> Async<void> {
    auto gated = std::make_shared<GatedLanding>();
    Node b;
    co_await start(b, std::make_shared<comm::TcpTransport>(), config(std::nullopt, "127.0.0.1:0"), gated);
    CO_ASSERT_TRUE(b.worker);
    auto peer = co_await dial(b);
    CO_ASSERT_TRUE(peer);
    // Nine frames are one more than may land at once, so one has to wait while the gate is shut.
    for (int i = 0; i < 9; ++i) {
      tw::ReceiveData data;
      data.from_worker = core::WorkerAddress("127.0.0.1:1");
      core::SerializedValue v;
      v.header = Bytes{'h'};
      v.buffers.push_back(Bytes(1000, static_cast<std::uint8_t>(i)));
      data.keys.push_back(tw::ReceivedValue{TaskKey("k" + std::to_string(i)), std::move(v), 1000});
      core::Message m(core::ToWorker{b.address(), core::WorkerMessage(std::move(data))});
      CO_ASSERT_TRUE(co_await peer->send(std::move(m)));
    }
    co_await until([&] { return gated->active == 8; });
    EXPECT_EQ(gated->active, 8);
    // The connection still reads: a request behind the nine is answered.
    auto answer_keys = keys_of({"nothing"});
    // Messages on the connection arrive in order, so an answer proves that the ninth frame has
    // been read too. The key is held nowhere, hence the empty map.
    auto answer = co_await get_data(*peer, std::move(answer_keys));
    CO_ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->empty());
    // Still 8 although the ninth frame has been read, so it is the limit that holds it back and
    // not a late arrival.
    EXPECT_EQ(gated->active, 8);
    EXPECT_EQ(gated->landed, 0);
    // One permit ends one landing. Active drops to 7 and returns to 8 as the ninth starts, which
    // is the state awaited next.
    gated->gate->add_permits(1);
    co_await until([&] { return gated->landed == 1 && gated->active == 8; });
    EXPECT_EQ(gated->active, 8);  // the ninth took the freed place
    // Eight more permits for the eight landings still waiting: 1 + 8 = 9.
    gated->gate->add_permits(8);
    co_await until([&] { return gated->landed == 9; });
    EXPECT_EQ(gated->landed, 9);
    // Bytes of received frames count as in flight until their landing is over. The wait allows for
    // a release that follows shortly after the last value is counted.
    co_await until([&] { return comm::inbound_in_flight_bytes.load() == in_flight_before; });
    EXPECT_EQ(comm::inbound_in_flight_bytes.load(), in_flight_before);
    co_await stop(b);
  }());
}

TEST_F(WorkerPeers, AFrameThatDoesNotDecompressIsReportedAndTheConnectionGoesOn) {
  test::run_bounded([&]() -> Async<void> {
    Node b;
    co_await start(b, std::make_shared<comm::TcpTransport>(), config(std::nullopt, "127.0.0.1:0"));
    CO_ASSERT_TRUE(b.worker);
    auto peer = co_await dial(b);
    CO_ASSERT_TRUE(peer);
    Bytes container = comm::compression::raw(std::span<const std::uint8_t>(Bytes(64, 7)));
    container.back() ^= 0xff;  // the checksum no longer matches
    comm::PreCompressedReceiveData pre;
    // One outer entry for the one key, holding the one container that stands for its single
    // buffer.
    pre.containers.emplace_back();
    pre.containers.back().emplace_back(std::move(container));
    std::vector<comm::OutgoingKey> keys;
    // The value's own buffers stay empty because the data travels in the container; only the
    // header is sent from here.
    keys.push_back(comm::OutgoingKey{TaskKey("bad"), core::SerializedValue{.header = Bytes{'h'}, .buffers = {}, .zero_copy_buffers = {}, .buffer_itemsizes = {}}, 5000});
    // The sender address is made up. It has to come back unchanged as from_worker in the failure
    // report and in the log line.
    auto send = peer->send_precompressed(b.address().str(), keys, "127.0.0.1:9", core::now_ns(), pre);
    CO_ASSERT_TRUE(co_await std::move(send));

    auto failed = co_await b.sched.expect<ts::TransferFailed>();
    CO_ASSERT_TRUE(failed);
    EXPECT_EQ(failed->keys, keys_of({"bad"}));
    EXPECT_EQ(failed->from_worker, "127.0.0.1:9");
    EXPECT_EQ(failed->to_worker, b.address());
    // Only the prefix is compared, since the rest is the decompressor's own wording.
    EXPECT_TRUE(failed->reason.starts_with("peer receive decompress failed: ")) << failed->reason;
    EXPECT_TRUE(logs.any_containing("peer receive decompress failed 127.0.0.1:9 -> " + b.address().str() +
                                    " (keys=1, wire_bytes="));
    // Read directly and not polled: the rejected frame must be off the counter by the time its
    // failure has been reported.
    EXPECT_EQ(comm::inbound_in_flight_bytes.load(), in_flight_before);
    auto answer_keys = keys_of({"bad"});
    // Uses the same connection, so an answer shows that it survived the bad frame, and the empty
    // map shows that nothing was stored under "bad".
    auto answer = co_await get_data(*peer, std::move(answer_keys));
    CO_ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->empty());
    co_await stop(b);
  }());
}

TEST_F(WorkerPeers, GetDataFromAPeerAnswersWholeValuesOfTheKeysHeldInMemory) {
  test::run_bounded([&]() -> Async<void> {
    auto peers = std::make_shared<comm::ChannelTransport>();
    Node a;
    co_await start(a, peers, config());
    CO_ASSERT_TRUE(a.worker);
    const core::ArrayMeta array = array_of(4096, 1);
    {
      auto st = co_await a.worker->state()->lock();
      // Puts the value straight into the worker's tables without running a task. The size matches
      // the array: 4096 values of 8 bytes.
      zelkor::core::worker::test_support::hold(*st, "arr", 4096 * 8, core::now_ns(), DataValue(array));
      // The path does not exist, so the key is known to the worker but has no value in memory and
      // no file to load.
      tables_for_setup(*st).spilled[TaskKey("on-disk")] = core::worker::SpilledEntry{"/nowhere", 10};
    }
    auto connect = peers->connect(a.address().str());
    auto peer = co_await std::move(connect);
    CO_ASSERT_TRUE(peer);
    // One key in memory, one spilled, one unknown and one repeat. Only "arr" may come back, and
    // the repeat must not add a second entry.
    auto answer_keys = keys_of({"arr", "on-disk", "absent", "arr"});
    auto answer = co_await get_data(**peer, std::move(answer_keys));
    CO_ASSERT_TRUE(answer);
    CO_ASSERT_EQ(answer->size(), 1u);
    // Values in the answer are still wire encoded, so each is decoded to a SerializedValue first
    // and then rebuilt as an array.
    auto value = core::wire_decode<core::SerializedValue>(answer->at(core::SharedText("arr")));
    CO_ASSERT_TRUE(value.has_value());
    auto back = core::ArrayMeta::from_serialized(*value);
    CO_ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::get<core::SharedBytes>(back->data), std::get<core::SharedBytes>(array.data));
    EXPECT_EQ(back->shape, array.shape);

    auto none_keys = keys_of({"on-disk", "absent"});
    auto none = co_await get_data(**peer, std::move(none_keys));
    CO_ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    co_await stop(a);
  }());
}

// A transient accept failure pauses the peer listener; it does not end the
// peer loop, which would stop the worker and lose what it holds.
TEST_F(WorkerPeers, TransientAcceptFailuresPauseThePeerListenerAndTheWorkerServesOn) {
  test::run_bounded([&]() -> Async<void> {
    auto channels = std::make_shared<comm::ChannelTransport>();
    // The worker listens through the failing transport while the test dials the bare channels
    // beneath it, so only the accepting side meets the three errors.
    auto peers = std::make_shared<ShortOfDescriptorsTransport>(channels, 3);
    Node a;
    co_await start(a, peers, config());
    CO_ASSERT_TRUE(a.worker);
    {
      auto st = co_await a.worker->state()->lock();
      zelkor::core::worker::test_support::hold(*st, "x", 16 * 8, core::now_ns(), DataValue(array_of(16, 2)));
    }
    auto connect = channels->connect(a.address().str());
    auto peer = co_await std::move(connect);
    CO_ASSERT_TRUE(peer);
    auto ask = keys_of({"x"});
    auto answer = co_await get_data(**peer, std::move(ask));
    CO_ASSERT_TRUE(answer);
    EXPECT_EQ(answer->size(), 1u);
    // An empty outcome means that the run has not ended, so the failures did not stop the worker.
    EXPECT_FALSE(a.outcome.has_value());
    // One pause per failure, each twice the one before: 10, 20 and 40 ms for the three errors.
    for (const char* pause : {"10 ms", "20 ms", "40 ms"}) {
      EXPECT_TRUE(logs.has(LogLevel::Warn, "zelkor_worker::loops",
                           std::string("Accepting a connection failed: Io(\"Too many open files\"); accepting again in ") +
                               pause))
          << pause;
    }
    co_await stop(a);
  }());
}

TEST_F(WorkerPeers, AnArrayPushedOverTcpArrivesByteIdentical) {
  test::run_bounded([&]() -> Async<void> {
    auto tcp = std::make_shared<comm::TcpTransport>();
    Node a, b;
    co_await start(a, tcp, config(std::nullopt, "127.0.0.1:0"));
    co_await start(b, tcp, config(std::nullopt, "127.0.0.1:0"));
    CO_ASSERT_TRUE(a.worker && b.worker);
    // 1 << 20 values of 8 bytes are 8388608 bytes, the same as the 8 << 20 passed to hold() below.
    const core::ArrayMeta array = array_of(1 << 20, 2);  // 8 MiB
    {
      auto st = co_await a.worker->state()->lock();
      zelkor::core::worker::test_support::hold(*st, "arr", 8 << 20, core::now_ns(), DataValue(array));
    }
    core::WorkerMessage m(tw::SendData{.keys = keys_of({"arr"}), .to_worker = b.address()});
    co_await a.send(std::move(m));
    auto received = co_await b.sched.expect<ts::DataReceived>();
    CO_ASSERT_TRUE(received);
    EXPECT_EQ(received->keys, keys_of({"arr"}));
    {
      auto st = co_await b.worker->state()->lock();
      auto it = st->view().data().find(TaskKey("arr"));
      CO_ASSERT_TRUE(it != st->view().data().end());
      // The value must be held as an array again, not left in its serialized form.
      const auto* got = std::get_if<core::ArrayMeta>(&it->second);
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(got->dtype, "<f8");
      EXPECT_EQ(got->shape, array.shape);
      EXPECT_TRUE(std::get<core::SharedBytes>(got->data) == std::get<core::SharedBytes>(array.data));
      EXPECT_EQ(st->view().recv_count(), 1u);
      EXPECT_EQ(st->view().recv_keys(), 1u);
    }
    // Waits on the sender's own books, since b's report can reach its scheduler before a has
    // counted the push.
    co_await until([&] { return a.worker->shared_metrics()->send_count.load() == 1; });
    const auto& sent = *a.worker->shared_metrics();
    EXPECT_EQ(sent.keys_sent.load(), 1u);
    EXPECT_GE(sent.bytes_sent.load(), std::uint64_t{8} << 20);
    co_await until([&] { return sent.in_flight_total() == 0; });
    EXPECT_EQ(sent.in_flight_total(), 0u);
    EXPECT_EQ(comm::inbound_in_flight_bytes.load(), in_flight_before);
    // Both statistics tables are keyed by prefix, and for this key the prefix is the whole name.
    // at() throws if the receiver recorded nothing for it.
    b.worker->shared_metrics()->transfer_prefixes.with(
        [](TransferPrefixTable& t) { EXPECT_EQ(t.at("arr").recv_keys, 1u); });
    a.worker->shared_metrics()->prefix_ratios.with([](PrefixRatioTable& t) { EXPECT_TRUE(t.contains("arr")); });
    Node* both[] = {&a, &b};
    for (auto* n : both) co_await stop(*n);
  }());
}

TEST_F(WorkerPeers, ReceivedValuesLandOnDiskOnlyAboveThreeQuartersOfTheLimit) {
  test::run_bounded([&]() -> Async<void> {
    // Large enough that the few real bytes pushed here do not matter, and divisible by 4, so three
    // quarters is exactly 750000000000.
    constexpr std::uint64_t kLimit = 1'000'000'000'000;
    Node b;
    co_await start(b, std::make_shared<comm::ChannelTransport>(), config(kLimit));
    CO_ASSERT_TRUE(b.worker);
    std::string spill_dir;
    {
      auto st = co_await b.worker->state()->lock();
      CO_ASSERT_TRUE(st->view().spill_dir().has_value());
      // Copied out of the state because it is used again after the lock is released, to check the
      // file's place and to remove the directory.
      spill_dir = *st->view().spill_dir();
      // Held values stay in memory whatever their size.
      core::worker::WorkerTables& tables = tables_for_setup(*st);
      // Puts every threshold at twice the limit, far above the 750000000000 held, so neither
      // spilling nor pausing interferes with where received values land.
      tables.spill_fraction = tables.spill_target_fraction = tables.pause_fraction = tables.resume_fraction = 2.0;
      zelkor::core::worker::test_support::hold(*st, "held", kLimit / 4 * 3, core::now_ns(), value_of("held"));
    }
    // Comes in over the scheduler connection, not from a peer. The closure holds references to the
    // test's locals, so each call is awaited at once.
    auto push = [&](const char* key) -> Async<void> {
      tw::ReceiveData data;
      data.from_worker = core::WorkerAddress("inproc://scatter");
      core::SerializedValue v;
      v.header = Bytes{'h'};
      v.buffers.push_back(Bytes{1, 2, 3});
      data.keys.push_back(tw::ReceivedValue{TaskKey(key), std::move(v), 10});
      core::WorkerMessage m(std::move(data));
      co_await b.send(std::move(m));
    };
    // Exactly three quarters: memory.
    co_await push("a/b");
    CO_ASSERT_TRUE(co_await b.sched.expect<ts::DataReceived>());
    {
      auto st = co_await b.worker->state()->lock();
      EXPECT_TRUE(st->view().data().contains(TaskKey("a/b")));
    }
    // Above: straight into a spill file named safely.
    co_await push("c/d");
    auto on_disk = co_await b.sched.expect<ts::DataReceived>();
    CO_ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->keys, keys_of({"c/d"}));
    {
      auto st = co_await b.worker->state()->lock();
      auto it = st->view().spilled().find(TaskKey("c/d"));
      CO_ASSERT_TRUE(it != st->view().spilled().end());
      const fs::path path(it->second.path);
      EXPECT_EQ(path.parent_path(), fs::path(spill_dir));
      // The slash of "c/d" becomes an underscore; left in place it would name a subdirectory of
      // the spill directory.
      EXPECT_TRUE(path.filename().string().starts_with("c_d_")) << path;
      EXPECT_TRUE(path.filename().string().ends_with("_recv.spill")) << path;
      // Read back under the original key, not the altered file name.
      auto back = spill::read_spill_file_blocking(path.string(), "c/d");
      CO_ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->value.buffers, std::vector<Bytes>{(Bytes{1, 2, 3})});
      EXPECT_EQ(st->view().recv_count(), 3u);  // with the landing of "held"
      EXPECT_EQ(st->view().spill_count(), 1u);
      EXPECT_TRUE(st->view().receiving_to_disk().empty());
    }
    // A write that fails is reported, its key no longer being received.
    fs::remove_all(spill_dir);
    co_await push("e");
    auto failed = co_await b.sched.expect<ts::TransferFailed>();
    CO_ASSERT_TRUE(failed);
    EXPECT_EQ(failed->keys, keys_of({"e"}));
    EXPECT_EQ(failed->from_worker, "inproc://scatter");
    EXPECT_EQ(failed->to_worker, b.address());
    EXPECT_TRUE(failed->reason.starts_with("receive-to-disk write failed: e: ")) << failed->reason;
    {
      auto st = co_await b.worker->state()->lock();
      EXPECT_TRUE(st->view().receiving_to_disk().empty());
      // The failed value does not fall back to memory either, so the report to the scheduler
      // matches what the worker holds.
      EXPECT_FALSE(st->view().data().contains(TaskKey("e")));
    }
    co_await stop(b);
  }());
}

}  // namespace
}  // namespace zelkor::worker
