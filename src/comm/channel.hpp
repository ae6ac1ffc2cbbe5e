#pragma once
// The in-process transport: a scheduler and the clients and workers living in
// its own process exchange Message values through in-memory queues, with no
// encoding, framing or compression. Addresses are "inproc://" and a number.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "comm/comm.hpp"

namespace zelkor::comm {

class ChannelTransport final : public Transport {
 public:
  ChannelTransport();
  // Copies share one transport state.
  ChannelTransport(const ChannelTransport&) = default;
  ChannelTransport& operator=(const ChannelTransport&) = default;

  Async<CommResult<std::unique_ptr<Listener>>> listen(std::string address) override;
  Async<CommResult<std::unique_ptr<Comm>>> connect(std::string address) override;
  std::string new_address() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelkor::comm
