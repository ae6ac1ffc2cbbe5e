#include "python/serialization.hpp"

#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/observe/log.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/outside.hpp"

namespace zelkor::python::serialization {

namespace {

constexpr std::string_view kMainModule = "__main__";

std::span<const std::uint8_t> bytes_span(nb::handle bytes) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr())),
          static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

nb::bytes new_bytes(std::span<const std::uint8_t> data) {
  PyObject* out = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                            static_cast<Py_ssize_t>(data.size()));
  if (out == nullptr) raise_current();
  return nb::steal<nb::bytes>(out);
}

// A pickler's result: its bytes, or nothing (with no error left set) when
// the call failed or returned something else.
nb::object pickled_bytes(PyObject* result) noexcept {
  nb::object out = nb::steal(result);
  if (!out) {
    PyErr_Clear();
    return {};
  }
  if (!PyBytes_Check(out.ptr())) return {};
  return out;
}

nb::bytes as_bytes(nb::object result) {
  if (!PyBytes_Check(result.ptr())) {
    raise(ErrorCode::kWrongType, "the pickler returned '" + convert::type_name(result.ptr()) + "', not bytes");
  }
  return nb::borrow<nb::bytes>(result);
}

// cloudpickle.dumps(value), its failure raised.
nb::bytes dumps_by_value(PyObject* value) {
  nb::object dumps = cloudpickle_dumps();
  nb::object result = nb::steal(PyObject_CallOneArg(dumps.ptr(), value));
  if (!result) raise_current();
  return as_bytes(std::move(result));
}

// A plain pickle that names the main script (anywhere, also as part of a
// module path) cannot be imported by a worker.
bool mentions_main(nb::handle pickle) noexcept {
  std::span<const std::uint8_t> data = bytes_span(pickle);
  return data.size() >= kMainModule.size() &&
         memmem(data.data(), data.size(), kMainModule.data(), kMainModule.size()) != nullptr;
}

// The object of a pickle that is one small constant: None, True, False, an
// integer of the pickler's 1-, 2- or 4-byte forms or a float, between the
// protocol mark (2 or later, with or without a frame around the rest) and the
// stop code, without out-of-band buffers. These are what most small tasks
// return; reading them takes no unpickler. Null for any other pickle
// (nothing is set then), and when making the object fails (the error set).
PyObject* small_constant(std::span<const std::uint8_t> pickle) noexcept {
  if (pickle.size() < 4 || pickle[0] != 0x80 || pickle[1] < 2 || pickle[1] > 5 || pickle.back() != '.') {
    return nullptr;
  }
  std::span<const std::uint8_t> body = pickle.subspan(2, pickle.size() - 3);
  auto little_endian = [&](std::size_t from, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = n; i > 0; --i) v = (v << 8) | body[from + i - 1];
    return v;
  };
  if (!body.empty() && body[0] == 0x95) {
    // The frame's length counts everything after it, the stop code too.
    if (pickle[1] < 4 || body.size() < 9 || little_endian(1, 8) != body.size() - 8) return nullptr;
    body = body.subspan(9);
  }
  if (body.empty()) return nullptr;
  auto sized = [&](std::size_t n) { return body.size() == 1 + n; };
  switch (body[0]) {
    case 'N':
      return sized(0) ? Py_NewRef(Py_None) : nullptr;
    case 0x88:
      return sized(0) ? Py_NewRef(Py_True) : nullptr;
    case 0x89:
      return sized(0) ? Py_NewRef(Py_False) : nullptr;
    case 'K':
      return sized(1) ? PyLong_FromLong(static_cast<long>(little_endian(1, 1))) : nullptr;
    case 'M':
      return sized(2) ? PyLong_FromLong(static_cast<long>(little_endian(1, 2))) : nullptr;
    case 'J':
      return sized(4) ? PyLong_FromLong(static_cast<std::int32_t>(little_endian(1, 4))) : nullptr;
    case 'G': {
      if (!sized(8)) return nullptr;
      std::uint64_t bits = 0;
      for (std::size_t i = 1; i <= 8; ++i) bits = (bits << 8) | body[i];  // big-endian
      return PyFloat_FromDouble(std::bit_cast<double>(bits));
    }
    default:
      return nullptr;
  }
}

// The worker's traceback note inside a pickled exception, read as the
// pickle's own string record (opcode, little-endian length, UTF-8) without
// running the pickle; empty when there is none.
std::string_view traceback_note_in_pickle(std::span<const std::uint8_t> payload) noexcept {
  constexpr std::string_view kNoteStart = "Traceback on the worker:";
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  const std::size_t at = text.find(kNoteStart);
  if (at == std::string_view::npos) return {};
  auto length_before = [&](std::size_t width) -> std::optional<std::uint64_t> {
    if (at < width + 1) return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < width; ++i) n |= std::uint64_t{payload[at - width + i]} << (8 * i);
    return n;
  };
  // SHORT_BINUNICODE, BINUNICODE and BINUNICODE8.
  const std::pair<std::uint8_t, std::size_t> forms[] = {{0x8c, 1}, {'X', 4}, {0x8d, 8}};
  for (const auto& [opcode, width] : forms) {
    const std::optional<std::uint64_t> n = length_before(width);
    if (n && payload[at - width - 1] == opcode && *n <= text.size() - at) return text.substr(at, *n);
  }
  return {};
}

}  // namespace

nb::object pickle_dumps() { return nb::borrow(outside(Outside::PickleDumps)); }

nb::object cloudpickle_dumps() { return nb::borrow(outside(Outside::CloudpickleDumps)); }

