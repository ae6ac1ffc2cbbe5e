#pragma once
// Pickling of task functions, argument tuples and other values, and the way
// back from serialized values and task error payloads to Python objects.
// Every function runs with the interpreter lock held and none releases it;
// a failure throws ErrorSet with the Python exception set.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>

#include "core/base/shared_bytes.hpp"
#include "core/wire/values.hpp"

namespace zelkor::python::serialization {

namespace nb = nanobind;

// New references to this thread's pickle.dumps and cloudpickle.dumps.
nb::object pickle_dumps();
nb::object cloudpickle_dumps();

// A callable's pickle with the default protocol: plain pickle (a reference
// an importing worker resolves), unless that fails or the pickle mentions
// "__main__" anywhere, in which case cloudpickle pickles it by value.
nb::bytes dumps_func(PyObject* callable);

// dumps_func through the process-wide cache of function pickles (see
// func_cache.cpp); counts a hit or a miss in the Python counters.
core::SharedBytes get_or_serialize_func(PyObject* callable);

// A value's pickle with the default protocol, by cloudpickle when plain
// pickle refuses it.
nb::bytes dumps_value(PyObject* value);

// Unpickles `header` with `buffers` (a list of buffer objects) as its
// out-of-band buffers; then, after a debug event, without them; then with
// cloudpickle. The last attempt's exception is the one raised.
nb::object loads_pickle(std::span<const std::uint8_t> header, nb::handle buffers);

// loads_pickle over copies of the value's data buffers (the zero-copy ones
// when there are any, else the owned ones).
nb::object loads_value(const core::SerializedValue& value);

// The exception a task error payload stands for, ready to be raised: what
// cloudpickle loads from it (an exception class is instantiated without
// arguments), or a RuntimeError whose text is the payload read as UTF-8 when
// it does not unpickle. Without cloudpickle, the import error itself. An
// exception that is no Exception (SystemExit, KeyboardInterrupt) becomes the
// cause of a RuntimeError "The task raised {its text}": raised as it is, a
// task's sys.exit() would end the caller's process past its `except
// Exception`.
nb::object loads_exception(std::span<const std::uint8_t> payload);

}  // namespace zelkor::python::serialization
