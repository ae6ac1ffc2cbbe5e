// Client methods that act on or look into the whole cluster: restart,
// close_worker, dump_state, get_scheduler_state and the notebook card. Each
// waits with the interpreter lock released; the waits end on their own
// (a reply, a lost connection or a time limit).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/cluster_control.hpp"
#include "client/html_card.hpp"
#include "client/state_queries.hpp"
#include "python/args.hpp"
#include "python/classes.hpp"
#include "python/client_class.hpp"
#include "python/client_ops.hpp"
#include "python/gil.hpp"

namespace zelkor::python {

namespace {

// Runs `fn` with the interpreter lock released and returns its result, or
// raises its error as the client's exception.
template <class Fn>
auto unlocked(Fn&& fn) {
  // Declared outside the block so that it outlives the release of the lock, which means the result
  // type must be default-constructible. `fn` must not touch Python objects, and the error is
  // raised only after the lock is back, since setting a Python exception needs it.
  decltype(fn()) result;
  {
    GilReleased released;
    result = fn();
  }
  return value_or_raise(std::move(result));
}

// ---- restart ----

const Params kRestart("restart", {{"timeout", "30.0"}});

// Holds the client exclusively for the whole wait, so other calls that borrow it, property reads
// included, raise RuntimeError until the restart ends.
PyObject* restart(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kRestart, args, nargs, kwnames);
    auto hold = borrow_exclusive(as_client(self)->flag);
    // Converted before the lock is released because it reads a Python object. The default of 30.0
    // also stands in kRestart; the two must be changed together.
    const double timeout = a.given(0) ? a.f64(0) : 30.0;
    client::Client& c = *as_client(self)->client;
    unlocked([&] { return client::restart_cluster(*c.shared(), c.backend(), timeout); });
    return nb::none();
  });
}

// ---- close_worker ----

const Params kCloseWorker("close_worker", {"worker", "reason"});

// A shared hold is enough, so this call can overlap property reads and other shared calls. An
// error from the request is raised; on success the caller gets None and no further detail.
PyObject* close_worker(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kCloseWorker, args, nargs, kwnames);
    auto hold = borrow_shared(as_client(self)->flag);
    std::string worker = a.str(0);
    std::string reason = a.str(1);
    value_or_raise(client::request_close_worker(*as_client(self)->client->shared(), as_client(self)->client->backend(), worker,
                                                       std::move(reason)));
    return nb::none();
  });
}

// ---- dump_state ----

const Params kDumpState("dump_state", {});

PyObject* dump_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kDumpState, args, nargs, kwnames);
    auto hold = borrow_shared(as_client(self)->flag);
    client::Client& c = *as_client(self)->client;
    // `unlocked` returns with the interpreter lock held again, so text_object can build the str
    // from its result.
    return text_object(unlocked([&] { return client::dump_scheduler_state(*c.shared(), c.backend()); }));
  });
}

// ---- get_scheduler_state ----

const Params kGetSchedulerState("get_scheduler_state", {{"keys", "None"}, {"workers", "None"}});

// Works for any range whose elements convert to std::string_view, explicitly or not, which lets
// keys, addresses and plain strings share it. An empty range gives an empty list, never None.
template <class Texts>
nb::list text_list(const Texts& texts) {
  nb::list out;
  for (const auto& text : texts) out.append(text_object(std::string_view(text)));
  return out;
}

// The dict's keys are what Python callers look up, so renaming one breaks them. `processing_on` is
// present even when the task is on no worker, and is then None.
nb::dict task_dict(const core::TaskStateInfo& t) {
  nb::dict d;
  d["key"] = text_object(t.key.view());
  d["state"] = text_object(t.state);
  d["who_wants"] = text_list(t.who_wants);
  d["who_has"] = text_list(t.who_has);
  d["waiters"] = text_list(t.waiters);
  d["dependencies"] = text_list(t.dependencies);
  d["dependents"] = text_list(t.dependents);
  d["processing_on"] = t.processing_on ? text_object(t.processing_on->view()) : nb::none();
  d["nbytes"] = nb::int_(t.nbytes);
  return d;
}

// `cpu_percent` and `last_seen_secs` become floats and the other figures ints. As in task_dict,
// the key names are part of what callers depend on.
nb::dict worker_dict(const core::WorkerStateInfo& w) {
  nb::dict d;
  d["address"] = text_object(w.address.view());
  d["processing"] = text_list(w.processing);
  d["has_what"] = text_list(w.has_what);
  d["nthreads"] = nb::int_(w.nthreads);
  d["cpu_percent"] = nb::float_(w.cpu_percent);
  d["memory_total"] = nb::int_(w.memory_total);
  d["memory_used"] = nb::int_(w.memory_used);
  d["data_count"] = nb::int_(w.data_count);
  d["spilled_count"] = nb::int_(w.spilled_count);
  d["spilled_bytes"] = nb::int_(w.spilled_bytes);
  d["executing_count"] = nb::int_(w.executing_count);
  d["last_seen_secs"] = nb::float_(w.last_seen_secs);
  return d;
}

