#pragma once
// The Python class Scheduler: one scheduler running on a thread of its own
// inside the Python process, started by the constructor and stopped by close
// (or, unjoined, when the object goes away). In-process clients and workers
// are given the object instead of an address and connect through its
// transport.

#include <memory>
#include <optional>

#include <nanobind/nanobind.h>

#include "comm/comm.hpp"
#include "core/base/shared_text.hpp"
#include "python/borrow_flag.hpp"
#include "scheduler/process/scheduler_thread.hpp"

namespace zelkor::python {

// What a client or worker in the same process takes from a Scheduler.
struct SchedulerEndpoint {
  std::shared_ptr<comm::Transport> transport;
  core::SharedText address;  // where the scheduler is bound
  std::shared_ptr<scheduler::process::DashboardAddress> dashboard;
};

// A Scheduler object held for shared reading while its endpoint is in use.
struct HeldScheduler {
  BorrowFlag::Shared hold;
  SchedulerEndpoint endpoint;
};

// Nothing when `object` is not a Scheduler; RuntimeError "Already mutably
// borrowed" while it is being closed. The caller keeps `object` alive.
std::optional<HeldScheduler> hold_scheduler(PyObject* object);

void add_scheduler_class(PyObject* module);

}  // namespace zelkor::python
