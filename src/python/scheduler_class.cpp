// The Scheduler class: argument checks, transport choice, the scheduler
// thread's start and its report, the live figures, wait_for_workers and an
// idempotent close.

#include "python/scheduler_class.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "comm/channel.hpp"
#include "comm/transport_choice.hpp"
#include "core/observe/log.hpp"
#include "python/classes.hpp"
#include "python/expander.hpp"
#include "python/gil.hpp"

namespace zelkor::python {

namespace {

using Clock = std::chrono::steady_clock;
using scheduler::process::DashboardAddress;
using scheduler::process::DashboardSettings;
using scheduler::process::Kick;
using scheduler::process::SchedulerStartInfo;
using scheduler::process::SchedulerStartReport;
using scheduler::process::SchedulerThreadInputs;
using Versions = std::map<std::string, std::string>;

// The state behind one Scheduler object. Python threads reach it only
// through the object's BorrowFlag: close takes it exclusively, so `shutdown`
// and `thread` need no lock of their own.
struct PyScheduler {
  core::SharedText address;
  std::shared_ptr<comm::Transport> transport;
  std::optional<std::string> ws_listen_address;
  // Empty once the kick is sent, which makes a second signal_shutdown do nothing.
  std::optional<runtime::OneshotSender<Kick>> shutdown;
  std::shared_ptr<DashboardAddress> dashboard;
  // Null only until the start report arrives; construct fills it before the Python object exists,
  // so the getters read through it without a check.
  std::shared_ptr<core::scheduler::SharedHandles> shared;
  // Must be joined or detached before it is destroyed, or the std::thread destructor terminates
  // the process. close_scheduler joins; dealloc and the guard in construct detach.
  std::optional<std::thread> thread;

