#include "scheduler/inbound/submission_phases.hpp"

#include "core/base/clock.hpp"
#include "core/scheduler/state.hpp"
#include "runtime/event_loop.hpp"

namespace zelkor::scheduler {

namespace cs = core::scheduler;

namespace {

constexpr std::string_view kSourceKey = "source";
constexpr std::string_view kSourceScheduler = "scheduler";

}  // namespace

std::pair<std::function<void(std::string)>, runtime::Receiver<std::string>> phase_channel() {
  auto [tx, rx] = runtime::unbounded_queue<std::string>();
  std::function<void(std::string)> report = [tx = std::move(tx)](std::string text) { tx.send_now(std::move(text)); };
  return {std::move(report), std::move(rx)};
}

runtime::Async<void> forward_phases(runtime::Receiver<std::string> phases, std::shared_ptr<cs::SchedulerState> state,
                           core::ClientId client) {
  while (auto text = co_await phases.recv()) set_scheduler_phase(*state, client, std::move(*text), core::now_ns());
}

void set_scheduler_phase(cs::SchedulerState& state, const core::ClientId& client, std::string text,
                         std::uint64_t now_ns) {
  cs::ActiveClientPhase phase;
  phase.phase = std::move(text);
  phase.start_ns = now_ns;
  phase.metadata.emplace_back(kSourceKey, kSourceScheduler);
  state.set_active_client_phase(client, std::move(phase));
}

void clear_scheduler_phase(cs::SchedulerState& state, const core::ClientId& client) {
  const auto& phases = cs::SchedulerStateView(state).active_client_phases();
  auto it = phases.find(client);
  if (it == phases.end()) return;
  for (const auto& [key, value] : it->second.metadata) {
    if (key == kSourceKey && value == kSourceScheduler) {
      state.erase_active_client_phase(client);
      return;
    }
  }
}

SubmissionGuard::~SubmissionGuard() {
  clear_scheduler_phase(*state_, client_);
  if (!armed_ || !runtime::in_runtime()) return;
  cs::MessageMaps maps;
  maps.client_messages[client_].emplace_back(core::to_client::SubmissionFailed{
      submission_id_, core::Bytes(kSubmissionInternalErrorText.begin(), kSubmissionInternalErrorText.end()), false});
  queue_(std::move(maps));
}

}  // namespace zelkor::scheduler
