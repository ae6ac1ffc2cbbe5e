#pragma once
// Small vocabulary for tests of the server side: scheduler-bound messages,
// a recorder of log events, and waiting for a condition within the deadline.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/observe/log.hpp"
#include "core/wire/messages/message.hpp"
#include "runtime/event_loop.hpp"

namespace zelkor::test {

inline core::Message to_scheduler(core::SchedulerMessage m) { return core::ToScheduler{std::move(m)}; }

inline core::Message register_worker(std::string_view address) {
  core::to_scheduler::RegisterWorker r;
  r.address = core::WorkerAddress(address);
  r.nthreads = 1;
  return to_scheduler(std::move(r));
}
inline core::Message register_client(std::string_view id) {
  return to_scheduler(core::to_scheduler::RegisterClient{core::ClientId(id)});
}
inline core::Message update_graph(std::string_view client) {
  core::to_scheduler::UpdateGraph g;
  g.client = core::ClientId(client);
  return to_scheduler(std::move(g));
}
inline core::Message heartbeat(std::string_view worker) {
  core::to_scheduler::Heartbeat h;
  h.worker = core::WorkerAddress(worker);
  return to_scheduler(std::move(h));
}
inline core::Message task_finished(std::string_view key, std::string_view worker) {
  core::to_scheduler::TaskFinished t;
  t.key = core::TaskKey(key);
  t.worker = core::WorkerAddress(worker);
  return to_scheduler(std::move(t));
}
inline core::Message transfer_failed(std::string_view from, std::string_view to) {
  return to_scheduler(core::to_scheduler::TransferFailed{
      {core::TaskKey("k")}, core::WorkerAddress(from), core::WorkerAddress(to), "broken"});
}

// Records the calling thread's log events of one target while it lives.
class LogRecorder {
 public:
  explicit LogRecorder(std::string target) : target_(std::move(target)) {
    core::LogHook hook;
    hook.floor = core::LogLevel::Debug;
    hook.wants = [this](core::LogLevel level, std::string_view target) {
      return level >= core::LogLevel::Debug && target == target_;
    };
    hook.on_event = [this](core::LogLevel level, std::string_view, std::string_view message) {
      events.push_back({level, std::string(message)});
    };
    core::set_thread_log_hook(std::move(hook));
  }
  ~LogRecorder() { core::set_thread_log_hook(core::LogHook{}); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  struct Event {
    core::LogLevel level;
    std::string message;
  };
  std::vector<Event> events;

  // Events at `level` whose message begins with `prefix`.
  std::size_t count(core::LogLevel level, std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.level == level && e.message.starts_with(prefix);
    return n;
  }

 private:
  std::string target_;
};

// Polls until `done` holds; the test's deadline bounds the wait. A template,
// so that a lambda argument is not converted into a temporary inside the
// caller's co_await (which g++ 12 destroys twice).
template <class Done>
runtime::Async<void> wait_until(Done done) {
  while (!done()) co_await runtime::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace zelkor::test
