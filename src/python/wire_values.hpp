#pragma once
// Values between Python and the wire: the serialization and deserialization
// callbacks a worker started from Python installs, and the rebuilding of
// received arrays as numpy arrays.
//
// Numeric arrays travel as the array header and one data buffer and come
// back as read-only numpy arrays over the received bytes. Any other Python
// object travels as a protocol-5 pickle whose out-of-band buffers are lent
// without a copy (the serialized value keeps their owners alive). Both
// callbacks run on any thread, with or without the interpreter lock, and take
// it themselves only for their Python steps.

#include <nanobind/nanobind.h>

#include "core/base/error.hpp"
#include "core/wire/array.hpp"
#include "core/wire/data_value.hpp"
#include "core/wire/values.hpp"
#include "worker/base/callbacks.hpp"

namespace zelkor::python::execution {

// A stored value to its serialized form. A Python object that cannot be
// pickled is an error (kWrongType) naming the pickler's exception; pickling
// never yields an empty header in its place. An out-of-band buffer that
// cannot be lent as flat bytes makes the whole value go in band rather than
// lose it.
core::Result<core::SerializedValue> serialize_python_value(const core::DataValue& value);

// A received or unspilled value to a stored one: array data when the header
// is an array header (without the interpreter lock), else the unpickled
// object; an unreadable pickle is logged and kept as raw bytes (the header).
// Owned buffers are handed to the unpickler without a copy.
core::DataValue deserialize_python_value(core::SerializedValue value);

// A numpy array for array data: the very array a task returned, or a new
// read-only array over owned bytes (each call a new array over the same
// bytes). Interpreter lock held; throws ErrorSet.
nanobind::object array_to_pyobject(const core::ArrayMeta& array);

class PythonSerializer final : public worker::SerializeFn {
 public:
  core::Result<core::SerializedValue> serialize(const core::DataValue& value) const override {
    return serialize_python_value(value);
  }
};

class PythonDeserializer final : public worker::DeserializeFn {
 public:
  core::DataValue deserialize(core::SerializedValue value) const override {
    return deserialize_python_value(std::move(value));
  }
};

}  // namespace zelkor::python::execution
