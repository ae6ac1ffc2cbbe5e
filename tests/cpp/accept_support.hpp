#pragma once
// Accepting one connection of a listener in the background while the test
// dials it from the same loop.

#include <chrono>
#include <memory>
#include <optional>

#include "comm/comm.hpp"
#include "runtime/event_loop.hpp"

namespace zelkor::test {

using Accepted = std::optional<comm::CommResult<std::unique_ptr<comm::Comm>>>;

inline void spawn_accept(runtime::Executor ex, comm::Listener& listener, Accepted& out) {
  runtime::spawn(ex, [](comm::Listener& l, Accepted& out) -> runtime::Async<void> {
    out.emplace(co_await l.accept());
  }(listener, out));
}

inline runtime::Async<void> wait_accepted(const Accepted& a) {
  while (!a) co_await runtime::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace zelkor::test