  void signal_shutdown() {
    if (shutdown) shutdown->send(Kick{});
    shutdown.reset();
  }
};

// The allocator hands out raw memory for flag and impl: construct builds both in place and dealloc
// destroys them by hand.
struct SchedulerObject {
  PyObject_HEAD
  BorrowFlag flag;
  PyScheduler impl;
};

PyTypeObject* g_type = nullptr;  // kept for the process

SchedulerObject* as_scheduler(PyObject* self) { return reinterpret_cast<SchedulerObject*>(self); }

// ---- constructor pieces ----

// The interpreter's own version, "3.11.2" from "3.11.2 (main, ...)".
std::string python_version() {
  std::string_view text = Py_GetVersion();
  // Stops at the first character that is neither digit nor point, so a text starting with
  // "3.13.0rc1" yields "3.13.0".
  std::size_t end = 0;
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) ++end;
  return std::string(text.substr(0, end));
}

// Package name to __version__ for every imported top-level package outside
// the standard library. Never fails: a broken sys leaves what was read.
Versions version_snapshot() {
  Versions out{{"python", python_version()}};
  // Takes the pending Python error and logs it, so that the constructor goes on with no error set
  // and with the entries read so far.
  auto fail = [&] {
    nb::object error = take_error();
    std::string text = error ? exception_text(error.ptr()) : std::string("unknown error");
    ZLOG_WARN("zelkor::scheduler", "version snapshot of sys.modules failed: {}", text);
  };
  nb::object sys = nb::steal(PyImport_ImportModule("sys"));
  if (!sys) return fail(), out;
  nb::object stdlib = nb::steal(PyObject_GetAttrString(sys.ptr(), "stdlib_module_names"));
  if (!stdlib) return fail(), out;
  if (!PyAnySet_Check(stdlib.ptr())) {
    set_error(ErrorCode::kWrongType, "sys.stdlib_module_names is not a set");
    return fail(), out;
  }
  nb::object items = nb::steal(PyObject_GetIter(stdlib.ptr()));
  if (!items) return fail(), out;
  while (PyObject* item = PyIter_Next(items.ptr())) {
    const bool is_str = PyUnicode_Check(item);
    Py_DECREF(item);
    if (!is_str) {
      set_error(ErrorCode::kWrongType, "sys.stdlib_module_names holds a non-str member");
      return fail(), out;
    }
  }
  // PyIter_Next returns null both at the end and on an error; only the error indicator tells them
  // apart.
  if (PyErr_Occurred()) return fail(), out;
  nb::object modules = nb::steal(PyObject_GetAttrString(sys.ptr(), "modules"));
  if (!modules) return fail(), out;
  if (!PyDict_Check(modules.ptr())) {
    set_error(ErrorCode::kWrongType, "sys.modules is not a dict");
    return fail(), out;
  }
  // The loop walks a copy, so an import that changes sys.modules meanwhile cannot upset
  // PyDict_Next, and the copy keeps the borrowed names and modules alive.
  nb::object copy = nb::steal(PyDict_Copy(modules.ptr()));
  if (!copy) return fail(), out;
  PyObject *name, *module;
  Py_ssize_t pos = 0;
  while (PyDict_Next(copy.ptr(), &pos, &name, &module)) {
    // sys.modules may hold None or any other object under a name, and PyModule_GetDict below needs
    // a real module.
    if (!PyUnicode_Check(name) || !PyModule_Check(module)) continue;
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &len);
    if (text == nullptr) {
      PyErr_Clear();
      continue;
    }
    std::string_view key(text, static_cast<std::size_t>(len));
    // Leaves top-level public names: "numpy" stays, "numpy.linalg" and "__main__" are skipped.
    if (key.find('.') != std::string_view::npos || key.starts_with('_')) continue;
    int in_stdlib = PySet_Contains(stdlib.ptr(), name);
    // 1 means a standard library module and -1 a failed lookup; both skip the entry, and the
    // failure must be cleared before the next call.
    if (in_stdlib != 0) {
      if (in_stdlib < 0) PyErr_Clear();
      continue;
    }
    // Looks in the module's dict rather than getting the attribute, so no module-level __getattr__
    // runs. The result is borrowed.
    PyObject* version = PyDict_GetItemString(PyModule_GetDict(module), "__version__");
    if (version == nullptr || !PyUnicode_Check(version)) continue;
    const char* value = PyUnicode_AsUTF8AndSize(version, &len);
    if (value == nullptr) {
      PyErr_Clear();
      continue;
    }
    out.insert_or_assign(std::string(key), std::string(value, static_cast<std::size_t>(len)));
  }
  return out;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An IPv4 address and port, or a bracketed IPv6 address and port; no names.
bool is_socket_address(std::string_view text) {
  // The last colon splits off the port: "[::1]:8787" gives host "[::1]" and port "8787". An
  // unbracketed "::1:80" leaves "::1", which the IPv4 parse refuses.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view port = text.substr(colon + 1);
  // The length limit comes before std::stoul, so the number cannot overflow it; "99999" passes the
  // length test and fails the range.
  if (!all_digits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535) return false;
  std::string host(text.substr(0, colon));
  unsigned char buffer[16];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buffer) == 1;
  }
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1;
}