nb::bytes dumps_func(PyObject* callable) {
  nb::object dumps = pickle_dumps();
  nb::object plain = pickled_bytes(PyObject_CallOneArg(dumps.ptr(), callable));
  if (plain && !mentions_main(plain)) return nb::borrow<nb::bytes>(plain);
  return dumps_by_value(callable);
}

nb::bytes dumps_value(PyObject* value) {
  nb::object dumps = pickle_dumps();
  nb::object plain = pickled_bytes(PyObject_CallOneArg(dumps.ptr(), value));
  if (plain) return nb::borrow<nb::bytes>(plain);
  return dumps_by_value(value);
}

nb::object loads_pickle(std::span<const std::uint8_t> header, nb::handle buffers) {
  nb::object loads = nb::borrow(outside(Outside::PickleLoads));
  nb::bytes data = new_bytes(header);
  nb::object keywords = nb::steal(Py_BuildValue("(s)", "buffers"));
  if (!keywords) raise_current();
  PyObject* call_args[] = {data.ptr(), buffers.ptr()};
  nb::object result = nb::steal(PyObject_Vectorcall(loads.ptr(), call_args, 1, keywords.ptr()));
  if (result) return result;
  PyErr_Clear();
  ZLOG_DEBUG("execution", "pickle.loads with buffers missed, trying fallbacks (header={}B, buffers={})",
             header.size(), PyList_Check(buffers.ptr()) ? PyList_GET_SIZE(buffers.ptr()) : 0);

  result = nb::steal(PyObject_CallOneArg(loads.ptr(), data.ptr()));
  if (result) return result;
  PyErr_Clear();

  nb::object cloudpickle = nb::steal(PyImport_ImportModule("cloudpickle"));
  if (!cloudpickle) raise_current();
  nb::object cloud_loads = nb::steal(PyObject_GetAttrString(cloudpickle.ptr(), "loads"));
  if (!cloud_loads) raise_current();
  result = nb::steal(PyObject_CallOneArg(cloud_loads.ptr(), data.ptr()));
  if (!result) raise_current();
  return result;
}

nb::object loads_value(const core::SerializedValue& value) {
  if (value.buffers.empty() && value.zero_copy_buffers.empty()) {
    if (PyObject* constant = small_constant(value.header)) return nb::steal(constant);
    PyErr_Clear();  // a failed allocation of an integer: the unpickler says it again
  }
  nb::list buffers;
  for (std::span<const std::uint8_t> buffer : value.data_buffers()) buffers.append(new_bytes(buffer));
  return loads_pickle(value.header, buffers);
}

namespace {

nb::object loads_exception_as_sent(std::span<const std::uint8_t> payload) {
  nb::object cloudpickle = nb::steal(PyImport_ImportModule("cloudpickle"));
  if (!cloudpickle) return take_error();

  nb::object loaded;
  if (nb::object loads = nb::steal(PyObject_GetAttrString(cloudpickle.ptr(), "loads"))) {
    nb::bytes data = new_bytes(payload);
    loaded = nb::steal(PyObject_CallOneArg(loads.ptr(), data.ptr()));
  }
  if (!loaded) {
    nb::object failure = take_error();
    // A pickle (it starts with its protocol opcode) this process cannot
    // rebuild: say so, with the worker's traceback it carries, never its
    // raw bytes. Anything else is the error's own text.
    std::string message;
    if (!payload.empty() && payload[0] == 0x80) {
      message = "The task's exception could not be rebuilt here (" +
                (failure ? exception_text(failure.ptr()) : std::string("unknown error")) + ")";
      const std::string_view note = traceback_note_in_pickle(payload);
      if (!note.empty()) message.append("\n\n").append(note);
    } else {
      message.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
    }
    nb::object text =
        nb::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) raise_current();
    nb::object error = nb::steal(PyObject_CallOneArg(exception_type(ErrorCode::kFailed), text.ptr()));
    if (!error) raise_current();
    return error;
  }
  if (PyExceptionInstance_Check(loaded.ptr())) return loaded;
  // Anything else is raised as Python raises it: a class is instantiated
  // without arguments, other objects are refused.
  if (PyExceptionClass_Check(loaded.ptr())) {
    nb::object instance = nb::steal(PyObject_CallNoArgs(loaded.ptr()));
    if (!instance) return take_error();
    if (PyExceptionInstance_Check(instance.ptr())) return instance;
  }
  nb::object text = nb::steal(PyUnicode_FromString("exceptions must derive from BaseException"));
  if (!text) raise_current();
  nb::object error = nb::steal(PyObject_CallOneArg(exception_type(ErrorCode::kWrongType), text.ptr()));
  if (!error) raise_current();
  return error;
}

// A RuntimeError with `error` as its cause, for an error that is no Exception.
nb::object catchable(nb::object error) {
  if (PyObject_TypeCheck(error.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_Exception))) return error;
  std::string text = "The task raised " + exception_text(error.ptr());
  if (text.ends_with(": ")) text.resize(text.size() - 2);  // no message, as for a bare KeyboardInterrupt
  nb::object message = nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) raise_current();
  nb::object wrapper = nb::steal(PyObject_CallOneArg(exception_type(ErrorCode::kFailed), message.ptr()));
  if (!wrapper) raise_current();
  PyException_SetCause(wrapper.ptr(), error.release().ptr());
  return wrapper;
}

}  // namespace

nb::object loads_exception(std::span<const std::uint8_t> payload) {
  return catchable(loads_exception_as_sent(payload));
}

}  // namespace zelkor::python::serialization
