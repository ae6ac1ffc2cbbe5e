#include "python/execution.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "core/base/clock.hpp"
#include "core/base/thread_hash.hpp"
#include "core/observe/perf_counters.hpp"
#include "core/observe/tracing.hpp"
#include "python/args.hpp"
#include "python/container_walk.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/outside.hpp"
#include "python/payload_unpickling.hpp"
#include "python/placeholders.hpp"
#include "python/run_spec.hpp"
#include "python/wire_values.hpp"

namespace zelkor::python::execution {

namespace {

using Clock = std::chrono::steady_clock;
using core::StartstopAction;

nb::bytes new_bytes(std::span<const std::uint8_t> data) {
  PyObject* out = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                            static_cast<Py_ssize_t>(data.size()));
  if (out == nullptr) raise_current();
  return nb::steal<nb::bytes>(out);
}

core::Bytes text_bytes(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

// A failure of a step before the call: its text with the pending exception's.
struct StepFailed {
  ErrorPayload payload;
};

[[noreturn]] void fail_step(std::string_view what) {
  throw StepFailed{serialize_error_msg(std::string(what) + pending_error_text())};
}

// Calls the task function. CPython 3.11 ends a thread that wants the
// interpreter lock back while the interpreter is finalizing (a task still
// running at exit) by unwinding it; such a thread is parked instead.
PyObject* call_parking_at_exit(PyObject* function, PyObject* args) {
  try {
    return PyObject_Call(function, args, nullptr);
  } catch (abi::__forced_unwind&) {
    park_thread_for_exit();
  }
}

// Per-thread state, released (deferred) when the thread ends.

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct StringEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

struct FunctionCache {
  boost::unordered_flat_map<std::string, PyObject*, StringHash, StringEq> functions;
  ~FunctionCache() { clear(); }
  void clear() noexcept {
    auto old = std::move(functions);
    functions.clear();
    for (auto& [pickle, function] : old) release_reference(function);
  }
};

// Lookups whose failure is kept: a module missing once stays missing.
struct OptionalLookup {
  enum class State { Unknown, Present, Absent } state = State::Unknown;
};

thread_local FunctionCache t_functions;
thread_local OptionalLookup t_ndarray;
thread_local OptionalLookup t_sizeof;

// Called under PayloadUnpickling.
nb::object unpickle_function(PyObject* loads, std::span<const std::uint8_t> pickle) {
  nb::bytes data = new_bytes(pickle);
  nb::object function = nb::steal(PyObject_CallOneArg(loads, data.ptr()));
  if (!function) fail_step("failed to unpickle func: ");
  return function;
}

nb::object obtain_function(PyObject* loads, std::span<const std::uint8_t> pickle) {
  if (pickle.size() > kMaxCachedFunctionPickle) return unpickle_function(loads, pickle);
  std::string_view text(reinterpret_cast<const char*>(pickle.data()), pickle.size());
  auto& cache = t_functions.functions;
  if (!cache.empty()) {
    if (auto it = cache.find(text); it != cache.end()) return nb::borrow(it->second);
  }
  nb::object function = unpickle_function(loads, pickle);
  if (cache.size() >= kMaxCachedFunctions) t_functions.clear();
  cache.emplace(std::string(text), Py_NewRef(function.ptr()));
  return function;
}

// The interned name of the placeholder attribute (kept for the process).
PyObject* future_key_name() {
  static PyObject* name = nullptr;  // the interpreter lock guards the first use
  if (name == nullptr) {
    name = PyUnicode_InternFromString(kFutureKeyAttribute);
    if (name == nullptr) raise_current();
  }
  return name;
}

// Immutable builtin values are never placeholders; skipping them saves a
// type lookup per number or text in large argument lists.
bool is_plain_scalar(PyObject* object) noexcept {
  PyTypeObject* type = Py_TYPE(object);
  return type == &PyLong_Type || type == &PyFloat_Type || type == &PyUnicode_Type || type == &PyBytes_Type ||
         type == &PyBool_Type || object == Py_None || type == &PyComplex_Type;
}

struct Unresolved {
  std::string text;
  core::ErrorCode code = ErrorCode::kFailed;
};

[[noreturn, gnu::noinline]] void unresolved_with_error(const char* what) {
  throw Unresolved{what + pending_error_text()};
}

// The dependency's value for a placeholder; null for any other object.
[[gnu::noinline]] nb::object resolve_placeholder(PyObject* object, const core::TextMap<core::DataValue>& inputs) {
  // Every producer makes placeholders of exactly this type; other objects
  // are not asked for the attribute (a generic __getattr__ would answer).
  if (Py_TYPE(object) != reinterpret_cast<PyTypeObject*>(outside(Outside::SimpleNamespace))) return {};
  PyObject* attribute = nullptr;
  if (_PyObject_LookupAttr(object, future_key_name(), &attribute) <= 0) {
    PyErr_Clear();
    return {};
  }
  nb::object key = nb::steal(attribute);
  if (!PyUnicode_Check(key.ptr())) throw Unresolved{"failed to get future key: " + convert::conversion_text(key.ptr(), "str")};
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(key.ptr(), &len);
  if (utf8 == nullptr) unresolved_with_error("failed to get future key: ");
  std::string_view text(utf8, static_cast<std::size_t>(len));
  auto it = inputs.find(text);
  if (it == inputs.end()) throw Unresolved{"missing dependency data for key: " + std::string(text)};
  const core::DataValue& value = it->second;
  if (const auto* python = std::get_if<core::PythonObject>(&value)) {
    return nb::borrow(static_cast<PyObject*>(python->object.get()));
  }
  if (const auto* array = std::get_if<core::ArrayMeta>(&value)) {
    try {
      return array_to_pyobject(*array);
    } catch (const ErrorSet&) {
      unresolved_with_error("failed to rebuild array dep: ");
    }
  }
  throw Unresolved{"expected a Python value for dependency, got raw bytes for key: " + std::string(text)};
}

[[noreturn]] void fail_resolve(WalkFailure failure) {
  switch (failure) {
    case WalkFailure::TooDeep:
      throw Unresolved{std::string(kArgumentsTooDeep), ErrorCode::kTooDeep};
    case WalkFailure::BuildList:
      unresolved_with_error("failed to build list: ");
    case WalkFailure::BuildTuple:
      unresolved_with_error("failed to build tuple: ");
    case WalkFailure::BuildDict:
      unresolved_with_error("failed to build dict: ");
  }
  std::unreachable();
}

nb::object resolve(PyObject* object, const core::TextMap<core::DataValue>& inputs, int depth) {
  auto leaf = [&](PyObject* item) -> nb::object {
    return is_plain_scalar(item) ? nb::object() : resolve_placeholder(item, inputs);
  };
  auto fail = [](WalkFailure failure) { fail_resolve(failure); };
  return rebuild_containers(object, leaf, fail, depth);
}

// The argument tuple (possibly of a tuple subclass) with each element
// resolved: itself when nothing was replaced, else a new tuple.
nb::object resolve_arguments(PyObject* args, const core::TextMap<core::DataValue>& inputs) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  boost::container::small_vector<nb::object, 8> resolved;
  bool changed = false;
  resolved.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(args, i);
    resolved.push_back(resolve(item, inputs, 1));
    changed = changed || resolved.back().ptr() != item;
  }
  if (!changed) return nb::borrow(args);
  nb::object out = nb::steal(PyTuple_New(n));
  if (!out) unresolved_with_error("failed to create args tuple: ");
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(out.ptr(), i, resolved[static_cast<std::size_t>(i)].release().ptr());
  return out;
}