// Runs in three stages: arguments are turned into C++ values under the lock, the query runs
// without it, and the reply is turned into dicts under it again. No Python object is touched in
// the middle stage.
PyObject* get_scheduler_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kGetSchedulerState, args, nargs, kwnames);
    auto hold = borrow_shared(as_client(self)->flag);
    std::vector<core::TaskKey> keys;
    // An omitted `keys` and an empty list both leave the vector empty, so the query cannot tell
    // them apart.
    if (auto given = a.optional_str_list(0)) keys.assign(given->begin(), given->end());
    // Despite its plural name, `workers` is a flag and not a list of addresses: workers=True asks
    // for the worker entries, and leaving it out gives false.
    const bool include_workers = a.present(1) && a.boolean(1);
    client::Client& c = *as_client(self)->client;
    // `keys` is moved into the query and must not be used below. The lambda may capture by
    // reference because it runs once, before this statement ends.
    core::SchedulerStateInfo info = unlocked(
        [&] { return client::query_scheduler_state(*c.shared(), c.backend(), std::move(keys), include_workers); });
    nb::list tasks;
    for (const auto& t : info.tasks) tasks.append(task_dict(t));
    nb::list workers;
    for (const auto& w : info.workers) workers.append(worker_dict(w));
    // Both entries are set in every result, so callers can index them without a check; a part with
    // nothing to report is an empty list.
    nb::dict out;
    out["tasks"] = tasks;
    out["workers"] = workers;
    return out;
  });
}

// ---- _repr_html_ ----

const Params kReprHtml("_repr_html_", {});

PyObject* repr_html(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kReprHtml, args, nargs, kwnames);
    auto hold = borrow_shared(as_client(self)->flag);
    ClientObject& object = *as_client(self);
    client::Client& c = *object.client;
    // Stays empty when the size query yields nothing. The card is still drawn, because a missing
    // size is passed on as an absent value and not raised.
    std::optional<client::ClusterFigures> figures;
    // A copy, so the cell's answer can be filled in below without altering the address the object
    // stores.
    std::optional<std::string> dashboard = object.dashboard_address;
    {
      // One release covers both possible waits. The values filled in here are plain C++ ones, and
      // the shared hold keeps close from running on the client meanwhile.
      GilReleased released;
      if (auto size = client::query_cluster_size(*c.shared(), c.backend()))
        figures = client::ClusterFigures{size->n_workers, size->total_threads, size->total_memory};
      // An in-process scheduler publishes its dashboard once it has started.
      if (!dashboard && object.dashboard_cell) dashboard = object.dashboard_cell->wait();
    }
    // Built after the block because creating the str needs the interpreter lock. `dashboard` and
    // `figures` may each be empty independently of the other.
    return text_object(client::client_card_html(c.scheduler_address(), dashboard, figures));
  });
}

}  // namespace

// kRestart serves twice: here it describes the method for the table, and in restart it binds the
// arguments, so both follow the same parameter list.
PyMethodDef client_restart_method() {
  return method_def(
      kRestart,
      "Restart the cluster: a soft, global reset of all computation state.\n\n"
      "The scheduler and every worker drop their tasks, in-flight work, stored and\n"
      "spilled data, telemetry and spans, while the workers and this client stay\n"
      "connected. The call blocks until every worker has acknowledged, then\n"
      "invalidates outstanding futures: gathering one raises CancelledError. It\n"
      "raises TimeoutError when the cluster does not finish within `timeout` seconds.\n\n"
      "Soft: worker processes are kept, so a task already running finishes and its\n"
      "result is discarded (each dispatch carries an identifier, so such a late\n"
      "result never lands on a key submitted again). Global: the state of every\n"
      "client is cleared, so the futures of other connected clients become invalid\n"
      "too. Logs are kept; spans and other telemetry are not.",
      restart);
}

PyMethodDef client_close_worker_method() {
  return method_def(kCloseWorker, "Request scheduler to close a worker", close_worker);
}

PyMethodDef client_dump_state_method() {
  return method_def(kDumpState, "Dump scheduler state (for debugging)", dump_state);
}

PyMethodDef client_get_scheduler_state_method() {
  return method_def(kGetSchedulerState, "Get structured scheduler state", get_scheduler_state);
}

// The method's Python name comes from kReprHtml; notebooks look up exactly `_repr_html_`.
PyMethodDef client_repr_html_method() {
  return method_def(
      kReprHtml,
      "Rich repr for Jupyter / IPython: a card with a header holding a prominent\n"
      "Dashboard button when the dashboard is known, compact cluster size stats and a\n"
      "low-emphasis, clipped scheduler address.\n\n"
      "The size is pulled with QuerySchedulerState; colours follow JupyterLab's CSS\n"
      "variables with light fallbacks. The reply is awaited for at most 1 s, so an\n"
      "unreachable scheduler degrades to a card with the header and the scheduler only.",
      repr_html);
}

}  // namespace zelkor::python
