#include "python/outside.hpp"

#include <array>

#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/payload_unpickling.hpp"

namespace zelkor::python {

namespace {

struct Location {
  const char* module;
  const char* attribute;
};

constexpr std::array<Location, 6> kLocations{{
    {"pickle", "dumps"},
    {"pickle", "loads"},
    {"cloudpickle", "dumps"},
    {"numpy", "ndarray"},
    {"dask.sizeof", "sizeof"},
    {"types", "SimpleNamespace"},
}};

struct ThreadLookups {
  std::array<PyObject*, kLocations.size()> found{};
  ~ThreadLookups() {
    for (PyObject* object : found) release_reference(object);
  }
};

thread_local ThreadLookups t_lookups;

// Imported by a task's road besides the modules of the lookups.
constexpr std::array<const char*, 1> kOtherTaskModules{"traceback"};

void import_for_tasks(const char* name) {
  nb::object module = nb::steal(PyImport_ImportModule(name));
  if (module) return;
  // An interrupt reaches the caller; a module that fails to import fails
  // again where a task uses it, with that task's error.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_current();
  PyErr_Clear();
}

}  // namespace

PyObject* outside(Outside which) {
  auto i = static_cast<std::size_t>(which);
  PyObject*& slot = t_lookups.found[i];
  if (slot == nullptr) {
    nb::object module = nb::steal(import_one_at_a_time(kLocations[i].module));
    if (!module) raise_current();
    PyObject* attribute = PyObject_GetAttrString(module.ptr(), kLocations[i].attribute);
    if (attribute == nullptr) raise_current();
    slot = attribute;
  }
  return slot;
}

void import_task_modules() {
  for (const Location& location : kLocations) import_for_tasks(location.module);
  for (const char* name : kOtherTaskModules) import_for_tasks(name);
}

}  // namespace zelkor::python
