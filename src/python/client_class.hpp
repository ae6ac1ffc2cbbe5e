#pragma once
// The Python class Client: a connection to a scheduler, in process through a
// Scheduler object or over the network to an address, run by the client
// core's connection thread. This file holds the object and its life; the
// methods that submit, wait and query live in files of their own and reach
// the object through as_client.

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>

#include "client/client.hpp"
#include "python/borrow_flag.hpp"
#include "scheduler/process/scheduler_thread.hpp"

namespace zelkor::python {

struct ClientObject {
  PyObject_HEAD
  BorrowFlag flag;
  std::unique_ptr<client::Client> client;
  // Given to the constructor; reported by the dashboard_address property.
  std::optional<std::string> dashboard_address;
  // The in-process scheduler's cell, when no address was given.
  std::shared_ptr<scheduler::process::DashboardAddress> dashboard_cell;
};

inline ClientObject* as_client(PyObject* self) { return reinterpret_cast<ClientObject*>(self); }

void add_client_class(PyObject* module);

// Methods of Client defined in other files.
PyMethodDef client_submit_method();
PyMethodDef client_map_method();
PyMethodDef client_gather_method();
PyMethodDef client_submit_graph_method();
PyMethodDef client_submit_tasks_method();
PyMethodDef client_submit_expression_method();
PyMethodDef client_compute_method();
PyMethodDef client_persist_method();
PyMethodDef client_get_method();
PyMethodDef client_held_keys_method();

}  // namespace zelkor::python
