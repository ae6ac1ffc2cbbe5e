#include "python/outside.hpp"

#include <array>

#include "python/errors.hpp"
#include "python/gil.hpp"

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

}  // namespace

PyObject* outside(Outside which) {
  auto i = static_cast<std::size_t>(which);
  PyObject*& slot = t_lookups.found[i];
  if (slot == nullptr) {
    nb::object module = nb::steal(PyImport_ImportModule(kLocations[i].module));
    if (!module) raise_current();
    PyObject* attribute = PyObject_GetAttrString(module.ptr(), kLocations[i].attribute);
    if (attribute == nullptr) raise_current();
    slot = attribute;
  }
  return slot;
}

}  // namespace zelkor::python
