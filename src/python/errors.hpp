#pragma once
// The one place where C++ failures become Python exceptions. Functions called
// from Python run inside `boundary`, so no C++ exception crosses into the
// interpreter unconverted; an error, from the layers below or found by the
// binding itself, is raised as the exception its code stands for
// (exception_type is the only map from codes to exception classes).

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace zelkor::python {

namespace nb = nanobind;
using core::ErrorCode;

// Thrown once a Python exception is set; the boundary returns null for it.
struct ErrorSet {};

// The exception an error code stands for: RuntimeError, ConnectionError,
// TimeoutError, ValueError, OverflowError, TypeError, NotImplementedError,
// RecursionError, zelkor.CancelledError.
PyObject* exception_type(core::ErrorCode code);
// Raises the exception the error's code stands for, with its text.
[[noreturn]] void raise(const core::Error& error);
[[noreturn]] void raise(core::ErrorCode code, std::string_view text);
// The same for a slot that reports failure by its return value (a
// constructor refused, the module's entry).
void set_error(core::ErrorCode code, std::string_view text) noexcept;
// Exceptions of the interpreter's own protocols, which no error code stands
// for: BufferError from a buffer export, ImportError from the module's
// entry. Sets `type` with `text` (and throws ErrorSet).
[[noreturn]] void raise_protocol_error(PyObject* type, std::string_view text);
void set_protocol_error(PyObject* type, std::string_view text) noexcept;
// Raises `exception`, an exception instance (a task's, as unpickled).
[[noreturn]] void raise_exception(const nb::object& exception);
// When the pending exception is a TypeError: replaces it with the TypeError
// "argument '<name>': <its text>", the original kept as the cause.
void name_argument_in_type_error(const char* name) noexcept;
// zelkor.CancelledError, created once with the module.
PyObject* cancelled_error_type();
// Throws ErrorSet for the Python exception already set (SystemError if none is).
[[noreturn]] void raise_current();

// Sets the Python exception for the C++ exception being handled: a pending
// Python error stays, nanobind's python_error is restored, std::bad_alloc
// becomes MemoryError and any other exception RuntimeError with its text.
void set_error_from_current_exception() noexcept;

// Gives back the deferred references (the interpreter lock is held here).
void drain_deferred_releases() noexcept;
// Whether references wait to be given back; any thread.
bool deferred_releases_pending() noexcept;

// Keeps the pending exception (if any) aside for its lifetime and puts it
// back at the end, so Python called meanwhile neither sees nor clears it.
class PendingErrorKept {
 public:
  PendingErrorKept() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~PendingErrorKept() { PyErr_Restore(type_, value_, traceback_); }
  PendingErrorKept(const PendingErrorKept&) = delete;
  PendingErrorKept& operator=(const PendingErrorKept&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// Takes the pending Python exception off the thread as its (normalized)
// value, with its traceback attached as __traceback__; null when none is set.
nb::object take_error() noexcept;

// An exception as messages embed it: its type's qualified name, ": " and
// str() of the value, or "<exception str() failed>" after the colon when
// str() itself fails. Leaves no Python error set.
std::string exception_text(PyObject* value);

// The pending exception's text (exception_text), taking it off the thread;
// "unknown error" when none is set.
std::string pending_error_text();

// Runs `fn` (returning nb::object) for a call from Python: a new reference,
// or null with the Python exception set.
template <class F>
PyObject* boundary(F&& fn) noexcept {
  drain_deferred_releases();
  try {
    nb::object result = fn();
    return result.release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

}  // namespace zelkor::python

#include <type_traits>
#include <utility>

namespace zelkor::python {

// The value, or the exception the error's code stands for.
template <class T>
T value_or_raise(core::Result<T> result) {
  if (!result) raise(result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace zelkor::python
