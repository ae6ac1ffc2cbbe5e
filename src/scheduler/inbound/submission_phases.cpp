/*
 * Carries phase texts from the expander's thread to the scheduler state through an unbounded
 * queue, and removes the phase when the submission ends. Setting and clearing both go in as
 * ordinary state inputs whose returned messages are discarded.
 */
#include "scheduler/inbound/submission_phases.hpp"

#include "core/scheduler/dispatch.hpp"
#include "runtime/event_loop.hpp"
#include "scheduler/parts/state_time.hpp"

namespace zelkor::scheduler {

namespace cs = core::scheduler;

std::pair<std::function<void(std::string)>, runtime::Receiver<std::string>> phase_channel() {
  auto [tx, rx] = runtime::unbounded_queue<std::string>();
  std::function<void(std::string)> report = [tx = std::move(tx)](std::string text) { tx.send_now(std::move(text)); };
  return {std::move(report), std::move(rx)};
}

runtime::Async<void> forward_phases(runtime::Receiver<std::string> phases, std::shared_ptr<cs::SchedulerState> state,
                           core::ClientId client) {
  while (auto text = co_await phases.recv()) set_scheduler_phase(*state, client, std::move(*text), time_now());
}

void set_scheduler_phase(cs::SchedulerState& state, const core::ClientId& client, std::string text, cs::Time now) {
  (void)cs::handle_submission_input(state, cs::inputs::SubmissionPhase{client, std::move(text)}, now);
}

void clear_scheduler_phase(cs::SchedulerState& state, const core::ClientId& client) {
  (void)cs::handle_submission_input(state, cs::inputs::SubmissionEnded{client}, time_now());
}

SubmissionGuard::~SubmissionGuard() {
  // Comes before the armed check, so the phase is cleared after a normal answer too.
  clear_scheduler_phase(*state_, client_);
  if (!armed_ || !runtime::in_runtime()) return;
  cs::MessageMaps maps;
  // The trailing false tells the client not to fall back, unlike the refusals for a missing
  // expander or a fingerprint mismatch.
  maps.client_messages[client_].emplace_back(core::to_client::SubmissionFailed{
      submission_id_, core::Bytes(kSubmissionInternalErrorText.begin(), kSubmissionInternalErrorText.end()), false});
  queue_(std::move(maps));
}

}  // namespace zelkor::scheduler
