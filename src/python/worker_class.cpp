// The Worker class: argument checks, the start of the worker thread and the
// wait for its outcome, read access to the worker's state, and stopping or
// waiting for the thread.

#include "python/worker_class.hpp"

#include <chrono>
#include <cmath>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "comm/transport_choice.hpp"
#include "core/worker/io_figures.hpp"
#include "python/classes.hpp"
#include "python/execution.hpp"
#include "python/garbage_collector.hpp"
#include "python/outside.hpp"
#include "python/scheduler_class.hpp"
#include "python/wire_values.hpp"
#include "python/gil.hpp"
#include "python/start_event.hpp"
#include "worker/process/worker_thread.hpp"

namespace zelkor::python {

namespace {

using Kick = std::monostate;
using worker::process::kMaxConnectTimeout;
using worker::process::WorkerHandOver;
using worker::process::WorkerThreadInputs;

// The state behind one Worker object; its calls are ordered by the object's
// BorrowFlag, so the fields need no lock of their own.
struct PyWorker {
  // Set in construct and not changed after, so get_address reads it without the state lock.
  std::string address;
  // Networked workers only; taken by the first close.
  std::optional<runtime::OneshotSender<Kick>> shutdown;
  // Empty once joined. While it holds a running thread, that thread must be joined or detached
  // before PyWorker goes, because destroying a joinable std::thread ends the process.
  std::optional<std::thread> thread;
  // Taken by the first wait_closed.
  runtime::Receiver<Kick> exit_notice;
  // Neither close nor join drops this, so the properties can still be read after the thread has
  // ended.
  std::shared_ptr<worker::WorkerStateCell> state;

  void join() {
    std::optional<std::thread> t = std::move(thread);
    // Moving out of an optional leaves it engaged around an empty thread, so this reset is what
    // marks the thread as taken. Without it dealloc would call detach() on an empty thread, which
    // throws. A second join finds nothing and returns at once.
    thread.reset();
    if (!t) return;
    // The worker thread may need the interpreter lock to finish its Python work, so joining it
    // with the lock held could hang both.
    GilReleased unlocked;
    t->join();
  }
};

// tp_alloc gives only memory, so construct builds flag and impl with placement new and dealloc
// destroys them by hand. A new field with a constructor needs both steps.
struct WorkerObject {
  PyObject_HEAD
  BorrowFlag flag;
  PyWorker impl;
};

WorkerObject* as_worker(PyObject* self) { return reinterpret_cast<WorkerObject*>(self); }

const Params kConstructor("Worker", {"scheduler",
                                     {"nthreads", "1"},
                                     {"listen_address", "\"127.0.0.1:0\""},
                                     {"memory_limit", "None"},
                                     {"tls_cert", "None"},
                                     {"tls_key", "None"},
                                     {"tls_ca_file", "None"},
                                     {"connect_timeout", "5.0"},
                                     {"spill_dir", "None"},
                                     {"tls_server_name_override", "None"}});

void check_connect_timeout(double seconds) {
  // NaN compares false with both limits, so isfinite has to catch it. 0 passes; -0.5 and 2^64
  // itself are refused.
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= kMaxConnectTimeout) {
    raise(ErrorCode::kInvalidArgument, "connect_timeout must be a non-negative finite number of seconds below 2^64");
  }
}

// Works in a fixed order: read the arguments, choose the transport, fill the thread's inputs,
// start the thread, wait for its outcome, and only then allocate the Python object. A failed start
// therefore leaves no half-made Worker; until the end the state lives in the local impl.
PyObject* construct(PyObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kConstructor, args, nargs, kwnames);
    worker::WorkerConfig config;
    config.nthreads = a.u64_or(1, 1);
    std::string listen_address = a.given(2) ? a.str(2) : std::string("127.0.0.1:0");
    config.memory_limit = a.optional_u64(3);
    comm::TlsOptions tls;
    tls.cert = a.optional_str(4);
    tls.key = a.optional_str(5);
    tls.ca_file = a.optional_str(6);
    const double connect_timeout = a.given(7) ? a.f64(7) : 5.0;
    if (auto spill_dir = a.optional_str(8)) config.spill_dir = *spill_dir;
    tls.server_name_override = a.optional_str(9);

