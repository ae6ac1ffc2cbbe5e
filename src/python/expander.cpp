/*
 * Turns one pickled expression into task specifications, group data and output keys, or into an
 * error flagged as recoverable or not. expand_expression runs the stages in order, and the first
 * failure ends the run. PythonSide carries Python objects from stage to stage and GraphForm
 * carries plain C++ data, which lets decoding and finalizing work without the interpreter lock.
 * Each Python step goes through locked, which converts whatever is thrown into an ExpansionError.
 * The blob view may read memory owned by PythonSide, so that object has to outlive the decoding.
 */
#include "python/expander.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "core/observe/tracing.hpp"
#include "core/payload/records_proto.hpp"
#include "core/payload/task_specs.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/payload_unpickling.hpp"
#include "python/records_lowering.hpp"
#include "python/serialization.hpp"

namespace zelkor::python {

namespace {

using core::records_proto::Pending;
using scheduler::ExpansionError;
using scheduler::ExpansionOutput;
using scheduler::ExpansionResult;
using scheduler::PhaseReporter;

// ---- errors ----

// What the interpreter's traceback printer writes for the error; empty when
// it has no traceback or printing fails.
std::string traceback_text(PyObject* error) {
  nb::object traceback = nb::steal(PyException_GetTraceback(error));
  if (!traceback || traceback.is_none()) return {};
  nb::object io = nb::steal(PyImport_ImportModule("io"));
  nb::object stream = io ? nb::steal(PyObject_CallMethod(io.ptr(), "StringIO", nullptr)) : nb::object();
  // Both failures leave a Python error set. It is cleared here so that the caller can go on with
  // the exception text alone.
  if (!stream || PyTraceBack_Print(traceback.ptr(), stream.ptr()) < 0) {
    PyErr_Clear();
    return {};
  }
  nb::object text = nb::steal(PyObject_CallMethod(stream.ptr(), "getvalue", nullptr));
  Py_ssize_t len = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.ptr(), &len) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return {};
  }
  // The UTF-8 buffer belongs to the text object, so it is copied out before that reference is
  // dropped. The explicit length keeps embedded NUL characters.
  return std::string(utf8, static_cast<std::size_t>(len));
}

// The pending Python error as the expansion's error (lock held).
ExpansionError error_from_python() {
  nb::object error = take_error();
  if (!error) return ExpansionError{"SystemError: error return without an exception set", false};
  // The match includes subclasses of NotImplementedError. Every other exception type makes the
  // failure final.
  const bool recoverable = PyErr_GivenExceptionMatches(error.ptr(), PyExc_NotImplementedError) != 0;
  return ExpansionError{traceback_text(error.ptr()) + exception_text(error.ptr()), recoverable};
}

// An error raised from C++ without a traceback, as the Python one would read.
ExpansionError plain_error(const char* type, std::string_view text, bool recoverable) {
  // For example, type "NotImplementedError" with text "bad blob" gives "NotImplementedError: bad
  // blob".
  return ExpansionError{fmt::format("{}: {}", type, text), recoverable};
}

// Runs `fn` holding the interpreter lock; a Python error it raises becomes
// the expansion's error.
template <class F>
auto locked(F&& fn) -> std::expected<std::invoke_result_t<F>, ExpansionError> {
  // Declared outside the try block so that the lock is still held in the catch handler, which
  // works on Python error state. The result outlives this lock, so fn should return plain C++ data
  // and keep Python references in PythonSide.
  GilAcquire gil;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (...) {
    set_error_from_current_exception();
    return std::unexpected(error_from_python());
  }
}

// ---- the expression's answers ----

// The Python objects of one expansion, released with the lock held.
struct PythonSide {
  nb::object expression;
  nb::object blob_owner;  // the bytes object the blob view reads
  std::vector<PythonRecord> records;
};

// Empties the PythonSide under the lock on every way out of the expansion, early error returns
// included. It must be declared after the object it refers to: destructors run in reverse order,
// so the later destruction of PythonSide finds only null references and needs no lock.
struct ReleaseUnderLock {
  PythonSide& side;
  ~ReleaseUnderLock() {
    GilAcquire gil;
    side = PythonSide{};
  }
};

// One (name, metadata, dependencies) tuple from the expression. Name and metadata may be None,
// which is kept apart from an empty string.
struct GroupEntry {
  std::optional<std::string> name;
  std::optional<std::string> metadata;
  std::vector<std::string> dependencies;
};

// What build_graph found: a blob with its groups, or records only.
struct GraphForm {
  // Tells an empty blob from no blob at all, which the size of the view could not do.
  bool blob_form = false;
  // Reads either the bytes object in PythonSide or blob_copy below, so a copied GraphForm would
  // still point at the original's bytes.
  std::span<const std::uint8_t> blob;
  core::Bytes blob_copy;  // a bytearray's bytes
  std::vector<GroupEntry> groups;
};

std::optional<std::string> optional_str(PyObject* value) {
  return value == Py_None ? std::nullopt : std::optional(convert::to_str(value));
}