// The text of `traceback.format_exception(error)`, or the exception's text.
std::string format_traceback(PyObject* error) {
  nb::object module = nb::steal(import_one_at_a_time("traceback"));
  nb::object lines = module ? nb::steal(PyObject_CallMethod(module.ptr(), "format_exception", "O", error)) : nb::object();
  nb::object empty = lines ? nb::steal(PyUnicode_FromString("")) : nb::object();
  nb::object joined = empty ? nb::steal(PyUnicode_Join(empty.ptr(), lines.ptr())) : nb::object();
  Py_ssize_t len = 0;
  const char* utf8 = joined ? PyUnicode_AsUTF8AndSize(joined.ptr(), &len) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return exception_text(error);
  }
  return std::string(utf8, static_cast<std::size_t>(len));
}

// cloudpickle.dumps(error); nothing (no error left set) when that fails or
// when the pickle does not load back: an exception whose __init__ takes
// other arguments than its args pickles fine and fails only where it is
// rebuilt, which would leave the caller with neither its type nor its text.
std::optional<core::Bytes> dumps_exception(PyObject* error) {
  nb::object cloudpickle = nb::steal(import_one_at_a_time("cloudpickle"));
  nb::object pickled = cloudpickle ? nb::steal(PyObject_CallMethod(cloudpickle.ptr(), "dumps", "O", error)) : nb::object();
  nb::object rebuilt =
      pickled ? nb::steal(PyObject_CallMethod(cloudpickle.ptr(), "loads", "O", pickled.ptr())) : nb::object();
  if (rebuilt && PyBytes_Check(pickled.ptr())) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(pickled.ptr()));
    return core::Bytes(data, data + PyBytes_GET_SIZE(pickled.ptr()));
  }
  PyErr_Clear();
  return std::nullopt;
}

