// One 256 MiB float64 array pushed from one worker runtime to another over
// TCP loopback, as the scheduler orders it (SendData to the holder, timed
// until the receiver reports DataReceived), beside a bare socket transfer of
// the same bytes into fresh memory in the same run.
//
// Each worker runs on a thread of its own with its own loop, its scheduler
// connection an in-process channel whose far end this benchmark drives.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "bare_socket.hpp"
#include "comm/channel.hpp"
#include "comm/tcp.hpp"
#include "core/base/clock.hpp"
#include "core/worker/driver.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/queue.hpp"
#include "worker/worker.hpp"

using namespace zelkor;
using runtime::Async;

namespace {

constexpr int kCopies = 64;  // keys holding the same array on the sender

// A worker runtime on its own thread; orders go in and the worker's
// scheduler messages come out through thread-safe queues.
class Node {
 public:
  explicit Node(const core::Bytes* array) {
    std::tie(orders_tx_, orders_rx_) = runtime::unbounded_queue<core::WorkerMessage>();
    std::tie(reports_tx_, reports_rx_) = runtime::unbounded_queue<core::SchedulerMessage>();
    std::string pattern = (std::filesystem::temp_directory_path() / "zelkor-bench-XXXXXX").string();
    dumps_ = ::mkdtemp(pattern.data());
    std::promise<std::string> bound;
    auto address = bound.get_future();
    thread_ = std::thread([this, array, &bound] {
      runtime::EventLoop loop;
      loop.block_on(run(array, bound));
    });
    address_ = address.get();
    (void)next();  // the registration
  }
  ~Node() {
    order(core::to_worker::Close{"done"});
    orders_tx_.reset();
    thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dumps_, ec);
  }

  void order(core::WorkerMessage m) { orders_tx_.send_now(std::move(m)); }
  core::SchedulerMessage next() { return *reports_rx_.recv_blocking(); }
  const std::string& address() const { return address_; }

 private:
  Async<void> forward(std::shared_ptr<comm::Comm> to, core::WorkerAddress worker) {
    while (auto m = co_await orders_rx_.recv()) {
      core::Message message(core::ToWorker{worker, std::move(*m)});
      auto send = to->send(std::move(message));
      if (!co_await std::move(send)) co_return;
    }
  }

  static Async<void> run_worker(std::shared_ptr<worker::Worker> w) { (void)co_await w->run(); }

  Async<void> run(const core::Bytes* array, std::promise<std::string>& bound) {
    auto channel = std::make_shared<comm::ChannelTransport>();
    const std::string where = "inproc://scheduler";
    auto listen = channel->listen(where);
    auto listener = std::move(*co_await std::move(listen));
    auto connect = channel->connect(where);
    std::shared_ptr<comm::Comm> worker_side(std::move(*co_await std::move(connect)));
    auto accept = listener->accept();
    std::shared_ptr<comm::Comm> scheduler_side(std::move(*co_await std::move(accept)));
    worker::WorkerConfig config;
    config.nthreads = 1;
    config.listen_address = "127.0.0.1:0";
    config.death_dump_dir = dumps_;
    // The worker holds its end alone: once it is gone, the connection ends.
    auto make = worker::Worker::make(std::move(config), std::move(worker_side), std::make_shared<comm::TcpTransport>());
    auto w = std::move(*co_await std::move(make));
    if (array != nullptr) {
      // Shared by every copy: one block of memory.
      const core::SharedBytes block{std::span<const std::uint8_t>(*array)};
      auto st = co_await w->state()->lock();
      // Held as values received from a peer are.
      core::worker::inputs::LandInMemory held;
      held.received.from_worker = core::WorkerAddress("inproc://bench");
      for (int i = 0; i < kCopies; ++i) {
        held.received.values.push_back(core::worker::events::ReceivedValue{
            core::DataValue(core::ArrayMeta::owned(block, "<f8", {array->size() / 8}, 8)),
            core::TaskKey("arr-" + std::to_string(i)), static_cast<std::int64_t>(array->size())});
      }
      auto landed = core::worker::step(*st, std::move(held), core::now_ns());
      if (!landed) std::abort();
    }
    auto executor = *runtime::current_executor();
    runtime::spawn(executor, forward(scheduler_side, w->address()));
    bound.set_value(w->address().str());
    runtime::spawn(executor, run_worker(std::move(w)));
    for (;;) {
      auto m = co_await scheduler_side->recv();
      if (!m) break;
      if (auto* to = std::get_if<core::ToScheduler>(&*m)) reports_tx_.send_now(std::move(to->msg));
    }
  }

  runtime::Sender<core::WorkerMessage> orders_tx_;
  runtime::Receiver<core::WorkerMessage> orders_rx_;
  runtime::Sender<core::SchedulerMessage> reports_tx_;
  runtime::Receiver<core::SchedulerMessage> reports_rx_;
  std::string dumps_;
  std::string address_;
  std::thread thread_;
};

void push(benchmark::State& state, bool compressible) {
  const core::Bytes bytes = bench::array_bytes(compressible);
  Node sender(&bytes);
  Node receiver(nullptr);
  int i = 0;
  auto one = [&] {
    const core::TaskKey key("arr-" + std::to_string(i++ % kCopies));
    sender.order(core::to_worker::SendData{{key}, core::WorkerAddress(receiver.address())});
    for (;;) {
      auto m = receiver.next();
      auto* arrived = std::get_if<core::to_scheduler::DataReceived>(&m);
      if (arrived && arrived->keys == std::vector<core::TaskKey>{key}) break;
    }
    return key;
  };
  // Connecting, the codec calibration and the first bandwidth sample are
  // not timed.
  receiver.order(core::to_worker::FreeKeys{{one()}});
  for (auto _ : state) {
    const core::TaskKey key = one();
    state.PauseTiming();
    receiver.order(core::to_worker::FreeKeys{{key}});
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench::kArrayBytes));
}

void BM_PeerTransfer256MiB_BareSocketFreshBuffer(benchmark::State& state) { bench::bare_transfer(state, true); }
void BM_PeerTransfer256MiB_Incompressible(benchmark::State& state) { push(state, false); }
void BM_PeerTransfer256MiB_Compressible(benchmark::State& state) { push(state, true); }

BENCHMARK(BM_PeerTransfer256MiB_BareSocketFreshBuffer)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_PeerTransfer256MiB_Incompressible)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_PeerTransfer256MiB_Compressible)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