    WorkerThreadInputs in;
    std::optional<HeldScheduler> held = hold_scheduler(a[0]);
    // In process, the transport and both addresses come from the Scheduler object. listen_address
    // and connect_timeout were converted above but have no effect, so a connect_timeout of -1 is
    // not refused on this path.
    if (held) {
      value_or_raise(comm::check_in_process_tls(comm::Role::Worker, tls));
      in.transport = held->endpoint.transport;
      in.scheduler_address = held->endpoint.address.str();
      config.listen_address = in.transport->new_address();
    } else if (PyUnicode_Check(a[0])) {
      in.scheduler_address = convert::to_str(a[0]);
      value_or_raise(comm::check_listen_scheme(in.scheduler_address, listen_address));
      check_connect_timeout(connect_timeout);
      in.transport =
          value_or_raise(comm::build_role_transport(comm::Role::Worker, in.scheduler_address, tls));
      config.listen_address = std::move(listen_address);
      // Decides whether the shutdown channel is made below, and through it whether close can stop
      // this worker.
      config.networked = true;
      in.connect_timeout = connect_timeout;
    } else {
      raise(ErrorCode::kWrongType, "scheduler must be a Scheduler object or a string address");
    }
    in.config = std::move(config);

    nb::object threading = nb::steal(PyImport_ImportModule("threading"));
    if (!threading) raise_current();
    nb::object event = nb::steal(PyObject_CallMethod(threading.ptr(), "Event", nullptr));
    if (!event) raise_current();
    // Before the worker registers: its first tasks would otherwise wait for
    // these imports, made by several executor threads at once.
    import_task_modules();

    PyWorker impl;
    // Owned by both the thread and this call, so the thread can still write its outcome after the
    // constructor has raised, for example on Ctrl-C during the wait.
    auto hand_over = std::make_shared<WorkerHandOver>();
    in.hand_over = hand_over;
    in.start = worker::process::StartSignal([started = std::make_shared<StartEvent>(event.ptr())] { started->set(); });
    in.hooks.execute = std::make_shared<execution::PythonExecutor>();
    in.hooks.serialize = std::make_shared<execution::PythonSerializer>();
    in.hooks.deserialize = std::make_shared<execution::PythonDeserializer>();
    // Collections under memory pressure (ZELKOR_PYTHON_GC_ON_PRESSURE) run in
    // this interpreter.
    in.hooks.garbage_collector = std::make_shared<PythonGarbageCollector>();
    auto [exit_tx, exit_rx] = runtime::unbounded_queue<Kick>();
    in.exit = std::move(exit_tx);
    impl.exit_notice = std::move(exit_rx);
    if (in.config.networked) {
      auto [shutdown_tx, shutdown_rx] = runtime::oneshot<Kick>();
      impl.shutdown = std::move(shutdown_tx);
      in.shutdown = std::move(shutdown_rx);
    }
    try {
      // The inputs are given away here, so nothing below may use them; what the constructor still
      // needs is in impl, event and hand_over. If the thread cannot start, impl.thread stays empty
      // and there is nothing to detach.
      impl.thread.emplace(worker::process::run_worker_thread, std::move(in));
    } catch (const std::system_error& e) {
      raise(ErrorCode::kFailed, fmt::format("failed to spawn thread: {}", e.what()));
    }
    // From here on a failure leaves the thread running on its own: a
    // networked one stops once it sees its shutdown sender gone.
    struct Detach {
      PyWorker& impl;
      bool armed = true;
      // Runs before impl is destroyed, since detach is declared after it, so the thread is no
      // longer joinable when impl goes. Otherwise an exception below would end the process in
      // std::thread's destructor.
      ~Detach() {
        if (armed && impl.thread) impl.thread->detach();
      }
    } detach{impl};

