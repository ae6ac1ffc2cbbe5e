#pragma once
// The three callbacks through which the worker runtime reaches task
// execution and value conversion, and the built-in versions that need no
// embedded interpreter. The embedding module installs its own before the
// worker runs.
//
// Every callback object is shared by reference and called from several
// threads at once (executor threads, the worker's event loop), so
// implementations are thread-safe. A value that cannot be serialized is an
// error, never an empty value that a reader would take for data; the others
// report their own failures in their result.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/base/collections.hpp"
#include "core/base/error.hpp"
#include "core/base/types.hpp"
#include "core/wire/data_value.hpp"
#include "core/wire/messages/records.hpp"

namespace zelkor::worker {

using core::DataValue;
using core::SerializedValue;
using core::TaskKey;

struct Finished {
  DataValue value;
  // The timed phases the callback recorded.
  std::vector<core::Startstop> startstops{};
  // The value's size as the callback measured it.
  std::uint64_t nbytes = 0;
  std::uint64_t thread_id = 0;
};

struct Erred {
  core::Bytes exception;  // the serialized exception
  std::string traceback;
};

// Alternative order is fixed.
using ExecuteOutcome = std::variant<Finished, Erred>;

class ExecuteFn {
 public:
  virtual ~ExecuteFn() = default;
  // Runs one task. Called on an executor thread that holds no lock; every
  // failure of the task comes back as Erred.
  virtual ExecuteOutcome execute(std::span<const std::uint8_t> run_spec, const core::TextMap<DataValue>& inputs,
                                 std::uint64_t trace_id, std::uint64_t parent_span_id,
                                 const TaskKey& key) const = 0;
  // Calls `run`, which calls execute for tasks taken back to back, with what
  // execute needs (an interpreter lock) held throughout, so that queued tasks
  // do not give it up and take it again between them. By default it holds
  // nothing.
  virtual void hold_during(const std::function<void()>& run) const { run(); }
};

class SerializeFn {
 public:
  virtual ~SerializeFn() = default;
  virtual core::Result<SerializedValue> serialize(const DataValue& value) const = 0;
};

class DeserializeFn {
 public:
  virtual ~DeserializeFn() = default;
  // `value` holds a header and owned buffers only; it is handed over, so
  // an implementation may keep its buffers without copying them.
  virtual DataValue deserialize(SerializedValue value) const = 0;
};

// Echoes the payload: Finished with raw bytes holding a copy of `run_spec`,
// nbytes its length, no startstops, thread id 0.
class DefaultExecutor final : public ExecuteFn {
 public:
  ExecuteOutcome execute(std::span<const std::uint8_t> run_spec, const core::TextMap<DataValue>& inputs,
                         std::uint64_t trace_id, std::uint64_t parent_span_id,
                         const TaskKey& key) const override;
};

// Arrays become their array header and data buffer, raw bytes become the
// header; an interpreter object cannot be converted here: a warning and an
// error.
class DefaultSerializer final : public SerializeFn {
 public:
  core::Result<SerializedValue> serialize(const DataValue& value) const override;
};

// An array header becomes the array; anything else becomes raw bytes holding
// a copy of the header (the buffers are ignored).
class DefaultDeserializer final : public DeserializeFn {
 public:
  DataValue deserialize(SerializedValue value) const override;
};

}  // namespace zelkor::worker
