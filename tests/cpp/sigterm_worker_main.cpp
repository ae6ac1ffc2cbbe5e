// A network worker in a process of its own, for tests that end it with
// SIGTERM: connects to the scheduler at argv[1] over TCP, listens for peers
// on argv[2] and runs until the scheduler closes it or the connection ends.
// The dump directory comes from the environment, as for any worker.

#include <cstdio>
#include <memory>
#include <string>

#include "comm/tcp.hpp"
#include "runtime/event_loop.hpp"
#include "worker/death_dump/prior_death.hpp"
#include "worker/worker.hpp"

namespace {

using namespace zelkor;

runtime::Async<int> run(std::string scheduler, std::string listen) {
  auto transport = std::make_shared<comm::TcpTransport>();
  auto connect = transport->connect(scheduler);
  auto connected = co_await std::move(connect);
  if (!connected) {
    std::fprintf(stderr, "cannot reach the scheduler at %s\n", scheduler.c_str());
    co_return 2;
  }
  worker::WorkerConfig config;
  config.nthreads = 1;
  config.listen_address = std::move(listen);
  config.networked = true;
  config.death_dump_dir = worker::death_dump_dir_from_env();
  auto make = worker::Worker::make(std::move(config), std::shared_ptr<comm::Comm>(std::move(*connected)), transport);
  auto made = co_await std::move(make);
  if (!made) co_return 2;
  auto run = (*made)->run();
  auto outcome = co_await std::move(run);
  co_return outcome ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <scheduler address> <listen address>\n", argv[0]);
    return 2;
  }
  runtime::EventLoop loop;
  return loop.block_on(run(argv[1], argv[2]));
}
