/*
 * Turns client failures into Python exceptions: the error's code picks a built-in type and its
 * message becomes the text, while the separate CancelledError type is created on first request and
 * reused afterwards.
 */
#include "python/client_errors.hpp"

#include "client/failure.hpp"

namespace zelkor::python {

void raise_client_error(const core::Error& error) {
  // A code without a case below ends up as RuntimeError.
  PyObject* type = PyExc_RuntimeError;
  switch (error.code) {
    case client::kConnectionError: type = PyExc_ConnectionError; break;
    case client::kTimeoutError: type = PyExc_TimeoutError; break;
    case client::kValueError: type = PyExc_ValueError; break;
    case client::kOverflowError: type = PyExc_OverflowError; break;
    default: break;
  }
  raise(type, error.message);
}

}  // namespace zelkor::python

namespace zelkor::python {

PyObject* cancelled_error_type() {
  // Kept for the process; created under the interpreter lock.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewException("zelkor.CancelledError", PyExc_Exception, nullptr);
    if (type == nullptr) raise_current();
  }
  return type;
}

}  // namespace zelkor::python