    // Interruptible: the interpreter lock is released inside wait().
    nb::object waited = nb::steal(PyObject_CallMethod(event.ptr(), "wait", nullptr));
    if (!waited) raise_current();
    {
      // The outcome comes from another thread, so it is read under the mutex. An empty one means
      // the start failed, and the raise detaches the thread on its way out.
      std::lock_guard lock(hand_over->mutex);
      if (hand_over->outcome.empty()) raise(ErrorCode::kFailed, "Failed to start worker");
      impl.address = hand_over->outcome;
      impl.state = std::move(hand_over->state);
    }
    PyObject* self = reinterpret_cast<PyTypeObject*>(type)->tp_alloc(reinterpret_cast<PyTypeObject*>(type), 0);
    if (self == nullptr) raise_current();
    // Disarmed only after the allocation, since a failure there must still detach the thread. It
    // must also come before impl is moved: the move leaves impl.thread engaged around an empty
    // thread, and detach() on that would throw from a destructor.
    detach.armed = false;
    new (&as_worker(self)->flag) BorrowFlag();
    new (&as_worker(self)->impl) PyWorker(std::move(impl));
    return nb::steal(self);
  });
}

PyObject* make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_with_tuple(construct, reinterpret_cast<PyObject*>(type), args, kwargs);
}

