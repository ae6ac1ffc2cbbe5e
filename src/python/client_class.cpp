// The Client class: argument checks, the choice of transport, the start of
// the connection thread and the wait for its outcome, the text form, the
// properties and an idempotent close.

#include "python/client_class.hpp"

#include <new>
#include <string>
#include <utility>

#include "client/process_ids.hpp"
#include "client/telemetry.hpp"
#include "comm/transport_choice.hpp"
#include "python/classes.hpp"
#include "python/client_ops.hpp"
#include "python/errors.hpp"
#include "python/scheduler_class.hpp"
#include "python/start_event.hpp"
#include "python/gil.hpp"

namespace zelkor::python {

namespace {

// construct reads these parameters by position, from 0 for `scheduler` to 6 for
// `tls_server_name_override`, so a change of order here needs the same change there. The "5.0"
// belongs to the parameter list only; the value used when the argument is left out is written
// again in construct.
const Params kConstructor("Client", {"scheduler",
                                     {"tls_ca_file", "None"},
                                     {"tls_cert", "None"},
                                     {"tls_key", "None"},
                                     {"connect_timeout", "5.0"},
                                     {"dashboard_address", "None"},
                                     {"tls_server_name_override", "None"}});

// What choose_target found. `dashboard_cell` is null for a string address, since only a Scheduler
// object brings one.
struct Target {
  std::string address;
  std::shared_ptr<comm::Transport> transport;
  std::shared_ptr<scheduler::process::DashboardAddress> dashboard_cell;
};

// Where `scheduler` says to connect.
Target choose_target(PyObject* scheduler, const comm::TlsOptions& tls) {
  // A Scheduler object is tried before a string. `held` ends with this branch, so the Target takes
  // its own copy of the address text and its own shares of the transport and the dashboard cell.
  if (std::optional<HeldScheduler> held = hold_scheduler(scheduler)) {
    value_or_raise(comm::check_in_process_tls(comm::Role::Client, tls));
    return Target{held->endpoint.address.str(), held->endpoint.transport, held->endpoint.dashboard};
  }
  if (!PyUnicode_Check(scheduler)) {
    raise(ErrorCode::kWrongType, "scheduler must be a Scheduler object or a string address");
  }
  std::string address = convert::to_str(scheduler);
  // The transport is built while `address` is still whole; the next line moves the text away.
  auto built = value_or_raise(comm::build_role_transport(comm::Role::Client, address, tls));
  return Target{std::move(address), std::move(built), nullptr};
}

// The Python object is allocated last, after the connection has succeeded. A failure at an earlier
// step therefore unwinds ordinary C++ locals, and dealloc never meets an object whose members were
// not constructed.
PyObject* construct(PyObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kConstructor, args, nargs, kwnames);
    comm::TlsOptions tls;
    tls.ca_file = a.optional_str(1);
    tls.cert = a.optional_str(2);
    tls.key = a.optional_str(3);
    const double connect_timeout = a.given(4) ? a.f64(4) : 5.0;
    std::optional<std::string> dashboard_address = a.optional_str(5);
    tls.server_name_override = a.optional_str(6);

    // Taken before the scheduler argument is examined: a construction that
    // fails from here on uses its number up.
    const std::uint64_t number = client::next_client_number();
    Target target = choose_target(a[0], tls);

    // A threading.Event stays set, so an attempt that ends before the wait below begins is not
    // missed: wait() then returns at once. It has to exist before the client starts, because the
    // callback may run immediately.
    nb::object threading = nb::steal(PyImport_ImportModule("threading"));
    if (!threading) raise_current();
    nb::object event = nb::steal(PyObject_CallMethod(threading.ptr(), "Event", nullptr));
    if (!event) raise_current();

    auto started = std::make_shared<StartEvent>(event.ptr());
    client::ClientConfig config{number, target.address, target.transport, connect_timeout,
                                client::telemetry::forwarder()};
    // The connection thread sets the event once the attempt has ended.
    std::unique_ptr<client::Client> handle =
        value_or_raise(client::Client::start(std::move(config), [started] { started->set(); }));
    // Gives up this function's share, so the StartEvent lives only as long as the callback's copy
    // does.
    started.reset();

    // Interruptible: the interpreter lock is released inside wait(). Any
    // failure from here on drops the handle, which lets go of the thread and
    // of the telemetry slot.
    nb::object waited = nb::steal(PyObject_CallMethod(event.ptr(), "wait", nullptr));
    if (!waited) raise_current();
    // The event says only that the attempt has ended, not how. The outcome is read here, and an
    // error text becomes the exception before any Python object exists.
    if (std::optional<std::string> error = handle->startup_error()) raise(ErrorCode::kConnectionLost, *error);

    // tp_alloc returns zeroed memory and runs no C++ constructors, so each member is built in
    // place below. For a heap type it also takes a reference to the type, which dealloc gives
    // back.
    PyObject* self = reinterpret_cast<PyTypeObject*>(type)->tp_alloc(reinterpret_cast<PyTypeObject*>(type), 0);
    if (self == nullptr) raise_current();
    ClientObject* object = as_client(self);
    new (&object->flag) BorrowFlag();
    new (&object->client) std::unique_ptr<client::Client>(std::move(handle));
    new (&object->dashboard_address) std::optional<std::string>(std::move(dashboard_address));
    // Tests the object's member because the local optional has been moved from. An address given
    // by the caller wins: the cell is then dropped and the property never waits for it.
    new (&object->dashboard_cell) std::shared_ptr<scheduler::process::DashboardAddress>(
        object->dashboard_address ? nullptr : std::move(target.dashboard_cell));
    return nb::steal(self);
  });
}

