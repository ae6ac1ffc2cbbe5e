#pragma once
// ValueCodec: the two value callbacks the storage paths need from the
// worker (the embedding runtime fills them in; tests give fakes). Both may
// be called from any thread, with or without the interpreter lock held;
// an implementation takes the lock itself when it needs it.

#include "core/base/error.hpp"
#include "core/wire/data_value.hpp"
#include "core/wire/values.hpp"

namespace zelkor::worker {

class ValueCodec {
 public:
  virtual ~ValueCodec() = default;
  // A value that cannot be serialized is an error, never an empty header.
  virtual core::Result<core::SerializedValue> serialize(const core::DataValue& value) const = 0;
  // `value` holds a header and owned buffers only.
  virtual core::Result<core::DataValue> deserialize(core::SerializedValue value) const = 0;
};

}  // namespace zelkor::worker
