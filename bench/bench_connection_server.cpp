// The connection server's inbound path: cutting batches into chunks, and the
// rate of worker messages carried from a peer's send to the batch handler
// (receive, sender checks, chunking, hand-over) over the in-process channel
// and TCP loopback, the peer and the server sharing one loop.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "comm/channel.hpp"
#include "comm/server/chunks.hpp"
#include "comm/server/connection_manager.hpp"
#include "comm/tcp.hpp"
#include "runtime/event_loop.hpp"

using namespace zelkor;
using namespace zelkor::comm;
using namespace zelkor::comm::server;
using core::Message;
using runtime::Async;

namespace {

Message heartbeat(const std::string& worker) {
  core::to_scheduler::Heartbeat h;
  h.worker = core::WorkerAddress(worker);
  return core::ToScheduler{core::SchedulerMessage(std::move(h))};
}

Message register_worker(const std::string& worker) {
  core::to_scheduler::RegisterWorker r;
  r.address = core::WorkerAddress(worker);
  return core::ToScheduler{core::SchedulerMessage(std::move(r))};
}

// Times the cutting of one batch into chunks, along with gathering the messages back for the next
// iteration.
void BM_HandlerMessageChunks(benchmark::State& state) {
  std::vector<Message> batch(static_cast<std::size_t>(state.range(0)), heartbeat("w1"));
  for (auto _ : state) {
    auto chunks = handler_message_chunks(std::move(batch));
    benchmark::DoNotOptimize(chunks.data());
    // A moved-from vector has no guaranteed content, so it is cleared before the same messages are
    // moved back in, in chunk order.
    batch.clear();
    for (auto& chunk : chunks) {
      for (auto& m : chunk) batch.push_back(std::move(m));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HandlerMessageChunks)->Arg(10)->Arg(100);

Async<void> carry(benchmark::State& state, std::shared_ptr<Transport> transport) {
  const std::size_t per_batch = static_cast<std::size_t>(state.range(0));
  // The handler shares ownership of the counter, so it stays valid for as long as the server keeps
  // the handler. A plain integer is enough because server and peer run on one loop.
  auto handled = std::make_shared<std::size_t>(0);
  // Adds up messages rather than calls, so the waits below hold however the server cuts a batch.
  MessageBatchHandler handler = [handled](const core::SharedText&, std::vector<Message> chunk,
                                          ConnectionManager&) { *handled += chunk.size(); };
  auto server = co_await ConnectionManager::bind(transport, transport->new_address(), handler);
  if (!server) {
    state.SkipWithError("bind failed");
    co_return;
  }
  auto peer = co_await transport->connect((*server)->address().str());
  if (!peer) {
    state.SkipWithError("connect failed");
    co_return;
  }
  // The worker registers before its heartbeats, and the benchmark waits until the handler has seen
  // that message, which keeps the handshake out of the timing.
  const Message registration = register_worker("w1");
  if (!co_await (*peer)->send(registration)) co_return;
  while (*handled < 1) co_await runtime::yield_now();
  const std::vector<Message> batch(per_batch, heartbeat("w1"));
  // Starts at 1 for the registration. With batches of 100, the first iteration waits for 101
  // handled messages and the second for 201.
  std::size_t expected = 1;
  for (auto _ : state) {
    // The batch is const, so each send works from a copy, and making it is part of the measured
    // time.
    if (!co_await (*peer)->send_batch(batch)) {
      state.SkipWithError("send failed");
      co_return;
    }
    expected += per_batch;
    while (*handled < expected) co_await runtime::yield_now();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(per_batch));
}

void BM_InboundInProcess(benchmark::State& state) {
  runtime::EventLoop loop;
  loop.block_on(carry(state, std::make_shared<ChannelTransport>()));
}
BENCHMARK(BM_InboundInProcess)->Arg(1)->Arg(100);

void BM_InboundTcp(benchmark::State& state) {
  runtime::EventLoop loop;
  loop.block_on(carry(state, std::make_shared<TcpTransport>()));
}
BENCHMARK(BM_InboundTcp)->Arg(1)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
