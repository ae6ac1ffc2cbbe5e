// Connections end to end: the round trip of one small message and the rate
// of small messages sent in batches, over TCP loopback and the in-process
// channel, beside a bare blocking-socket ping-pong; and one 256 MiB float64
// array sent as a data frame, beside a bare socket transfer of the same bytes
// (into one reused buffer, and into a fresh buffer per transfer).
//
// Every case runs an echo peer on a thread of its own, with its own loop.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "bare_socket.hpp"
#include "comm/channel.hpp"
#include "comm/data_frame.hpp"
#include "comm/tcp.hpp"
#include "runtime/event_loop.hpp"

using namespace zelkor;
using namespace zelkor::comm;
using runtime::Async;
using Clock = std::chrono::steady_clock;
using namespace zelkor::bench;

namespace {

// Serves as ping, batch entry and acknowledgement alike. Only the key varies with `i`: 7 gives
// "key-7".
Message small_message(int i) {
  return core::ToClient{core::ClientId("client-1"),
                        core::ClientMessage(core::to_client::KeyInMemory{core::TaskKey("key-" + std::to_string(i))})};
}

// The peer: accepts one connection and answers. In echo mode every message
// goes back; in count mode one message goes back per `ack_every` received.
Async<void> serve(Transport& transport, std::string address, std::promise<std::string>& bound,
                  std::size_t ack_every) {
  auto listener = co_await transport.listen(address);
  // The address is published after listen, so a client that learns it finds a listener, and before
  // accept, which waits for that very client. The thread starting the peer blocks until this value
  // is set.
  bound.set_value(std::string((*listener)->address()));
  auto comm = co_await (*listener)->accept();
  if (!comm) co_return;
  std::size_t received = 0;
  for (;;) {
    auto batch = co_await (*comm)->recv_batch(1000);
    if (!batch) co_return;
    // Zero selects echo mode, which also keeps the loop below from running with a step of zero,
    // where it would never end.
    if (ack_every == 0) {
      // Only the first message of the batch goes back. That is enough for round_trip, which sends
      // its next message after the reply to the last one.
      auto reply = std::move(batch->front());
      if (!co_await (*comm)->send(std::move(reply))) co_return;
      continue;
    }
    received += batch->size();
    // Batches need not line up with `ack_every`, so the remainder carries over: with 10,000 per
    // ack, a count of 10,050 sends one ack and keeps 50.
    while (received >= ack_every) {
      received -= ack_every;
      auto ack = small_message(0);
      if (!co_await (*comm)->send(std::move(ack))) co_return;
    }
  }
}

// Runs serve on its own thread and loop for the lifetime of the object. The constructor returns
// once the peer listens, and the destructor waits for serve to end.
struct Peer {
  std::promise<std::string> bound;
  std::thread thread;
  std::string address;