std::vector<GroupEntry> group_entries(PyObject* value) {
  nb::list items = convert::to_list(value);
  std::vector<GroupEntry> out;
  for (nb::handle item : items) {
    std::vector<PyObject*> parts = convert::tuple_items(item.ptr(), 3);
    out.push_back(GroupEntry{optional_str(parts[0]), optional_str(parts[1]), convert::to_str_list(parts[2])});
  }
  return out;
}

// AttributeError is what calling a missing method raises, so an expression without the binary
// method counts as declining, just like one that raises NotImplementedError.
bool declines(PyObject* type) {
  return PyErr_GivenExceptionMatches(type, PyExc_NotImplementedError) ||
         PyErr_GivenExceptionMatches(type, PyExc_AttributeError);
}

// Asks for the binary form first and falls back to plain records only when the expression declines
// it; other errors propagate. The binary answer is a tuple of blob, records and groups, so one
// expression can deliver tasks in both forms.
void build_graph(PythonSide& side, GraphForm& form) {
  auto span = core::open_span("scheduler.expand.build_graph");
  nb::object result = nb::steal(PyObject_CallMethod(side.expression.ptr(), "__zelkor_records_binary__", nullptr));
  if (!result) {
    PyObject* type = PyErr_Occurred();
    if (!declines(type)) raise_current();
    // The declined call's error must be gone before the interpreter is called again.
    PyErr_Clear();
    nb::object records = nb::steal(PyObject_CallMethod(side.expression.ptr(), "__zelkor_graph__", nullptr));
    if (!records) raise_current();
    side.records = python_records(records.ptr());
    return;
  }
  std::vector<PyObject*> parts = convert::tuple_items(result.ptr(), 3);
  form.blob_form = true;
  if (PyBytes_Check(parts[0])) {
    // The extra reference keeps the bytes alive after the result tuple is released on return.
    // Bytes objects are immutable, so the view can be read later without the lock.
    side.blob_owner = nb::borrow(parts[0]);
    form.blob = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(parts[0])),
                 static_cast<std::size_t>(PyBytes_GET_SIZE(parts[0]))};
  } else if (PyByteArray_Check(parts[0])) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(parts[0]));
    // A bytearray can be changed or resized by other Python code once the lock is released, so its
    // content is copied while the lock is held.
    form.blob_copy.assign(data, data + PyByteArray_GET_SIZE(parts[0]));
    form.blob = form.blob_copy;
  } else {
    convert::fail(parts[0], "`bytes` or `bytearray`");
  }
  side.records = python_records(parts[1]);
  form.groups = group_entries(parts[2]);
}

// The identity function's pickle, made once per expansion.
core::SharedBytes identity_pickle() {
  nb::object globals = nb::steal(PyDict_New());
  // The lambda is evaluated in a fresh namespace holding nothing but the builtins, so it depends
  // on no module's globals.
  if (!globals || PyDict_SetItemString(globals.ptr(), "__builtins__", PyEval_GetBuiltins()) < 0) raise_current();
  nb::object identity = nb::steal(PyRun_String("lambda x: x", Py_eval_input, globals.ptr(), globals.ptr()));
  if (!identity) raise_current();
  nb::bytes pickled = serialization::dumps_func(identity.ptr());
  return core::SharedBytes(std::string_view(pickled.c_str(), pickled.size()));
}

// The key as a quoted text with escapes, for the mismatch message.
std::string quoted(std::string_view key) {
  std::string out = "\"";
  for (std::size_t i = 0; i < key.size();) {
    const auto byte = static_cast<unsigned char>(key[i]);
    // The lead byte gives the UTF-8 width. For the bytes C3 A9 the width is 2, the mask 0x1F
    // leaves 3, and 3 * 64 + 0x29 gives 0xE9, a printable character that is copied unchanged.
    std::size_t width = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    // A sequence cut off at the end of the key is shortened to the bytes that remain, so the loop
    // below stays in bounds.
    width = std::min(width, key.size() - i);
    std::uint32_t code = byte;
    if (width > 1) {
      code = byte & (0xFF >> (width + 1));
      for (std::size_t k = 1; k < width; ++k) code = (code << 6) | (static_cast<unsigned char>(key[i + k]) & 0x3F);
    }
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code);
        } else {
          out.append(key.substr(i, width));
        }
    }
    i += width;
  }
  return out + "\"";
}