// A number as the shortest decimal that reads back as the same double, with
// neither exponent nor fraction part when it is whole: "5", "0.5", "1e-7"
// written out as "0.0000001".
std::string plain_number(double value) {
  // Also catches -0.0, which the format below would print as "-0".
  if (value == 0) return "0";
  if (std::trunc(value) == value) return fmt::format("{:.0f}", value);
  std::string text = fmt::format("{}", value);
  std::size_t e = text.find('e');
  if (e == std::string::npos) return text;
  std::string sign;
  std::string mantissa = text.substr(0, e);
  if (mantissa.front() == '-') sign = "-", mantissa.erase(0, 1);
  int exponent = std::atoi(text.c_str() + e + 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The point stands after the first digit of the mantissa.
  int point = 1 + exponent;
  // For 1e-7 the text is "1e-07": digits "1", exponent -7, point -6, so six zeros go before the
  // digit and the result is "0.0000001".
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  if (static_cast<std::size_t>(point) >= digits.size()) {
    return sign + digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  }
  return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
}

const Params kConstructor("Scheduler", {{"address", "None"},
                                        {"dashboard", "None"},
                                        {"dashboard_address", "None"},
                                        {"tls_cert", "None"},
                                        {"tls_key", "None"},
                                        {"tls_ca_file", "None"},
                                        {"ws_listen_address", "None"},
                                        {"ws_tls_cert", "None"},
                                        {"ws_tls_key", "None"},
                                        {"ws_tls_ca_file", "None"}});

struct SchedulerArgs {
  std::optional<std::string> address;
  std::optional<bool> dashboard;
  std::optional<std::string> dashboard_address;
  comm::TlsOptions tls;
  std::optional<std::string> ws_listen_address;
  comm::TlsOptions ws_tls;
};

// The indexes follow the order of kConstructor, so a parameter added or moved there has to be
// matched here.
SchedulerArgs bind_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a(kConstructor, args, nargs, kwnames);
  SchedulerArgs out;
  out.address = a.optional_str(0);
  if (a.present(1)) out.dashboard = a.boolean(1);
  out.dashboard_address = a.optional_str(2);
  out.tls.cert = a.optional_str(3);
  out.tls.key = a.optional_str(4);
  out.tls.ca_file = a.optional_str(5);
  out.ws_listen_address = a.optional_str(6);
  out.ws_tls.cert = a.optional_str(7);
  out.ws_tls.key = a.optional_str(8);
  out.ws_tls.ca_file = a.optional_str(9);
  return out;
}

// Starts the scheduler thread and waits for its report before the Python object is allocated, so a
// caller gets either a bound scheduler or an exception. Argument and transport failures are raised
// before a thread exists; after the start, each failure runs through the Detach guard.
PyObject* construct(PyObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    SchedulerArgs a = bind_args(args, nargs, kwnames);
    auto versions = std::make_shared<const Versions>(version_snapshot());

    std::shared_ptr<comm::Transport> main_transport;
    std::string bind_address;
    if (a.address) {
      main_transport = value_or_raise(comm::build_role_transport(comm::Role::Scheduler, *a.address, a.tls));
      bind_address = *a.address;
    } else {
      // Without an address the scheduler is reachable through an in-process channel, at an address
      // the transport makes up; the TLS options are still checked.
      value_or_raise(comm::check_in_process_tls(comm::Role::Scheduler, a.tls));
      main_transport = std::make_shared<comm::ChannelTransport>();
      bind_address = main_transport->new_address();
    }

    // Checked even with the dashboard off.
    const std::string dashboard_address = a.dashboard_address.value_or("127.0.0.1:8787");
    if (!is_socket_address(dashboard_address)) {
      raise(ErrorCode::kInvalidArgument, "Invalid dashboard address: invalid socket address syntax");
    }
    // Without an explicit choice the dashboard follows the address: off for Scheduler(), on when
    // an address is given.
    const bool dashboard_on = a.dashboard.value_or(a.address.has_value());
    auto dashboard = std::make_shared<DashboardAddress>();
    // The answer is already known with the dashboard off, so it is published before the thread
    // starts and a reader of dashboard_address need not wait for it.
    if (!dashboard_on) dashboard->publish(std::nullopt);

    std::shared_ptr<comm::Transport> ws_transport =
        value_or_raise(comm::build_ws_listen_transport(a.ws_listen_address, a.ws_tls));

    auto [report_tx, report_rx] = runtime::oneshot<SchedulerStartReport>();
    auto [shutdown_tx, shutdown_rx] = runtime::oneshot<Kick>();
    // Transport and dashboard are copied as shared pointers, since impl keeps its own share of
    // both. The third dashboard setting says that the address is the default, not the caller's.
    SchedulerThreadInputs inputs{std::move(report_tx), main_transport, bind_address, dashboard,
                                 std::move(shutdown_rx), versions,
                                 DashboardSettings{dashboard_on, dashboard_address, !a.dashboard_address},
                                 ws_transport, a.ws_listen_address, make_python_expander()};
    PyScheduler impl{{}, main_transport, std::nullopt, std::move(shutdown_tx), dashboard, nullptr, std::nullopt};
    try {
      // If the spawn throws, impl.thread stays empty, so impl can be destroyed without a join or
      // detach.
      impl.thread.emplace(scheduler::process::run_scheduler_thread, std::move(inputs));
    } catch (const std::system_error& e) {
      raise(ErrorCode::kFailed, fmt::format("failed to spawn thread: {}", e.what()));
    }
    // From here on a failure leaves the thread to end on its own.
    struct Detach {
      PyScheduler& impl;
      bool armed = true;
      // Declared after impl, the guard is destroyed first, so the thread is detached before impl's
      // std::thread is destroyed.
      ~Detach() {
        if (!armed) return;
        impl.signal_shutdown();
        impl.thread->detach();
      }
    } detach{impl};

    // The thread needs no interpreter lock before it reports.
    std::optional<SchedulerStartReport> report = report_rx.recv_blocking();
    if (!report) raise(ErrorCode::kFailed, "Scheduler thread died");
    if (auto* error = std::get_if<std::string>(&*report)) raise(ErrorCode::kFailed, *error);
    SchedulerStartInfo& info = std::get<SchedulerStartInfo>(*report);
    impl.address = std::move(info.address);
    impl.ws_listen_address = std::move(info.ws_listen_address);
    impl.shared = std::move(info.shared);

    PyObject* self = reinterpret_cast<PyTypeObject*>(type)->tp_alloc(reinterpret_cast<PyTypeObject*>(type), 0);
    if (self == nullptr) raise_current();
    // Must come before the move below: afterwards impl.thread would hold a std::thread that no
    // longer owns anything, and detaching that throws, here from a destructor.
    detach.armed = false;
    new (&as_scheduler(self)->flag) BorrowFlag();
    new (&as_scheduler(self)->impl) PyScheduler(std::move(impl));
    return nb::steal(self);
  });
}