  Peer(Transport& t, std::size_t ack_every) {
    auto future = bound.get_future();
    std::string wanted = t.new_address();
    // The thread holds `this` and a reference to the transport, so the transport must outlive the
    // Peer; the benchmarks declare it first for that reason.
    thread = std::thread([this, &t, wanted, ack_every] {
      runtime::EventLoop loop;
      loop.block_on(serve(t, wanted, bound, ack_every));
    });
    // Blocks until serve has published the address actually bound, which is the one to connect to.
    address = future.get();
  }
  // Join returns only when serve does, after a failed receive or send. The client's connection
  // must therefore be gone by now; the benchmarks keep it local to a coroutine that finishes
  // before the Peer is destroyed.
  ~Peer() { thread.join(); }
};

// Sorts the caller's samples in place and reads percentiles by index. No samples, as after a
// failed connect, means no counters.
void report_percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  // With 200 samples this reads index 198, and p50 reads index 100; with a single sample both read
  // index 0.
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

template <class T>
void round_trip(benchmark::State& state) {
  T transport;
  Peer peer(transport, 0);
  std::vector<double> us;
  runtime::EventLoop loop;
  // The lambda captures nothing and takes what it needs as parameters, so the coroutine frame
  // holds them itself instead of pointing into a closure object.
  loop.block_on([](benchmark::State& state, Transport& t, std::string address,
                   std::vector<double>& us) -> Async<void> {
    auto comm = co_await t.connect(address);
    if (!comm) {
      state.SkipWithError("connect failed");
      co_return;
    }
    for (auto _ : state) {
      // The clock starts before the message is built, so each sample covers construction, the
      // send, the peer's echo and the receive.
      auto t0 = Clock::now();
      auto m = small_message(1);
      (void)co_await (*comm)->send(std::move(m));
      auto back = co_await (*comm)->recv();
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      benchmark::DoNotOptimize(back);
    }
  }(state, transport, peer.address, us));
  report_percentiles(state, us);
}

// One iteration sends 100 batches of 100 messages, then waits for a single ack, so waiting on the
// peer is spread over 10,000 messages.
template <class T>
void batched_throughput(benchmark::State& state) {
  constexpr std::size_t kBatch = 100;
  constexpr std::size_t kBatchesPerRound = 100;
  T transport;
  // The peer's ack interval must equal the messages sent per iteration. If it were larger, the
  // client would wait for an ack that never comes.
  Peer peer(transport, kBatch * kBatchesPerRound);
  runtime::EventLoop loop;
  loop.block_on([](benchmark::State& state, Transport& t, std::string address) -> Async<void> {
    auto comm = co_await t.connect(address);
    if (!comm) {
      state.SkipWithError("connect failed");
      co_return;
    }
    std::vector<Message> prototype;
    for (std::size_t i = 0; i < kBatch; ++i) prototype.push_back(small_message(static_cast<int>(i)));
    for (auto _ : state) {
      for (std::size_t b = 0; b < kBatchesPerRound; ++b) {
        // send_batch takes its batch by move, so each send needs a fresh copy of the prototype.
        // The copying is part of the measured time.
        auto batch = prototype;
        (void)co_await (*comm)->send_batch(std::move(batch));
      }
      // The ack arrives only after the peer has received the whole round, so the iteration times
      // delivery and not just handing messages to the transport.
      auto ack = co_await (*comm)->recv();
      benchmark::DoNotOptimize(ack);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kBatchesPerRound));
  }(state, transport, peer.address));
}