// The lock is taken per step, so everything between the locked calls must stay clear of Python
// objects. The output is filled along the way but returned only after the key check at the end has
// passed.
ExpansionResult expand_expression(const core::SharedBytes& expr, const PhaseReporter& report) {
  PythonSide side;
  ReleaseUnderLock release{side};

  report("unpickle");
  auto unpickled = locked([&] {
    auto span = core::open_span("scheduler.expand.unpickle");
    // The memory view takes a signed length, so a larger size must be refused before the cast.
    if (expr.size() > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
      raise(ErrorCode::kOutOfRange, "expression payload is too large");
    }
    // The view lets the unpickler read the payload in place. It is opened read-only, which is why
    // casting away const is acceptable.
    nb::object view = nb::steal(PyMemoryView_FromMemory(
        reinterpret_cast<char*>(const_cast<std::uint8_t*>(expr.data())), static_cast<Py_ssize_t>(expr.size()),
        PyBUF_READ));
    if (!view) raise_current();
    nb::object cloudpickle = nb::steal(PyImport_ImportModule("cloudpickle"));
    if (!cloudpickle) raise_current();
    PayloadUnpickling one_at_a_time;
    side.expression = nb::steal(PyObject_CallMethod(cloudpickle.ptr(), "loads", "O", view.ptr()));
    if (!side.expression) raise_current();
  });
  if (!unpickled) return std::unexpected(std::move(unpickled.error()));

  report("build_graph");
  GraphForm form;
  auto built = locked([&] { build_graph(side, form); });
  if (!built) return std::unexpected(std::move(built.error()));

  std::vector<std::optional<std::string>> group_names;
  scheduler::ExpansionOutput output;
  for (const GroupEntry& entry : form.groups) {
    // Unnamed entries get a slot too, so positions in this list match the positions of the group
    // entries handed over by the expression.
    group_names.push_back(entry.name);
    if (!entry.name) continue;
    // try_emplace keeps the first value when a name occurs more than once.
    if (entry.metadata) output.groups.metadata.try_emplace(*entry.name, *entry.metadata);
    if (!entry.dependencies.empty()) output.groups.dependency_names.try_emplace(*entry.name, entry.dependencies);
  }

  std::vector<Pending> tasks;
  if (form.blob_form) {
    auto identity = locked(identity_pickle);
    if (!identity) return std::unexpected(std::move(identity.error()));
    auto decoded = core::records_proto::decode_blob(form.blob, group_names, *identity);
    // A blob that cannot be decoded is reported as recoverable, whereas a failure to finalize the
    // tasks below is final.
    if (!decoded) return std::unexpected(plain_error("NotImplementedError", decoded.error().message, true));
    tasks = std::move(*decoded);
  }
  // The records-only form is lowered even when its list is empty. A blob without extra records
  // skips the step and its lock. Lowered tasks follow the blob's tasks.
  if (!side.records.empty() || !form.blob_form) {
    auto lowered = locked([&] { return records_to_pending(side.records); });
    if (!lowered) return std::unexpected(std::move(lowered.error()));
    for (Pending& task : *lowered) tasks.push_back(std::move(task));
  }
  // Collected before finalizing because the tasks are moved away there. There is one entry per
  // pending task in this order, nullopt for a task without a group.
  output.groups.names.reserve(tasks.size());
  for (const Pending& task : tasks) {
    output.groups.names.push_back(task.group ? std::optional<core::SharedText>(*task.group) : std::nullopt);
  }

  auto specs = core::payload::finalize_task_specs(std::move(tasks), 0,
                                                  [&](std::string_view phase) { report(std::string(phase)); });
  if (!specs) {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(exception_type(specs.error().code));
    return std::unexpected(plain_error(type->tp_name, specs.error().message, false));
  }
  output.tasks = std::move(*specs);

  report("output_keys");
  auto keys = locked([&] {
    auto span = core::open_span("scheduler.expand.output_keys");
    nb::object result = nb::steal(PyObject_CallMethod(side.expression.ptr(), "__zelkor_output_keys__", nullptr));
    if (!result) raise_current();
    return convert::to_str_list(result.ptr());
  });
  if (!keys) return std::unexpected(std::move(keys.error()));

  // The set holds views into the keys of output.tasks, so the tasks must not change while it is in
  // use.
  boost::unordered_flat_set<std::string_view> produced;
  for (const core::TaskSpec& spec : output.tasks) produced.insert(spec.key.view());
  // Only a requested key without a task is an error; additional tasks are fine. With tasks a, b
  // and c, the output key c passes, while d fails with a message that counts 3 tasks.
  for (const std::string& key : *keys) {
    if (produced.contains(key)) continue;
    return std::unexpected(plain_error(
        "NotImplementedError",
        fmt::format("expression output key {} is not produced by the expanded graph ({} tasks) \u2014 "
                    "output-key/records lowering mismatch; falling back",
                    quoted(key), output.tasks.size()),
        true));
  }
  output.output_keys.assign(keys->begin(), keys->end());
  return output;
}

// Has no members, so one shared instance can serve concurrent calls; the state of each call lives
// on the stack of expand_expression.
class PythonExpander final : public scheduler::Expander {
 public:
  ExpansionResult expand(const core::SharedBytes& expr, const PhaseReporter& report) const override {
    return expand_expression(expr, report);
  }
};

}  // namespace

std::shared_ptr<const scheduler::Expander> make_python_expander() { return std::make_shared<PythonExpander>(); }

}  // namespace zelkor::python
