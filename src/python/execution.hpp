#pragma once
// Running one Python task on an executor thread: the execution callback a
// worker started from Python installs, and the pieces it is made of.
//
// The callback checks the run_spec without the interpreter lock, then holds
// the lock for the whole task (except while waiting for the process-wide
// function-unpickling lock): it obtains the function (kept per thread for
// pickles up to 64 KiB, at most 256 of them), unpickles the argument tuple,
// puts the dependency values in place of their placeholders (a placeholder
// without its value fails the task: none reaches the function), calls the
// function and classifies the result: a numeric numpy array is kept as array
// data over its own memory, anything else as the object with an estimated
// size. Every failure comes back as an error payload the client turns into
// the exception: a cloudpickled exception (or plain text) and a traceback.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/base/collections.hpp"
#include "core/base/error.hpp"
#include "core/base/shared_bytes.hpp"
#include "core/base/types.hpp"
#include "core/wire/data_value.hpp"
#include "worker/base/callbacks.hpp"

namespace zelkor::python::execution {

namespace nb = nanobind;

// Function pickles up to this size are kept per thread, at most this many.
inline constexpr std::size_t kMaxCachedFunctionPickle = 65536;
inline constexpr std::size_t kMaxCachedFunctions = 256;

struct ErrorPayload {
  core::Bytes exception;  // a cloudpickled exception, or the text itself
  std::string traceback;
};

// The payload of a failure outside the task function: the exception `code`
// stands for (RuntimeError unless said) carrying `text`, cloudpickled (the
// text's bytes when that cannot be done), and the text as traceback. Lock held.
ErrorPayload serialize_error_msg(std::string_view text, core::ErrorCode code = core::ErrorCode::kFailed);

// A size estimate in bytes: dask.sizeof.sizeof (looked up once per thread),
// else sys.getsizeof, else 0. Lock held; leaves no error set.
std::int64_t get_sizeof(PyObject* object);

// `object` with every placeholder (a types.SimpleNamespace carrying the key
// attribute) in exact lists, tuples and dicts (values) replaced by its
// dependency's value from `inputs`; a container in which nothing was
// replaced is returned itself. Lock held.
std::expected<nb::object, ErrorPayload> resolve_futures(PyObject* object,
                                                        const core::TextMap<core::DataValue>& inputs);

class PythonExecutor final : public worker::ExecuteFn {
 public:
  worker::ExecuteOutcome execute(std::span<const std::uint8_t> run_spec,
                                 const core::TextMap<core::DataValue>& inputs, std::uint64_t trace_id,
                                 std::uint64_t parent_span_id, const core::TaskKey& key) const override;
  // Holds the interpreter lock while `run` executes tasks back to back.
  void hold_during(const std::function<void()>& run) const override;
};

}  // namespace zelkor::python::execution