PyObject* make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_with_tuple(construct, reinterpret_cast<PyObject*>(type), args, kwargs);
}

// The type is fetched first and released last because the instance holds a reference to it. After
// close the thread is empty, so nothing is detached.
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  SchedulerObject* object = as_scheduler(self);
  // Unjoined: the scheduler shuts down on its own thread.
  object->impl.signal_shutdown();
  if (object->impl.thread) object->impl.thread->detach();
  object->impl.~PyScheduler();
  object->flag.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- properties ----

template <class F>
PyObject* property(PyObject* self, F&& read) {
  return boundary([&]() -> nb::object {
    // The shared borrow lasts for the whole read, so close cannot run in between. Since close
    // empties only shutdown and thread, the properties stay readable afterwards.
    auto hold = borrow_shared(as_scheduler(self)->flag);
    return read(as_scheduler(self)->impl);
  });
}

nb::object optional_text(const std::optional<std::string>& value) {
  return value ? text_object(*value) : nb::none();
}

PyObject* get_address(PyObject* self, void*) {
  return property(self, [](PyScheduler& s) { return text_object(s.address.view()); });
}

PyObject* get_dashboard_address(PyObject* self, void*) {
  return property(self, [](PyScheduler& s) {
    std::optional<std::string> address;
    {
      // The wait can block until an address or its absence is published, so the interpreter lock
      // is let go; the Python text is made after it is taken back.
      GilReleased unlocked;
      address = s.dashboard->wait();
    }
    return optional_text(address);
  });
}

PyObject* get_ws_listen_address(PyObject* self, void*) {
  return property(self, [](PyScheduler& s) { return optional_text(s.ws_listen_address); });
}

