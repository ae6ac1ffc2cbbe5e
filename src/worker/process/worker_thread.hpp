#pragma once
// The thread of one worker process: its event loop, the connection to the
// scheduler (through the scheduler's own transport in process, or dialled
// within connect_timeout after binding the peer listener), the worker
// runtime with its owner's callbacks and its log capture, the hand-over to
// the waiting owner, the run, and the exit notice as its last act. Needs no
// interpreter: the owner passes in the callbacks (the Python module's, or
// none for the built-in ones).
//
// The start signal is given exactly once on every path, failures included;
// an empty outcome then tells the owner that the start failed (the reason
// was logged here).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "comm/comm.hpp"
#include "runtime/queue.hpp"
#include "worker/base/callbacks.hpp"
#include "worker/base/state_cell.hpp"
#include "worker/malloc_trim/jobs.hpp"
#include "worker/worker.hpp"

namespace zelkor::worker::process {

// Calls its action once: at set, or at the latest when it is let go of, so
// an owner waiting for the start never waits for good. The action must not
// throw.
class StartSignal {
 public:
  StartSignal() noexcept = default;
  explicit StartSignal(std::function<void()> action) noexcept : action_(std::move(action)) {}
  StartSignal(StartSignal&& other) noexcept : action_(std::exchange(other.action_, nullptr)) {}
  StartSignal& operator=(StartSignal&& other) noexcept {
    if (this != &other) {
      set();
      action_ = std::exchange(other.action_, nullptr);
    }
    return *this;
  }
  ~StartSignal() { set(); }

  void set() noexcept {
    if (auto action = std::exchange(action_, nullptr)) action();
  }

 private:
  std::function<void()> action_;
};

// What the owner puts in place of the built-in callbacks; each one left out
// keeps the built-in.
struct WorkerHooks {
  std::shared_ptr<const ExecuteFn> execute;
  std::shared_ptr<const SerializeFn> serialize;
  std::shared_ptr<const DeserializeFn> deserialize;
  // Collections under memory pressure.
  std::shared_ptr<const malloc_trim::GarbageCollector> garbage_collector;
};

// Written by the thread before it sets the start event; read by the
// constructor after.
struct WorkerHandOver {
  std::mutex mutex;
  std::string outcome;  // the worker's address; empty: the start failed
  std::shared_ptr<WorkerStateCell> state;
};

struct WorkerThreadInputs {
  // listen_address: the networked worker's `listen_address`, or the address
  // the scheduler's transport handed out for an in-process worker.
  WorkerConfig config;
  std::string scheduler_address;
  std::shared_ptr<comm::Transport> transport;
  // Networked only: seconds, finite, at least 0 and below 2^64.
  double connect_timeout = 5.0;
  std::shared_ptr<WorkerHandOver> hand_over;
  WorkerHooks hooks;
  StartSignal start;
  runtime::Sender<std::monostate> exit;
  // Networked only: a message, or the sender dropped, stops the worker.
  std::optional<runtime::OneshotReceiver<std::monostate>> shutdown;
};

// The thread's body.
void run_worker_thread(WorkerThreadInputs inputs) noexcept;

// connect_timeout must stay below this many seconds.
inline constexpr double kMaxConnectTimeout = 18446744073709551616.0;  // 2^64 seconds

}  // namespace zelkor::worker::process