// Adds `note` to the exception's `__notes__` for the time of one pickling.
// The client gets only the pickled exception, so the traceback taken here
// would otherwise never reach the user; the exception itself is left as it
// was (a task may raise one shared instance again and again). An exception
// that refuses the attribute simply travels without the note.
class TemporaryNote {
 public:
  TemporaryNote(PyObject* error, PyObject* note) : error_(error), note_(note) {
    added_ = add();
    if (!added_) PyErr_Clear();
  }
  ~TemporaryNote() {
    if (!added_) return;
    if (notes_) {
      const Py_ssize_t n = PyList_GET_SIZE(notes_.ptr());
      if (n > 0 && PyList_GET_ITEM(notes_.ptr(), n - 1) == note_) PyList_SetSlice(notes_.ptr(), n - 1, n, nullptr);
    } else {
      PyObject_DelAttr(error_, name_.ptr());
    }
    PyErr_Clear();
  }
  TemporaryNote(const TemporaryNote&) = delete;
  TemporaryNote& operator=(const TemporaryNote&) = delete;

  bool added() const noexcept { return added_; }

 private:
  bool add() {
    name_ = nb::steal(PyUnicode_FromString("__notes__"));
    if (!name_) return false;
    PyObject* existing = nullptr;
    if (_PyObject_LookupAttr(error_, name_.ptr(), &existing) < 0) return false;
    if (existing != nullptr) {
      notes_ = nb::steal(existing);
      // Not a list: the interpreter would not show the notes anyway.
      if (PyList_CheckExact(notes_.ptr()) && PyList_Append(notes_.ptr(), note_) == 0) return true;
      notes_ = {};
      return false;
    }
    nb::object notes = nb::steal(PyList_New(1));
    if (!notes) return false;
    PyList_SET_ITEM(notes.ptr(), 0, Py_NewRef(note_));
    return PyObject_SetAttr(error_, name_.ptr(), notes.ptr()) == 0;
  }

  PyObject* error_;
  PyObject* note_;
  nb::object name_;
  nb::object notes_;  // the list that was there before, when there was one
  bool added_ = false;
};

// The raised exception pickled with the worker's traceback as a note; without
// the note when only that makes pickling fail; the exception's type, text and
// the worker's traceback as text when it cannot be pickled at all.
core::Bytes pickle_exception(PyObject* error, std::string_view traceback) {
  std::string text = "Traceback on the worker:\n";
  text.append(traceback.substr(0, traceback.find_last_not_of('\n') + 1));
  nb::object note = nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!note) PyErr_Clear();
  bool tried_plain = false;
  if (note && PyExceptionInstance_Check(error)) {
    TemporaryNote noted(error, note.ptr());
    if (std::optional<core::Bytes> pickled = dumps_exception(error)) return std::move(*pickled);
    tried_plain = !noted.added();
  }
  if (!tried_plain) {
    if (std::optional<core::Bytes> pickled = dumps_exception(error)) return std::move(*pickled);
  }
  return text_bytes(exception_text(error) + "\n\n" + text);
}