void dealloc(PyObject* self) {
  // Read first, because the object is gone after tp_free. The last line gives back the reference
  // that an instance of a heap type holds on its type.
  PyTypeObject* type = Py_TYPE(self);
  WorkerObject* object = as_worker(self);
  // Detached; dropping the shutdown sender stops a networked worker.
  if (object->impl.thread) object->impl.thread->detach();
  object->impl.~PyWorker();
  object->flag.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- properties ----

// Copies what `read` takes from the state under its lock, with the
// interpreter lock released, then builds the Python value from the copy.
template <class Read, class Build>
PyObject* state_property(PyObject* self, Read&& read, Build&& build) {
  // `read` runs without the interpreter lock, so it must not touch Python objects. It must return
  // a value that owns its data, because the guard is gone by the time `build` runs.
  return boundary([&]() -> nb::object {
    auto hold = borrow_shared(as_worker(self)->flag);
    const PyWorker& w = as_worker(self)->impl;
    decltype(read(std::declval<worker::WorkerStateView>())) copy;
    {
      // Declared before the guard and so destroyed after it: the state lock is let go before the
      // interpreter lock is taken back. The reverse could deadlock with a thread that holds the
      // interpreter lock and waits for the state.
      GilReleased unlocked;
      worker::StateGuard guard = w.state->lock_blocking();
      copy = read(*guard);
    }
    return build(copy);
  });
}

template <class Read>
PyObject* u64_property(PyObject* self, Read&& read) {
  return state_property(
      self, [&](worker::WorkerStateView s) -> std::uint64_t { return read(s); },
      [](std::uint64_t v) { return nb::steal(PyLong_FromUnsignedLongLong(v)); });
}

// Copies the keys alone, so the time spent under the state lock does not grow with the size of the
// stored values.
template <class Map>
std::vector<core::TaskKey> keys_of(const Map& map) {
  std::vector<core::TaskKey> out;
  out.reserve(map.size());
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

nb::object key_list(const std::vector<core::TaskKey>& keys) {
  nb::list out;
  for (const core::TaskKey& key : keys) out.append(text_object(key.view()));
  return out;
}

PyObject* get_address(PyObject* self, void*) {
  return boundary([&]() -> nb::object {
    auto hold = borrow_shared(as_worker(self)->flag);
    return text_object(as_worker(self)->impl.address);
  });
}

PyObject* get_data_keys(PyObject* self, void*) {
  return state_property(self, [](worker::WorkerStateView s) { return keys_of(s.data()); }, key_list);
}

PyObject* get_spilled_keys(PyObject* self, void*) {
  return state_property(self, [](worker::WorkerStateView s) { return keys_of(s.spilled()); }, key_list);
}

PyObject* get_memory_used(PyObject* self, void*) {
  return u64_property(self, [](worker::WorkerStateView s) { return s.managed_bytes(); });
}

PyObject* get_memory_limit(PyObject* self, void*) {
  return state_property(
      self, [](worker::WorkerStateView s) { return s.memory_limit(); },
      [](const std::optional<std::uint64_t>& v) {
        // Tests for presence, not for the number: a limit of 0 gives 0, and an absent one gives
        // None.
        return v ? nb::steal(PyLong_FromUnsignedLongLong(*v)) : nb::none();
      });
}

PyObject* get_paused(PyObject* self, void*) {
  return state_property(
      self, [](worker::WorkerStateView s) { return s.paused(); }, [](bool v) { return nb::bool_(v); });
}

PyObject* get_pause_count(PyObject* self, void*) {
  return u64_property(self, [](worker::WorkerStateView s) { return s.pause_count(); });
}

PyObject* get_waiting_on_disk_count(PyObject* self, void*) {
  return u64_property(self, [](worker::WorkerStateView s) { return s.waiting_on_disk().size(); });
}

PyObject* get_ready_count(PyObject* self, void*) {
  return u64_property(self, [](worker::WorkerStateView s) { return s.ready().size(); });
}

PyObject* get_executing_count(PyObject* self, void*) {
  return u64_property(self, [](worker::WorkerStateView s) { return s.executing().size(); });
}

PyObject* get_spill_directory(PyObject* self, void*) {
  return state_property(
      self, [](worker::WorkerStateView s) { return s.spill_dir(); },
      [](const std::optional<std::string>& v) { return v ? text_object(*v) : nb::none(); });
}

nb::object figure_dict(const std::vector<core::worker::NamedFigure>& figures) {
  nb::dict out;
  for (const core::worker::NamedFigure& f : figures) {
    nb::object value = std::holds_alternative<double>(f.value)
                           ? nb::steal(PyFloat_FromDouble(std::get<double>(f.value)))
                           : nb::steal(PyLong_FromUnsignedLongLong(std::get<std::uint64_t>(f.value)));
    nb::object key = text_object(f.name);
    // A figure that cannot be converted or stored is left out and the others still reach the
    // caller. The error is cleared because a result must not be returned with an exception
    // pending.
    if (!value || !key || PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) PyErr_Clear();
  }
  return out;
}

PyObject* get_spill_metrics(PyObject* self, void*) {
  return state_property(self, core::worker::spill_figures, figure_dict);
}

PyObject* get_transfer_metrics(PyObject* self, void*) {
  return state_property(self, core::worker::receive_figures, figure_dict);
}

// ---- methods ----

void close_worker(PyObject* self) {
  // Also serves the exit method, so leaving a with block stops a networked worker just as close()
  // does.
  auto hold = borrow_exclusive(as_worker(self)->flag);
  PyWorker& w = as_worker(self)->impl;
  // An in-process worker has no stop of its own: it ends with its scheduler.
  if (!w.shutdown) return;
  // The sender is dropped after the message, so a later close returns at the check above without
  // joining again.
  w.shutdown->send(Kick{});
  w.shutdown.reset();
  w.join();
}

const Params kClose("close", {});

PyObject* close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kClose, args, nargs, kwnames);
    close_worker(self);
    return nb::none();
  });
}

const Params kJoin("join", {});

PyObject* join(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kJoin, args, nargs, kwnames);
    auto hold = borrow_exclusive(as_worker(self)->flag);
    // Sends no stop: on a networked worker this blocks until something else ends it, and signals
    // are not checked meanwhile.
    as_worker(self)->impl.join();
    return nb::none();
  });
}

const Params kWaitClosed("wait_closed", {});

PyObject* wait_closed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kWaitClosed, args, nargs, kwnames);
    auto hold = borrow_exclusive(as_worker(self)->flag);
    PyWorker& w = as_worker(self)->impl;
    // Taken out of the object, so a later call skips the polling and goes straight to the join.
    runtime::Receiver<Kick> notice = std::move(w.exit_notice);
    if (notice) {
      while (true) {
        // Needs the interpreter lock, which is back by now because GilReleased ends with each
        // round. With rounds of about 100 ms, Ctrl-C is noticed soon after it is pressed.
        if (PyErr_CheckSignals() < 0) raise_current();
        auto got = notice.try_recv();
        // A message or a closed channel ends the wait, while a queue that is merely empty goes
        // round again. A sender lost without a message thus cannot keep the caller polling.
        if (got || got.error() == runtime::TryRecvError::Closed) break;
        GilReleased unlocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      notice.reset();
    }
    w.join();
    return nb::none();
  });
}

