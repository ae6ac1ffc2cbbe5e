#include "python/errors.hpp"

#include "python/args.hpp"

#include <exception>
#include <new>
#include <string>

namespace zelkor::python {

namespace {

// Error texts may quote outside bytes; undecodable ones become U+FFFD.
void set_error_text(PyObject* type, std::string_view text) noexcept {
  PyObject* value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (value == nullptr) return;  // MemoryError is set
  PyErr_SetObject(type, value);
  Py_DECREF(value);
}

}  // namespace

void raise(PyObject* type, std::string_view text) {
  set_error_text(type, text);
  throw ErrorSet{};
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
  Py_XDECREF(text);
  return out;
}

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const ErrorSet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without an exception set");
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_error_text(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

}  // namespace zelkor::python
