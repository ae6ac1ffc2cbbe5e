#include "python/start_event.hpp"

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
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* result = PyObject_CallMethod(event, "set", nullptr);
  if (result == nullptr) PyErr_Clear();
  Py_XDECREF(result);
  Py_DECREF(event);
  PyErr_Restore(type, value, traceback);
}

}  // namespace zelkor::python