void BM_RoundTrip_BareSocket(benchmark::State& state) {
  BarePair pair;
  auto frame = core::encode_message(small_message(1));
  // The encoded message goes after five zero bytes. The echo never looks at the content, so only
  // the total length affects the result.
  std::vector<std::uint8_t> wire(5 + frame.size());
  std::memcpy(wire.data() + 5, frame.data(), frame.size());
  std::thread echo([&] {
    std::vector<std::uint8_t> buf(wire.size());
    // Both ends know the fixed message size, so no length is read. The loop ends when read_all
    // meets the end of the stream.
    while (read_all(pair.server, buf.data(), buf.size()) && write_all(pair.server, buf.data(), buf.size())) {
    }
  });
  std::vector<double> us;
  std::vector<std::uint8_t> back(wire.size());
  for (auto _ : state) {
    auto t0 = Clock::now();
    write_all(pair.client, wire.data(), wire.size());
    read_all(pair.client, back.data(), back.size());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::shutdown(pair.client, SHUT_WR);
  // The shutdown above ends the echo thread's read; without it this join would wait forever.
  echo.join();
  report_percentiles(state, us);
}

void BM_RoundTrip_Tcp(benchmark::State& state) { round_trip<TcpTransport>(state); }
void BM_RoundTrip_InProcess(benchmark::State& state) { round_trip<ChannelTransport>(state); }
void BM_BatchedSmall_Tcp(benchmark::State& state) { batched_throughput<TcpTransport>(state); }
void BM_BatchedSmall_InProcess(benchmark::State& state) { batched_throughput<ChannelTransport>(state); }

// Wall-clock time is used because much of each iteration is spent waiting for another thread,
// which the CPU time of this one would leave out.
BENCHMARK(BM_RoundTrip_BareSocket)->UseRealTime();
BENCHMARK(BM_RoundTrip_Tcp)->UseRealTime();
BENCHMARK(BM_RoundTrip_InProcess)->UseRealTime();
BENCHMARK(BM_BatchedSmall_Tcp)->UseRealTime();
BENCHMARK(BM_BatchedSmall_InProcess)->UseRealTime();

// Wraps the whole array as the single buffer of one received value and states its byte count
// beside it. The worker addresses are only message content; the connection uses the address the
// peer published.
Message array_message(const core::Bytes& bytes) {
  core::to_worker::ReceiveData data;
  core::SerializedValue value;
  value.header = {1, 2, 3, 4};
  value.buffers.push_back(bytes);
  data.keys.push_back(core::to_worker::ReceivedValue{core::TaskKey("array-1"), std::move(value),
                                                     static_cast<std::int64_t>(bytes.size())});
  data.from_worker = core::WorkerAddress("127.0.0.1:1");
  return core::ToWorker{core::WorkerAddress("127.0.0.1:2"), core::WorkerMessage(std::move(data))};
}

// The peer receives each frame (decompressed), lands it and acknowledges.
Async<void> serve_data(Transport& transport, std::promise<std::string>& bound) {
  auto listener = co_await transport.listen(transport.new_address());
  bound.set_value(std::string((*listener)->address()));
  auto comm = co_await (*listener)->accept();
  if (!comm) co_return;
  for (;;) {
    auto m = co_await (*comm)->recv();
    if (!m) co_return;
    // The receiver takes each array off the in-flight count itself, by its full 256 MiB whatever
    // the compressed size was, and does so before acknowledging.
    inbound_in_flight_bytes -= static_cast<std::int64_t>(kArrayBytes);
    auto ack = small_message(0);
    if (!co_await (*comm)->send(std::move(ack))) co_return;
  }
}

void data_frame(benchmark::State& state, bool compressible) {
  const auto bytes = array_bytes(compressible);
  TcpTransport transport;
  std::promise<std::string> bound;
  auto future = bound.get_future();
  std::thread peer([&] {
    runtime::EventLoop loop;
    loop.block_on(serve_data(transport, bound));
  });
  const std::string address = future.get();
  {
    // This scope ends the client's loop before the join below, since serve_data returns only once
    // its connection fails.
    runtime::EventLoop loop;
    loop.block_on([](benchmark::State& state, Transport& t, std::string address,
                     const core::Bytes& bytes) -> Async<void> {
      auto comm = co_await t.connect(address);
      if (!comm) co_return;
      for (auto _ : state) {
        // Building the message around a 256 MiB array is kept out of the timing, which then covers
        // the send, the peer's receive and the ack.
        state.PauseTiming();
        auto m = array_message(bytes);
        state.ResumeTiming();
        (void)co_await (*comm)->send(std::move(m));
        auto ack = co_await (*comm)->recv();
        benchmark::DoNotOptimize(ack);
      }
      // Counts the array's raw size, so the compressible case reports uncompressed bytes per
      // second, comparable with the bare socket.
      state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArrayBytes));
    }(state, transport, address, bytes));
  }
  peer.join();
}

void BM_DataFrame256MiB_Compressible(benchmark::State& state) { data_frame(state, true); }
void BM_DataFrame256MiB_Incompressible(benchmark::State& state) { data_frame(state, false); }

void BM_DataFrame256MiB_BareSocket(benchmark::State& state) { bare_transfer(state, false); }
void BM_DataFrame256MiB_BareSocketFreshBuffer(benchmark::State& state) { bare_transfer(state, true); }

// A fixed five iterations bound the work: each moves 256 MiB, so one run carries 1.25 GiB.
BENCHMARK(BM_DataFrame256MiB_BareSocket)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DataFrame256MiB_BareSocketFreshBuffer)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DataFrame256MiB_Compressible)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DataFrame256MiB_Incompressible)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