// The numpy.ndarray type when numpy is in use; null otherwise. numpy is not
// imported for this: without it in the process no result is an ndarray.
PyObject* ndarray_type() {
  if (t_ndarray.state == OptionalLookup::State::Absent) return nullptr;
  if (t_ndarray.state == OptionalLookup::State::Unknown) {
    nb::object numpy = nb::steal(PyImport_GetModule(nb::str("numpy").ptr()));
    if (!numpy) {
      PyErr_Clear();
      return nullptr;
    }
    try {
      outside(Outside::NumpyNdarray);
      t_ndarray.state = OptionalLookup::State::Present;
    } catch (const ErrorSet&) {
      PyErr_Clear();
      t_ndarray.state = OptionalLookup::State::Absent;
      return nullptr;
    }
  }
  return outside(Outside::NumpyNdarray);
}

std::optional<std::string> text_attribute(PyObject* object, const char* name) {
  nb::object value = nb::steal(PyObject_GetAttrString(object, name));
  if (!value || !PyUnicode_Check(value.ptr())) return std::nullopt;
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &len);
  if (utf8 == nullptr) return std::nullopt;
  return std::string(utf8, static_cast<std::size_t>(len));
}

std::optional<std::vector<std::int64_t>> int_tuple_attribute(PyObject* object, const char* name) {
  nb::object value = nb::steal(PyObject_GetAttrString(object, name));
  if (!value || !PyTuple_Check(value.ptr())) return std::nullopt;
  std::vector<std::int64_t> out;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value.ptr()); ++i) {
    long long v = PyLong_AsLongLong(PyTuple_GET_ITEM(value.ptr(), i));
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    out.push_back(v);
  }
  return out;
}

struct Classified {
  core::DataValue value;
  std::uint64_t nbytes = 0;
};

// A numeric ndarray (exactly that type) as array data over its own memory;
// nothing (no error left set) for any other result.
std::optional<Classified> as_array(PyObject* result) {
  PyObject* ndarray = ndarray_type();
  if (ndarray == nullptr || Py_TYPE(result) != reinterpret_cast<PyTypeObject*>(ndarray)) return std::nullopt;
  nb::object dtype = nb::steal(PyObject_GetAttrString(result, "dtype"));
  if (!dtype) return std::nullopt;
  std::optional<std::string> kind = text_attribute(dtype.ptr(), "kind");
  if (!kind || kind->size() != 1 || std::strchr("Mbcfimu", (*kind)[0]) == nullptr) return std::nullopt;
  std::optional<std::string> order = text_attribute(dtype.ptr(), "byteorder");
  if (!order || order->size() != 1 || std::strchr("<=|", (*order)[0]) == nullptr) return std::nullopt;
  std::optional<std::string> type_text = text_attribute(dtype.ptr(), "str");
  if (!type_text) return std::nullopt;
  nb::object itemsize_object = nb::steal(PyObject_GetAttrString(dtype.ptr(), "itemsize"));
  if (!itemsize_object) return std::nullopt;
  const unsigned long long itemsize = PyLong_AsUnsignedLongLong(itemsize_object.ptr());
  if (itemsize == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  std::optional<std::vector<std::int64_t>> shape = int_tuple_attribute(result, "shape");
  if (!shape) return std::nullopt;
  std::optional<std::vector<std::int64_t>> strides = int_tuple_attribute(result, "strides");
  if (!strides) return std::nullopt;
  nb::object interface = nb::steal(PyObject_GetAttrString(result, "__array_interface__"));
  PyObject* data = interface && PyDict_Check(interface.ptr()) ? PyDict_GetItemString(interface.ptr(), "data") : nullptr;
  if (data == nullptr || !PyTuple_Check(data) || PyTuple_GET_SIZE(data) < 1) return std::nullopt;
  const unsigned long long address = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(data, 0));
  if (address == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  // The array header holds the item size in 32 bits, the type text's length
  // and the number of dimensions in 16; what does not fit travels pickled.
  if (itemsize > std::numeric_limits<std::uint32_t>::max() ||
      type_text->size() > std::numeric_limits<std::uint16_t>::max() ||
      shape->size() > std::numeric_limits<std::uint16_t>::max() || strides->size() != shape->size()) {
    return std::nullopt;
  }
  core::ArrayMeta array;
  array.data = core::BorrowedArrayData{reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(address)),
                                       adopt_reference(Py_NewRef(result))};
  array.dtype = std::move(*type_text);
  std::uint64_t nbytes = itemsize;
  for (std::int64_t extent : *shape) {
    array.shape.push_back(static_cast<std::uint64_t>(extent));
    nbytes *= static_cast<std::uint64_t>(extent);  // wrapping, as the estimate is reported
  }
  array.strides = std::move(*strides);
  array.itemsize = itemsize;
  return Classified{std::move(array), nbytes};
}

