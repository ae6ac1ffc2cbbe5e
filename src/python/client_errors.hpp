#pragma once
// The one place where a client failure (an error carrying one of the codes
// of client/failure.hpp) becomes its Python exception.

#include <nanobind/nanobind.h>

#include <utility>

#include "core/base/error.hpp"
#include "python/errors.hpp"

namespace zelkor::python {

// Raises the exception the error's code stands for, with its text.
[[noreturn]] void raise_client_error(const core::Error& error);

template <class T>
T client_value_or_raise(core::Result<T> result) {
  if (!result) raise_client_error(result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// zelkor.CancelledError, created once with the module.
PyObject* cancelled_error_type();

}  // namespace zelkor::python