// Built at registration: the definitions use parameters of other files.
PyMethodDef* methods() {
  // Static because Python keeps pointers into the table, which must outlive the class. The null
  // entry marks its end.
  static PyMethodDef defs[] = {
    method_def(kClose,
               "Close the worker and stop the background thread.\n\n"
               "TCP workers have an explicit shutdown channel; signal it and join.\n"
               "Channel workers have no per-worker shutdown \xe2\x80\x94 they exit when their\n"
               "scheduler connection drops, so the caller must close the scheduler\n"
               "first and then call `join()` (or `wait_closed`) to wait for cleanup.",
               close),
    method_def(kJoin,
               "Join the worker's runtime thread, blocking until it exits.\n\n"
               "For channel workers this only returns once the scheduler has been\n"
               "closed (since that's what triggers the worker to exit).",
               join),
    method_def(kWaitClosed,
               "Wait for the worker to be closed (e.g., by a remote close request from the scheduler).\n"
               "This blocks until the worker's background thread exits.\n"
               "Releases the GIL while waiting but checks for Ctrl-C periodically.",
               wait_closed),
    enter_method(),
    exit_method<close_worker>(),
    {nullptr, nullptr, 0, nullptr},
  };
  return defs;
}

// The setters are all null, which makes these attributes read-only from Python. The table must
// outlive the class, and the entry with a null name ends it.
PyGetSetDef g_properties[] = {
    {"address", get_address, nullptr, "", nullptr},
    {"data_keys", get_data_keys, nullptr, "Get the keys of data currently stored in memory.", nullptr},
    {"spilled_keys", get_spilled_keys, nullptr, "Get the keys of data currently spilled to disk.", nullptr},
    {"memory_used", get_memory_used, nullptr, "Get current memory usage in bytes.", nullptr},
    {"memory_limit", get_memory_limit, nullptr, "Get memory limit in bytes (None if unlimited).", nullptr},
    {"paused", get_paused, nullptr, "Check if worker is paused due to memory pressure.", nullptr},
    {"pause_count", get_pause_count, nullptr, "Get count of pause events (for detecting thrashing).", nullptr},
    {"waiting_on_disk_count", get_waiting_on_disk_count, nullptr,
     "Get count of tasks waiting on disk (all deps local but some spilled).", nullptr},
    {"ready_count", get_ready_count, nullptr, "Get count of tasks in ready queue.", nullptr},
    {"executing_count", get_executing_count, nullptr, "Get count of tasks currently executing.", nullptr},
    {"spill_directory", get_spill_directory, nullptr, "Get the spill directory path (None if no memory limit).",
     nullptr},
    {"spill_metrics", get_spill_metrics, nullptr, "Get detailed spill/unspill metrics.", nullptr},
    {"transfer_metrics", get_transfer_metrics, nullptr,
     "Get transfer metrics for this worker.\n\n"
     "Only receive-side counters are exposed here \xe2\x80\x94 send-side numbers are\n"
     "tracked in the transfer pipeline (outside this state lock) and are\n"
     "reported via the scheduler heartbeat (visible in `zelkor observe workers`).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

void add_worker_class(PyObject* module) {
  nb::object type = make_class(ClassSpec{kConstructor,
                                         "A unified worker that executes tasks assigned by a scheduler.\n"
                                         "Works with both in-process (Scheduler) and TCP schedulers.",
                                         sizeof(WorkerObject), make, dealloc, methods(), g_properties});
  // The module takes a reference of its own, so `type` can release its reference when this
  // function returns.
  if (PyModule_AddObjectRef(module, "Worker", type.ptr()) < 0) raise_current();
}

}  // namespace zelkor::python