Classified classify(nb::object result) {
  std::optional<Classified> array = as_array(result.ptr());
  PyErr_Clear();
  if (array) return std::move(*array);
  const std::int64_t size = get_sizeof(result.ptr());
  return Classified{core::PythonObject{adopt_reference(result.release().ptr())},
                    size > 0 ? static_cast<std::uint64_t>(size) : 0};
}

// The task with the interpreter lock held.
worker::ExecuteOutcome run_task(const RunSpecParts& parts, const core::TextMap<core::DataValue>& inputs,
                                std::uint64_t trace_id, std::uint64_t parent_span_id, const core::TaskKey& key,
                                std::uint64_t thread) {
  core::WorkerPerf& perf = core::worker_perf();
  std::vector<core::Startstop> stamps;
  stamps.reserve(2);  // deserialize, compute
  nb::object function;
  nb::object call_args;
  try {
    const auto t1 = Clock::now();
    PyObject* loads = nullptr;
    try {
      loads = outside(Outside::PickleLoads);
    } catch (const ErrorSet&) {
      fail_step("failed to import pickle: ");
    }
    perf.exec_import_pickle.add_since(t1);

    const std::uint64_t deserialize_start = core::now_ns();
    const auto t_d = Clock::now();
    std::optional<core::SpanGuard> deserialize_span =
        core::span_with_key("worker.exec.deserialize", trace_id, parent_span_id, key);

    nb::object args;
    {
      PayloadUnpickling one_at_a_time;
      const auto t2 = Clock::now();
      function = obtain_function(loads, parts.function);
      perf.exec_deser_func.add_since(t2);

      const auto t3 = Clock::now();
      nb::bytes data = new_bytes(parts.arguments);
      args = nb::steal(PyObject_CallOneArg(loads, data.ptr()));
      if (!args) fail_step("failed to unpickle args: ");
      perf.exec_deser_args.add_since(t3);
    }

    const auto t4 = Clock::now();
    if (!PyTuple_Check(args.ptr())) {
      throw StepFailed{serialize_error_msg("args is not a tuple: " + convert::conversion_text(args.ptr(), "tuple"))};
    }
    // Walked even without inputs: a placeholder must never reach the function.
    try {
      call_args = resolve_arguments(args.ptr(), inputs);
    } catch (const Unresolved& failure) {
      throw StepFailed{serialize_error_msg(failure.text, failure.code)};
    }
    perf.exec_resolve_deps.add_since(t4);
    args = {};
    deserialize_span.reset();
    perf.exec_deserialize.add_since(t_d);
    stamps.push_back(core::Startstop{StartstopAction::Deserialize, deserialize_start, core::now_ns()});
  } catch (StepFailed& failed) {
    return worker::Erred{std::move(failed.payload.exception), std::move(failed.payload.traceback)};
  } catch (const ErrorSet&) {
    ErrorPayload payload = serialize_error_msg(pending_error_text());
    return worker::Erred{std::move(payload.exception), std::move(payload.traceback)};
  }

  const std::uint64_t compute_start = core::now_ns();
  const auto t_c = Clock::now();
  std::optional<core::SpanGuard> call_span = core::span_with_key("worker.exec.call", trace_id, parent_span_id, key);
  nb::object result = nb::steal(call_parking_at_exit(function.ptr(), call_args.ptr()));
  if (!result) {
    nb::object error = take_error();
    std::string traceback = error ? format_traceback(error.ptr()) : std::string("unknown error");
    core::Bytes exception = error ? pickle_exception(error.ptr(), traceback) : text_bytes(traceback);
    call_span.reset();
    return worker::Erred{std::move(exception), std::move(traceback)};
  }
  call_span.reset();
  perf.exec_call.add_since(t_c);
  stamps.push_back(core::Startstop{StartstopAction::Compute, compute_start, core::now_ns()});

  Classified classified = classify(std::move(result));
  return worker::Finished{.value = std::move(classified.value),
                          .startstops = std::move(stamps),
                          .nbytes = classified.nbytes,
                          .thread_id = thread};
}

}  // namespace