// The class slot receives a tuple and a dict, while construct expects an argument array with
// keyword names; call_with_tuple bridges the two.
PyObject* make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_with_tuple(construct, reinterpret_cast<PyObject*>(type), args, kwargs);
}

// tp_free releases memory only, so the members are destroyed by hand first. The type is read
// before the object's memory goes and released after tp_free, which is reached through it.
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  ClientObject* object = as_client(self);
  // Unjoined: the thread stops by itself once its shutdown sender is gone.
  object->client.~unique_ptr();
  object->dashboard_cell.~shared_ptr();
  object->dashboard_address.~optional();
  object->flag.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- properties and text form ----

template <class F>
PyObject* read_shared(PyObject* self, F&& read) {
  // The shared hold lasts until `read` has built its result. Several reads may overlap, but one
  // that meets an exclusive call such as close raises RuntimeError instead of waiting.
  return boundary([&]() -> nb::object {
    auto hold = borrow_shared(as_client(self)->flag);
    return read(*as_client(self));
  });
}

PyObject* repr(PyObject* self) {
  return read_shared(self, [](ClientObject& c) { return text_object(c.client->repr()); });
}

PyObject* get_asynchronous(PyObject* self, void*) {
  return read_shared(self, [](ClientObject&) { return nb::bool_(false); });
}

PyObject* get_scheduler_address(PyObject* self, void*) {
  return read_shared(self, [](ClientObject& c) { return text_object(c.client->scheduler_address()); });
}

PyObject* get_dashboard_address(PyObject* self, void*) {
  return read_shared(self, [](ClientObject& c) -> nb::object {
    // The order is the given address, then None when there is no cell (a string address without
    // `dashboard_address`), then the in-process scheduler's cell, which may have to be waited for.
    if (c.dashboard_address) return text_object(*c.dashboard_address);
    if (!c.dashboard_cell) return nb::none();
    std::optional<std::string> address;
    {
      // Only the wait runs without the interpreter lock; the str is built after this block, when
      // the lock is held again. The shared hold stays in place meanwhile, so a close from another
      // thread is refused during the wait.
      GilReleased unlocked;
      address = c.dashboard_cell->wait();
    }
    return address ? text_object(*address) : nb::none();
  });
}

// ---- close ----

void close_client(PyObject* self) {
  // Serves both close() and __exit__. The hold is declared before `unlocked`, so on leaving, the
  // interpreter lock is taken back first and the borrow ends after it.
  auto hold = borrow_exclusive(as_client(self)->flag);
  client::Client& c = *as_client(self)->client;
  // The connection thread never needs the interpreter lock to stop; it is
  // given up all the same, so other Python threads run meanwhile.
  GilReleased unlocked;
  c.close();
}

const Params kClose("close", {});

PyObject* close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    // `a` is not read afterwards; it is bound for the check of the call's arguments.
    Args a(kClose, args, nargs, kwnames);
    close_client(self);
    return nb::none();
  });
}

// The table is static because the type keeps pointers into it. Being local to the function, it is
// built at the first call and not during static initialization, when the Params objects of other
// source files might not exist yet.
PyMethodDef* methods() {
  static PyMethodDef defs[] = {
      client_submit_method(),
      client_map_method(),
      client_submit_graph_method(),
      client_submit_tasks_method(),
      client_submit_expression_method(),
      client_compute_method(),
      client_persist_method(),
      client_get_method(),
      client_held_keys_method(),
      client_gather_method(),
      client_scatter_method(),
      client_restart_method(),
      client_close_worker_method(),
      client_dump_state_method(),
      client_get_scheduler_state_method(),
      client_repr_html_method(),
      method_def(kClose, "", close),
      enter_method(),
      exit_method<close_client>(),
      {nullptr, nullptr, 0, nullptr},
  };
  return defs;
}

// The null setters make these attributes read-only.
PyGetSetDef g_properties[] = {
    {"asynchronous", get_asynchronous, nullptr, "Whether this client is running in async mode (for dask compatibility).",
     nullptr},
    {"scheduler_address", get_scheduler_address, nullptr, "Scheduler address this client is connected to.", nullptr},
    {"dashboard_address", get_dashboard_address, nullptr,
     "Dashboard URL, if known. Auto-detected from a `Scheduler` object or\n"
     "supplied via the `dashboard_address` constructor kwarg.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

void add_client_class(PyObject* module) {
  nb::object type = make_class(ClassSpec{kConstructor,
                                         "Unified client for submitting tasks to a scheduler.\n"
                                         "Works with both in-process (LocalCluster) and TCP schedulers.",
                                         sizeof(ClientObject), make, dealloc, methods(), g_properties, repr});
  // PyModule_AddObjectRef takes a reference of its own, so `type` can release its one normally on
  // success and on failure.
  if (PyModule_AddObjectRef(module, "Client", type.ptr()) < 0) raise_current();
}

}  // namespace zelkor::python
