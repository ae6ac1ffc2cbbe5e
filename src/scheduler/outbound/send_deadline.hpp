#pragma once
// The time limit of one peer sender's sends. One timer serves every send of
// the sender: armed when a send starts and no wait is pending, it checks on
// firing whether a send is still under way past its deadline; if one is, it
// aborts the sender task where it stands (the send is abandoned), and the
// send reports the time-out; if a later send is under way, the timer waits
// again for that one's deadline; if none is, it stays idle until the next
// send. A send costs a reading of the clock, where a race of the send
// against a sleep cost two spawned tasks and a timer per send.
//
// Scheduler thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "comm/comm.hpp"
#include "runtime/async.hpp"
#include "runtime/task_set.hpp"

namespace zelkor::scheduler {

class SendDeadline {
 public:
  // Limits beyond kLongestSendLimit count as that.
  SendDeadline(runtime::Executor executor, std::chrono::nanoseconds limit);
  ~SendDeadline();
  SendDeadline(const SendDeadline&) = delete;
  SendDeadline& operator=(const SendDeadline&) = delete;

  // The task that runs the sends; a send that runs out of time aborts it.
  void watch(runtime::TaskHandle task);

  // `send` under the limit: its outcome, or nothing when the limit ran out
  // first (the task is then aborted and must end). A send that completes at
  // its first step succeeds even with a zero limit. With `progress` (a count
  // that grows while the send moves, read on this thread), the limit is on
  // a stretch without progress rather than on the whole send.
  runtime::Async<std::optional<comm::CommResult<void>>> within(runtime::Async<comm::CommResult<void>> send,
                                                               std::function<std::uint64_t()> progress = {});

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zelkor::scheduler
