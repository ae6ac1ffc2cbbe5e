#pragma once
// What an expression submission leaves in the scheduler state while it is
// answered: the phase texts its expander reports, shown as the client's
// active phase, and the guard that always answers the client and clears that
// phase, however the submission's task ends.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/scheduler/message_maps.hpp"
#include "core/scheduler/tables.hpp"
#include "core/base/types.hpp"
#include "runtime/queue.hpp"

namespace zelkor::core::scheduler {
class SchedulerState;
}  // namespace zelkor::core::scheduler

namespace zelkor::scheduler {

// The reporter handed to the expander (callable from any thread; calls after
// the forwarder has gone are ignored) and the receiving side for the
// forwarder. The queue closes once every copy of the reporter is gone.
std::pair<std::function<void(std::string)>, runtime::Receiver<std::string>> phase_channel();

// Makes each reported text the client's active phase, marked as set by the
// scheduler, until the reporter is gone and every text is recorded.
runtime::Async<void> forward_phases(runtime::Receiver<std::string> phases, std::shared_ptr<core::scheduler::SchedulerState> state,
                           core::ClientId client);

// The client's active phase becomes `text`, marked ("source", "scheduler")
// (the state's SubmissionPhase input).
void set_scheduler_phase(core::scheduler::SchedulerState& state, const core::ClientId& client, std::string text,
                         core::scheduler::Time now);
// Removes the client's active phase if the scheduler set it; a phase the
// client reported itself stays (the state's SubmissionEnded input).
void clear_scheduler_phase(core::scheduler::SchedulerState& state, const core::ClientId& client);

inline constexpr std::string_view kSubmissionInternalErrorText =
    "internal scheduler error while ingesting the submitted expression";

// Armed for the life of one submission's task. When it goes (normal end or
// the task torn down) it clears the scheduler-set phase and, still armed,
// queues the internal-error SubmissionFailed for the client: a client is
// never left waiting. That reply is queued only while the calling thread runs
// its event loop, so frames destroyed with a stopped loop start no work.
class SubmissionGuard {
 public:
  using Queue = std::function<void(core::scheduler::MessageMaps)>;

  SubmissionGuard(std::shared_ptr<core::scheduler::SchedulerState> state, core::ClientId client,
                  std::uint64_t submission_id, Queue queue)
      : state_(std::move(state)), client_(std::move(client)), submission_id_(submission_id), queue_(std::move(queue)) {}
  ~SubmissionGuard();
  SubmissionGuard(const SubmissionGuard&) = delete;
  SubmissionGuard& operator=(const SubmissionGuard&) = delete;

  // The client has been answered.
  void disarm() noexcept { armed_ = false; }

 private:
  std::shared_ptr<core::scheduler::SchedulerState> state_;
  core::ClientId client_;
  std::uint64_t submission_id_;
  Queue queue_;
  bool armed_ = true;
};

}  // namespace zelkor::scheduler
