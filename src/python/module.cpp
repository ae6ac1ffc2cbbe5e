// The extension's entry point and the module body: log output, attributes,
// the exception class and the functions, registered in a fixed order.
//
// The module is created once per process and kept: a second import (or an
// import after it was dropped from sys.modules) gets the same object, and
// nothing of the body runs twice.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "comm/ws/inner_tls.hpp"
#include "core/observe/log.hpp"
#include "core/scheduler/perf.hpp"
#include "python/args.hpp"
#include "python/client_class.hpp"
#include "python/errors.hpp"
#include "python/functions.hpp"
#include "python/future_class.hpp"
#include "python/scheduler_class.hpp"
#include "python/worker_class.hpp"
#include "worker/malloc_trim/malloc_settings.hpp"

namespace zelkor::python {

namespace {

constexpr std::int64_t kNoInterpreter = -1;
std::int64_t g_interpreter = kNoInterpreter;  // the first importer's id; the import lock guards it
PyObject* g_module = nullptr;                 // kept for the process

// With a per-module state size of 0 (rather than -1) Python calls the entry
// again on a later import instead of copying the first module's dict.
PyModuleDef g_definition = {PyModuleDef_HEAD_INIT, "zelkor._zelkor", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

void set_up_log_output() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (core::install_stderr_log_from_env()) {
      ZLOG_DEBUG("zelkor::python", "log output on standard error installed");
    }
  });
}

void add(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) raise_current();
  int status = PyModule_AddObjectRef(module, name, value);
  if (status < 0) raise_current();
}

const Params kEnableValidation("enable_validation", {"enabled"});

PyObject* enable_validation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    Args a(kEnableValidation, args, nargs, kwnames);
    core::scheduler::set_validation_enabled(a.boolean(0));
    return nb::none();
  });
}

void module_body(PyObject* module) {
  set_up_log_output();
  worker::configure_malloc_trim_threshold(worker::malloc_trim::MallocSettings::from_env().thresholds);
  add(module, "DEBUG_MODE", Py_False);
  nb::str sni(comm::ws::kInnerServerName.data(), comm::ws::kInnerServerName.size());
  add(module, "INNER_MTLS_SNI", sni.ptr());
  add_scheduler_class(module);
  add_worker_class(module);
  add_client_class(module);
  add_future_class(module);
  add(module, "CancelledError", cancelled_error_type());
  add_metrics_functions(module);
  add_tracing_functions(module);
  add_telemetry_function(module);
  add_validation_function(module);
  add_tls_function(module);
  add_order_function(module);
  add_funcname_function(module);
  add_waiting_functions(module);
  add_payload_function(module);

  // What `from zelkor._zelkor import *` re-exports into the package: every
  // name added above, in its order.
  nb::list names;
  PyObject* dict = PyModule_GetDict(module);
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &len);
    if (text == nullptr) raise_current();
    if (len >= 2 && text[0] == '_' && text[1] == '_') continue;
    names.append(nb::handle(key));
  }
  add(module, "__all__", names.ptr());
}

PyObject* module_entry() {
  std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return nullptr;
  if (g_interpreter != kNoInterpreter && g_interpreter != interpreter) {
    set_protocol_error(PyExc_ImportError, "zelkor does not support sub-interpreters");
    return nullptr;
  }
  if (g_module != nullptr) return Py_NewRef(g_module);

  PyObject* module = PyModule_Create(&g_definition);
  if (module == nullptr) return nullptr;
  nb::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, module);
  if (nb::detail::internals == nullptr) {
    Py_DECREF(module);
    return nullptr;
  }
  try {
    module_body(module);
  } catch (...) {
    set_error_from_current_exception();
    Py_DECREF(module);
    return nullptr;
  }
  g_interpreter = interpreter;
  g_module = Py_NewRef(module);
  return module;
}

}  // namespace

void add_validation_function(PyObject* module) {
  add_function(module, kEnableValidation,
               "Enable or disable scheduler state validation.\n\n"
               "When enabled, invariants are checked after every transition batch.",
               enable_validation);
}

}  // namespace zelkor::python

extern "C" NB_EXPORT PyObject* PyInit__zelkor();

extern "C" PyObject* PyInit__zelkor() {
  nanobind::detail::init_singletons();
  if (!nanobind::detail::nb_backend_init("_zelkor")) return nullptr;
  return zelkor::python::module_entry();
}
