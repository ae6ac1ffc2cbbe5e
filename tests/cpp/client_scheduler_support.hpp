#pragma once
// Clients of a real scheduler server in tests: connecting one, and running
// a client's blocking call on a thread of its own while the scheduler's
// loop (the test's) keeps turning.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "client/client.hpp"
#include "client/process_ids.hpp"
#include "comm/comm.hpp"

namespace zelkor::test {

inline std::unique_ptr<client::Client> connect_client(std::shared_ptr<comm::Transport> transport,
                                                      std::string address) {
  client::ClientConfig config;
  config.client_number = client::next_client_number();
  config.scheduler_address = std::move(address);
  config.transport = std::move(transport);
  auto connected = client::Client::connect(std::move(config));
  EXPECT_TRUE(connected) << connected.error().message;
  return connected ? std::move(*connected) : nullptr;
}

// `result` is set when the call returns; `done` tells when.
template <class T>
struct Background {
  std::optional<T> result;
  std::atomic<bool> done{false};
  std::thread thread;
  template <class Fn>
  explicit Background(Fn fn) : thread([this, fn] {
    result.emplace(fn());
    done = true;
  }) {}
  ~Background() { thread.join(); }
};

}  // namespace zelkor::test