PyObject* get_last_active_seconds(PyObject* self, void*) {
  return property(self, [](PyScheduler& s) -> nb::object {
    std::optional<std::uint64_t> last;
    {
      std::lock_guard lock(s.shared->last_activity_mutex);
      last = s.shared->last_activity_ns;
    }
    if (!last) return nb::none();
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
    // Clamped, since the unsigned difference would wrap if the recorded time were ahead of this
    // reading.
    const std::uint64_t elapsed = now > *last ? now - *last : 0;
    // Whole seconds and the rest are converted apart: 2,500,000,000 ns gives 2 + 0.5 = 2.5.
    return nb::float_(static_cast<double>(elapsed / 1'000'000'000u) +
                      static_cast<double>(elapsed % 1'000'000'000u) / 1e9);
  });
}

nb::object counter(const std::atomic<std::uint64_t>& value) {
  return nb::steal(PyLong_FromUnsignedLongLong(value.load(std::memory_order_relaxed)));
}

PyObject* get_n_tasks(PyObject* self, void*) {
  return property(self, [](PyScheduler& s) { return counter(s.shared->task_count); });
}

PyObject* get_total_tasks_seen(PyObject* self, void*) {
  return property(self, [](PyScheduler& s) { return counter(s.shared->compute_requests_issued); });
}

PyObject* get_n_workers(PyObject* self, void*) {
  return property(self, [](PyScheduler& s) { return counter(s.shared->worker_count); });
}

// ---- methods ----

const Params kWaitForWorkers("wait_for_workers", {"count", {"timeout", "None"}});

// Waits on the condition variable until worker_count_signal reaches count, without end when no
// timeout is given. The shared borrow is held throughout, so close cannot take the object during
// the wait.
PyObject* wait_for_workers(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kWaitForWorkers, args, nargs, kwnames);
    auto hold = borrow_shared(as_scheduler(self)->flag);
    PyScheduler& s = as_scheduler(self)->impl;
    const std::uint64_t count = a.u64(0);
    std::optional<double> timeout;
    std::optional<Clock::time_point> deadline;
    if (a.present(1)) {
      timeout = a.f64(1);
      if (std::isnan(*timeout) || std::isinf(*timeout) || *timeout < 0) {
        raise(ErrorCode::kInvalidArgument, "timeout must be a non-negative finite number");
      }
      if (*timeout == 0) timeout = 0.0;  // -0.0 is 0
      const Clock::time_point now = Clock::now();
      // The check is made in floating-point seconds before the cast, which would overflow the
      // clock's integer ticks for a timeout such as 1e300.
      const double room = std::chrono::duration<double>(Clock::time_point::max() - now).count();
      if (*timeout >= room) raise(ErrorCode::kOutOfRange, "timeout is too large to form a deadline");
      deadline = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout));
    }
    bool reached = false;
    {
      // Declared before the mutex lock and so destroyed after it: the mutex is released before
      // this thread waits for the interpreter lock.
      GilReleased unlocked;
      core::scheduler::SharedHandles& shared = *s.shared;
      std::unique_lock lock(shared.worker_count_mutex);
      while (true) {
        // Tested before the deadline, so a timeout of 0 succeeds when enough workers are already
        // there, and a count of 0 returns at once.
        if (shared.worker_count_signal >= count) {
          reached = true;
          break;
        }
        if (!deadline) {
          shared.worker_count_cv.wait(lock);
          continue;
        }
        if (Clock::now() >= *deadline) break;
        // A timeout that coincides with the last registration goes round once more and counts as
        // reached.
        if (shared.worker_count_cv.wait_until(lock, *deadline) == std::cv_status::timeout &&
            shared.worker_count_signal < count) {
          break;
        }
      }
    }
    // Only the branches with a deadline leave the loop unreached, so timeout holds a value here.
    if (!reached) {
      raise(ErrorCode::kTimedOut,
            fmt::format("Only {} of {} workers registered within {}s",
                        s.shared->worker_count.load(std::memory_order_relaxed), count, plain_number(*timeout)));
    }
    return nb::none();
  });
}

// Shared by close and the context manager's exit. The exclusive borrow lasts through the join, so
// no getter reads the object meanwhile; a second call finds shutdown and thread empty and does
// nothing.
void close_scheduler(PyObject* self) {
  auto hold = borrow_exclusive(as_scheduler(self)->flag);
  PyScheduler& s = as_scheduler(self)->impl;
  s.signal_shutdown();
  std::optional<std::thread> thread = std::move(s.thread);
  // Moving from an optional leaves it engaged, so it is emptied by hand; otherwise dealloc would
  // detach a thread that owns nothing, which throws.
  s.thread.reset();
  if (thread) {
    // Joining without the interpreter lock lets other Python threads run, and the scheduler thread
    // itself take the lock should it need it while ending.
    GilReleased unlocked;
    thread->join();
  }
}

