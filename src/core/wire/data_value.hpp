#pragma once
// A value a worker holds for a task: a foreign (Python) object, an array, or
// raw bytes. Variant order is fixed. A DataValue never travels; it becomes a
// SerializedValue through the serialization callbacks first.

#include <variant>

#include "core/wire/array.hpp"
#include "core/base/shared_bytes.hpp"
#include "core/wire/values.hpp"

namespace zelkor::core {

// One reference to an object of the embedding runtime.
struct PythonObject {
  ForeignRef object;
};

using DataValue = std::variant<PythonObject, ArrayMeta, Bytes>;

}  // namespace zelkor::core
