/*
 * Turns failures into pending Python exceptions and reads pending ones back as objects or text.
 * The functions that throw set the interpreter's error first and then throw ErrorSet, which
 * carries no data, so the thread's error indicator is the state both sides share. At the outer
 * edge set_error_from_current_exception maps whatever C++ exception arrives back onto that
 * indicator. Everything here touches Python objects and needs the interpreter lock.
 */
#include "python/errors.hpp"

#include "python/args.hpp"

#include <exception>
#include <new>
#include <string>

namespace zelkor::python {

// Error texts may quote outside bytes; undecodable ones become U+FFFD.
void set_protocol_error(PyObject* type, std::string_view text) noexcept {
  PyObject* value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (value == nullptr) return;  // MemoryError is set
  PyErr_SetObject(type, value);
  Py_DECREF(value);
}

void raise_protocol_error(PyObject* type, std::string_view text) {
  set_protocol_error(type, text);
  throw ErrorSet{};
}

void set_error(core::ErrorCode code, std::string_view text) noexcept {
  PyObject* type = nullptr;
  // exception_type throws ErrorSet when the cancelled class cannot be created; escaping this
  // noexcept function, it would end the process.
  try {
    type = exception_type(code);
  } catch (...) {
    return;  // the class could not be made: its exception is set
  }
  set_protocol_error(type, text);
}

void raise(core::ErrorCode code, std::string_view text) { raise_protocol_error(exception_type(code), text); }

void raise_exception(const nb::object& exception) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw ErrorSet{};
}

void name_argument_in_type_error(const char* name) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *traceback;
  // Fetching clears the indicator and hands over three references, so str() below runs with no
  // error pending. Each path out must restore or release them.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  if (text == nullptr) {
    // Restoring discards the error str() raised and consumes all three references.
    PyErr_Restore(type, value, traceback);
    return;
  }
  PyObject* named = PyUnicode_FromFormat("argument '%s': %U", name, text);
  Py_DECREF(text);
  // The formatting failure stays pending in place of the TypeError.
  if (named == nullptr) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return;
  }
  PyErr_SetObject(PyExc_TypeError, named);
  Py_DECREF(named);
  // The original error stays reachable as the cause.
  PyObject *new_type, *new_value, *new_traceback;
  // The new error is fetched and normalized because a cause can only be attached to an exception
  // instance. With name "key" and text "expected str" it reads "argument 'key': expected str".
  PyErr_Fetch(&new_type, &new_value, &new_traceback);
  PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
  PyException_SetCause(new_value, value);  // steals value
  PyErr_Restore(new_type, new_value, new_traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
}

PyObject* exception_type(core::ErrorCode code) {
  switch (code) {
    // Shares the final return with values outside the enumeration.
    case ErrorCode::kFailed: break;
    case ErrorCode::kConnectionLost: return PyExc_ConnectionError;
    case ErrorCode::kTimedOut: return PyExc_TimeoutError;
    case ErrorCode::kInvalidArgument: return PyExc_ValueError;
    case ErrorCode::kOutOfRange: return PyExc_OverflowError;
    case ErrorCode::kWrongType: return PyExc_TypeError;
    case ErrorCode::kUnsupported: return PyExc_NotImplementedError;
    case ErrorCode::kTooDeep: return PyExc_RecursionError;
    case ErrorCode::kCancelled: return cancelled_error_type();
  }
  return PyExc_RuntimeError;
}

void raise(const core::Error& error) { raise(error.code, error.message); }

PyObject* cancelled_error_type() {
  // Kept for the process; created under the interpreter lock.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewException("zelkor.CancelledError", PyExc_Exception, nullptr);
    // The pointer stays null on failure, so a later call tries again.
    if (type == nullptr) raise_current();
  }
  return type;
}

void raise_current() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without an exception set");
  throw ErrorSet{};
}

nb::object take_error() noexcept {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return {};
  PyErr_NormalizeException(&type, &value, &traceback);
  // Normalizing does not attach the traceback, which would be lost when released below.
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return nb::steal(value);
}

std::string exception_text(PyObject* value) {
  std::string out = convert::type_name(value) + ": ";
  PyObject* text = PyObject_Str(value);
  Py_ssize_t len = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text, &len) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    out += "<exception str() failed>";
  } else {
    out.append(utf8, static_cast<std::size_t>(len));
  }
  // utf8 points into memory owned by text, so this release must follow the append.
  Py_XDECREF(text);
  return out;
}

void set_error_from_current_exception() noexcept {
  try {
    // Rethrows the exception being handled, so a call outside a catch block would terminate. The
    // std::exception handler must come after the more specific ones, or it would take
    // std::bad_alloc too.
    throw;
  } catch (const ErrorSet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without an exception set");
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_error(ErrorCode::kFailed, e.what());
  } catch (...) {
    set_error(ErrorCode::kFailed, "unknown C++ exception");
  }
}

std::string pending_error_text() {
  nb::object error = take_error();
  return error ? exception_text(error.ptr()) : std::string("unknown error");
}

}  // namespace zelkor::python