const Params kClose("close", {});

PyObject* close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kClose, args, nargs, kwnames);
    close_scheduler(self);
    return nb::none();
  });
}

// Built at registration: the definitions use parameters of other files.
PyMethodDef* methods() {
  // Static because the type keeps pointers into the table for as long as it lives.
  static PyMethodDef defs[] = {
    method_def(kWaitForWorkers, "Wait until at least `count` workers have registered with the scheduler.",
               wait_for_workers),
    method_def(kClose,
               "Synchronously shut down the scheduler.\n\n"
               "Idempotent \xe2\x80\x94 second and later calls are no-ops. Releases the bound\n"
               "port (TCP listener / TLS acceptor) and lets per-worker resources\n"
               "(notably spill locks) get dropped before returning. Without it the\n"
               "listener lived until garbage collection dropped the object, which\n"
               "broke flows that bind the same port again right away.",
               close),
    enter_method(),
    exit_method<close_scheduler>(),
    {nullptr, nullptr, 0, nullptr},
  };
  return defs;
}

PyGetSetDef g_properties[] = {
    {"address", get_address, nullptr, "Get the scheduler address", nullptr},
    {"dashboard_address", get_dashboard_address, nullptr, "Get the dashboard address (if dashboard is enabled)",
     nullptr},
    {"ws_listen_address", get_ws_listen_address, nullptr,
     "Bound (port-resolved) WS listener address, or `None` if no\n`ws_listen_address` was passed at construction.",
     nullptr},
    {"last_active_seconds", get_last_active_seconds, nullptr,
     "Seconds since the scheduler last saw activity (a non-empty\n"
     "`transitions()` batch or an inbound dashboard request). Returns\n"
     "`None` if nothing has happened yet since the scheduler started.\n\n"
     "The package's Python half reads it to keep a host Dask cluster\n"
     "from being taken for idle while work runs here.",
     nullptr},
    {"n_tasks", get_n_tasks, nullptr,
     "Number of tasks currently tracked by the scheduler (live + memory +\n"
     "erred \xe2\x80\x94 anything that hasn't been forgotten yet). Cheap to read\n"
     "from any thread.",
     nullptr},
    {"total_tasks_seen", get_total_tasks_seen, nullptr,
     "Cumulative number of compute tasks dispatched by the scheduler. This is\n"
     "monotonic and feeds Dask-compatible task-total telemetry.",
     nullptr},
    {"n_workers", get_n_workers, nullptr,
     "Number of workers currently registered with the scheduler. Workers\n"
     "register asynchronously after `LocalCluster.__init__` returns, so this is\n"
     "how the cluster waits for the requested workers to come online before\n"
     "the cluster is handed back to the caller. Cheap to read from any thread.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

std::optional<HeldScheduler> hold_scheduler(PyObject* object) {
  // Compares the exact type, so an instance of a subclass would not be taken for a Scheduler;
  // before registration nothing matches.
  if (g_type == nullptr || Py_TYPE(object) != g_type) return std::nullopt;
  SchedulerObject* s = as_scheduler(object);
  auto hold = borrow_shared(s->flag);
  return HeldScheduler{std::move(hold), SchedulerEndpoint{s->impl.transport, s->impl.address, s->impl.dashboard}};
}

void add_scheduler_class(PyObject* module) {
  nb::object type = make_class(ClassSpec{kConstructor,
                                         "A unified scheduler that works with both in-process channels and TCP.",
                                         sizeof(SchedulerObject), make, dealloc, methods(), g_properties});
  // The reference of its own keeps the type's address valid for the comparison in hold_scheduler.
  if (g_type == nullptr) g_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(type.ptr()));
  if (PyModule_AddObjectRef(module, "Scheduler", type.ptr()) < 0) raise_current();
}

}  // namespace zelkor::python