ErrorPayload serialize_error_msg(std::string_view text, core::ErrorCode code) {
  ErrorPayload out{text_bytes(text), std::string(text)};
  nb::object cloudpickle = nb::steal(import_one_at_a_time("cloudpickle"));
  nb::object message = cloudpickle ? nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                                                    "replace"))
                                   : nb::object();
  nb::object error = message ? nb::steal(PyObject_CallOneArg(exception_type(code), message.ptr()))
                             : nb::object();
  nb::object pickled = error ? nb::steal(PyObject_CallMethod(cloudpickle.ptr(), "dumps", "O", error.ptr()))
                             : nb::object();
  if (pickled && PyBytes_Check(pickled.ptr())) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(pickled.ptr()));
    out.exception.assign(data, data + PyBytes_GET_SIZE(pickled.ptr()));
  }
  PyErr_Clear();
  return out;
}

std::int64_t get_sizeof(PyObject* object) {
  // None, booleans, integers and floats (exactly these types) are measured
  // as dask.sizeof measures them, by their own __sizeof__, without a call
  // into its dispatch: that call was most of a small task's time under the
  // interpreter lock.
  PyTypeObject* type = Py_TYPE(object);
  if (object == Py_None || type == &PyBool_Type || type == &PyLong_Type || type == &PyFloat_Type) {
    const std::size_t size = _PySys_GetSizeOf(object);
    if (size != static_cast<std::size_t>(-1)) return static_cast<std::int64_t>(size);
    PyErr_Clear();
  }
  if (t_sizeof.state != OptionalLookup::State::Absent) {
    PyObject* sizeof_fn = nullptr;
    try {
      sizeof_fn = outside(Outside::DaskSizeof);
      t_sizeof.state = OptionalLookup::State::Present;
    } catch (const ErrorSet&) {
      PyErr_Clear();
      t_sizeof.state = OptionalLookup::State::Absent;
    }
    if (sizeof_fn != nullptr) {
      nb::object size;
      {
        // Dask's sizing registers its functions for a package's types when
        // it first meets one, which may import.
        PayloadUnpickling one_at_a_time;
        size = nb::steal(PyObject_CallOneArg(sizeof_fn, object));
      }
      if (size && PyLong_Check(size.ptr())) {
        long long value = PyLong_AsLongLong(size.ptr());
        if (!(value == -1 && PyErr_Occurred())) return value;
      }
      PyErr_Clear();
    }
  }
  PyObject* getsizeof = PySys_GetObject("getsizeof");  // borrowed
  nb::object size = getsizeof ? nb::steal(PyObject_CallOneArg(getsizeof, object)) : nb::object();
  if (size && PyLong_Check(size.ptr())) {
    long long value = PyLong_AsLongLong(size.ptr());
    if (!(value == -1 && PyErr_Occurred())) return value;
  }
  PyErr_Clear();
  return 0;
}

std::expected<nb::object, ErrorPayload> resolve_futures(PyObject* object,
                                                        const core::TextMap<core::DataValue>& inputs) {
  try {
    return resolve(object, inputs, 0);
  } catch (const Unresolved& failure) {
    return std::unexpected(serialize_error_msg(failure.text, failure.code));
  } catch (const ErrorSet&) {
    return std::unexpected(serialize_error_msg(pending_error_text()));
  }
}

worker::ExecuteOutcome PythonExecutor::execute(std::span<const std::uint8_t> run_spec,
                                               const core::TextMap<core::DataValue>& inputs, std::uint64_t trace_id,
                                               std::uint64_t parent_span_id, const core::TaskKey& key) const {
  const std::uint64_t thread = core::thread_hash();
  core::Result<RunSpecParts> parts = split_run_spec(run_spec);
  if (!parts) return worker::Erred{text_bytes(parts.error().message), std::move(parts.error().message)};

  keep_thread_state();
  const auto t0 = Clock::now();
  std::optional<GilAcquire> gil;
  {
    std::optional<core::SpanGuard> span = core::span_with_key("worker.exec.gil", trace_id, parent_span_id, key);
    gil.emplace();
  }
  core::worker_perf().exec_acquire_gil.add_since(t0);
  return run_task(*parts, inputs, trace_id, parent_span_id, key, thread);
}

void PythonExecutor::hold_during(const std::function<void()>& run) const {
  keep_thread_state();
  GilAcquire gil;
  run();
}

}  // namespace zelkor::python::execution
