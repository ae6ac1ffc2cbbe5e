#include "python/errors.hpp"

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
