#include "python/start_event.hpp"

#include "python/errors.hpp"
#include "python/gil.hpp"

namespace zelkor::python {

StartEvent::StartEvent(PyObject* event) noexcept : event_(Py_NewRef(event)) {}

void StartEvent::set() noexcept {
  if (event_ == nullptr) return;
  PyObject* event = event_;
  event_ = nullptr;
  // The interpreter is gone or going: nobody waits any more, and taking its
  // lock would stop this thread for good.
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
  GilAcquire gil;
  // The caller may be unwinding with its own exception set: keep it.
  PendingErrorKept kept;
  PyObject* result = PyObject_CallMethod(event, "set", nullptr);
  if (result == nullptr) PyErr_Clear();
  Py_XDECREF(result);
  Py_DECREF(event);
}

}  // namespace zelkor::python
