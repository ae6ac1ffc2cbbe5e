#pragma once
// The thread of one Python Worker: its event loop, the connection to the
// scheduler (through a Scheduler object's transport in process, or dialled
// within connect_timeout after binding the peer listener), the worker
// runtime with the Python callbacks and its log capture, the hand-over to
// the waiting constructor, the run, and the exit notice as its last act.
//
// The start event is set exactly once on every path, failures included; an
// empty outcome then tells the constructor that the start failed (the
// reason was logged here).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "comm/comm.hpp"
#include "python/start_event.hpp"
#include "runtime/queue.hpp"
#include "worker/state_cell.hpp"
#include "worker/worker.hpp"

namespace zelkor::python {

// Written by the thread before it sets the start event; read by the
// constructor after.
struct WorkerHandOver {
  std::mutex mutex;
  std::string outcome;  // the worker's address; empty: the start failed
  std::shared_ptr<worker::WorkerStateCell> state;
};

struct WorkerThreadInputs {
  // listen_address: the networked worker's `listen_address`, or the address
  // the scheduler's transport handed out for an in-process worker.
  worker::WorkerConfig config;
  std::string scheduler_address;
  std::shared_ptr<comm::Transport> transport;
  // Networked only: seconds, finite, at least 0 and below 2^64.
  double connect_timeout = 5.0;
  std::shared_ptr<WorkerHandOver> hand_over;
  StartEvent start;
  runtime::Sender<std::monostate> exit;
  // Networked only: a message, or the sender dropped, stops the worker.
  std::optional<runtime::OneshotReceiver<std::monostate>> shutdown;
};

// The thread's body.
void run_worker_thread(WorkerThreadInputs inputs) noexcept;

// connect_timeout must stay below this many seconds.
inline constexpr double kMaxConnectTimeout = 18446744073709551616.0;  // 2^64 seconds

}  // namespace zelkor::python
