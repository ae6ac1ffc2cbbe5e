/*
 * Runs Python's gc.collect for the worker and turns Python exceptions into core::Result errors, so
 * callers need not deal with them.
 */
#include "python/garbage_collector.hpp"

#include "python/errors.hpp"
#include "python/gil.hpp"

namespace zelkor::python {

namespace {

core::Error pending_error() {
  nb::object error = take_error();
  if (!error) return core::Error("gc.collect failed without an exception");
  return core::Error(exception_text(error.ptr()));
}

}  // namespace

core::Result<std::uint64_t> PythonGarbageCollector::collect() const {
  if (!Py_IsInitialized()) return core::fail("no interpreter in this process");
  // Declared before the Python objects below, so they are destroyed first, while the lock is still
  // held.
  GilAcquire gil;
  nb::object gc = nb::steal(PyImport_ImportModule("gc"));
  if (!gc) return std::unexpected(pending_error());
  nb::object collected = nb::steal(PyObject_CallMethod(gc.ptr(), "collect", nullptr));
  if (!collected) return std::unexpected(pending_error());
  if (!PyLong_Check(collected.ptr())) return core::fail("gc.collect returned a non-integer");
  const unsigned long long count = PyLong_AsUnsignedLongLong(collected.ptr());
  // The conversion signals failure with the largest unsigned value, which is also a valid count;
  // only the error indicator tells them apart, for a negative number for instance.
  if (PyErr_Occurred()) return std::unexpected(pending_error());
  return static_cast<std::uint64_t>(count);
}

bool PythonGarbageCollector::releases_pending() const noexcept { return deferred_releases_pending(); }

void PythonGarbageCollector::give_back_releases() const {
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
  GilAcquire gil;  // gives them back as it takes the lock
}

}  // namespace zelkor::python
