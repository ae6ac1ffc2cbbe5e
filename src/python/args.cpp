/*
 * Binds the arguments of a Python call to a declared parameter list, converts them to C++ values,
 * and builds the method and function definitions that lead to such calls. A FastFunction gets the
 * raw argument array, constructs an Args from it, and reads each slot through a function in
 * `convert`. Failures leave as C++ exceptions with the Python error set, except in
 * call_with_tuple, which returns null as a type slot must. Text and definitions handed to Python
 * are kept in containers that are never freed, because Python goes on pointing at them.
 */
#include "python/args.hpp"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace zelkor::python {

namespace convert {

// Leaves no Python error of its own behind: if the qualified name cannot be had or encoded, the
// error is cleared and tp_name is used. Callers are usually building the message of another error.
std::string type_name(PyObject* value) {
  PyObject* name = PyType_GetQualName(Py_TYPE(value));
  if (name == nullptr) {
    PyErr_Clear();
    return Py_TYPE(value)->tp_name;
  }
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &len);
  // Copied before the decref below, because `text` points into `name`.
  std::string out = text ? std::string(text, static_cast<std::size_t>(len)) : std::string(Py_TYPE(value)->tp_name);
  if (!text) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

}  // namespace convert

namespace {

// Goes by the type's name, so NumPy need not be imported or linked. The scalar type is called
// numpy.bool_ or numpy.bool depending on the NumPy release.
bool is_numpy_bool(PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  std::string_view name = type->tp_name;
  return name == "numpy.bool_" || name == "numpy.bool";
}

}  // namespace

Params::Params(const char* function, std::initializer_list<Param> params) : function_(function), params_(params) {
  // Args keeps its values in an array of kMaxParams slots and indexes it unchecked, so a longer
  // list must not get past here: 32 parameters pass, 33 abort.
  if (params_.size() > kMaxParams) std::abort();  // a programming error, found at load
}

std::string Params::text_signature() const { return signature(false); }

std::string Params::method_signature() const { return signature(true); }

std::string Params::signature(bool method) const {
  std::string out = fmt::format("{}({}", function_, method ? "$self" : "");
  for (std::size_t i = 0; i < params_.size(); ++i) {
    // A method already has $self in front, so even its first parameter needs the comma; with no
    // parameters the result is "name($self)".
    if (i > 0 || method) out += ", ";
    out += params_[i].name;
    if (params_[i].default_text) fmt::format_to(std::back_inserter(out), "={}", params_[i].default_text);
  }
  out += ")";
  return out;
}

namespace convert {

std::string conversion_text(PyObject* value, const char* target) {
  return fmt::format("'{}' object cannot be converted to '{}'", type_name(value), target);
}

void fail(PyObject* value, const char* target) { raise(ErrorCode::kWrongType, conversion_text(value, target)); }

std::uint64_t to_u64(PyObject* value) {
  // Takes an int or an object with __index__. A float such as 3.0 raises TypeError instead of
  // being cut to an integer.
  nb::object index = nb::steal(PyNumber_Index(value));
  if (!index) raise_current();
  unsigned long long out = PyLong_AsUnsignedLongLong(index.ptr());
  // The error value is also the largest valid result, 2^64 - 1, so only PyErr_Occurred tells the
  // two apart.
  if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_current();
  return out;
}

std::int64_t to_i64(PyObject* value) {
  nb::object index = nb::steal(PyNumber_Index(value));
  if (!index) raise_current();
  long long out = PyLong_AsLongLong(index.ptr());
  if (out == -1 && PyErr_Occurred()) raise_current();
  return out;
}

// Truthiness is not enough: 0, 1 and None are refused, and only real bools and NumPy's boolean
// scalar pass.
bool to_bool(PyObject* value) {
  if (PyBool_Check(value)) return value == Py_True;
  if (is_numpy_bool(value)) {
    int truth = PyObject_IsTrue(value);
    if (truth < 0) raise_current();
    return truth == 1;
  }
  fail(value, "bool");
}

std::string to_str(PyObject* value) {
  if (!PyUnicode_Check(value)) fail(value, "str");
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &len);
  if (text == nullptr) raise_current();
  // Built with the length, so a NUL inside the str does not cut it short.
  return std::string(text, static_cast<std::size_t>(len));
}

double to_f64(PyObject* value) {
  double out = PyFloat_AsDouble(value);
  if (out == -1.0 && PyErr_Occurred()) raise_current();
  return out;
}

nb::list to_list(PyObject* value) {
  // A str would pass the sequence check and be split into characters, so it is refused first.
  if (PyUnicode_Check(value)) raise(ErrorCode::kWrongType, "a str cannot be extracted as a sequence");
  if (!PySequence_Check(value)) fail(value, "Sequence");
  // Makes a new list, which keeps the items alive while they are converted even if the caller's
  // sequence changes.
  nb::object list = nb::steal(PySequence_List(value));
  if (!list) raise_current();
  return nb::borrow<nb::list>(list);
}

std::vector<std::string> to_str_list(PyObject* value) {
  nb::list items = to_list(value);
  std::vector<std::string> out;
  out.reserve(items.size());
  for (nb::handle item : items) out.push_back(to_str(item.ptr()));
  return out;
}

std::vector<bool> to_bool_list(PyObject* value) {
  nb::list items = to_list(value);
  std::vector<bool> out;
  out.reserve(items.size());
  for (nb::handle item : items) out.push_back(to_bool(item.ptr()));
  return out;
}

std::vector<PyObject*> tuple_items(PyObject* value, std::size_t length) {
  if (!PyTuple_Check(value)) fail(value, "tuple");
  auto actual = static_cast<std::size_t>(PyTuple_GET_SIZE(value));
  if (actual != length) {
    raise(ErrorCode::kInvalidArgument,
          fmt::format("expected tuple of length {}, but got tuple of length {}", length, actual));
  }
  // The pointers are borrowed, so they are good only as long as the caller keeps the tuple alive.
  std::vector<PyObject*> out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = PyTuple_GET_ITEM(value, static_cast<Py_ssize_t>(i));
  return out;
}

void check_dict(PyObject* value) {
  if (!PyDict_Check(value)) fail(value, "dict");
}

}  // namespace convert

// Works in three passes: positional values fill the slots from the left, keywords fill slots by
// name, and then a slot still empty is an error unless its parameter has a default. The default
// text is only for display; the slot stays null and the reader supplies the value, as u64_or does.
Args::Args(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) : params_(params) {
  const auto& list = params.params();
  const char* fn = params.function();
  auto positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  if (positional > list.size()) {
    std::size_t required = 0;
    // For f(a, b=0) called with three values, required is 1 and the text reads "f() takes from 1
    // to 2 positional arguments but 3 were given".
    for (const Param& p : list) required += p.default_text == nullptr ? 1 : 0;
    std::string takes = required == list.size() ? fmt::format("{}", list.size())
                                                : fmt::format("from {} to {}", required, list.size());
    raise(ErrorCode::kWrongType, fmt::format("{}() takes {} positional argument{} but {} {} given", fn, takes,
                                       list.size() == 1 ? "" : "s", positional, positional == 1 ? "was" : "were"));
  }
  for (std::size_t i = 0; i < positional; ++i) values_[i] = args[i];
  Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const char* name = PyUnicode_AsUTF8(key);
    if (name == nullptr) raise_current();
    std::size_t i = 0;
    while (i < list.size() && std::strcmp(list[i].name, name) != 0) ++i;
    if (i == list.size()) {
      raise(ErrorCode::kWrongType, fmt::format("{}() got an unexpected keyword argument '{}'", fn, name));
    }
    if (values_[i] != nullptr) {
      raise(ErrorCode::kWrongType, fmt::format("{}() got multiple values for argument '{}'", fn, name));
    }
    // Keyword values follow the positional ones in the same array, in the order of kwnames: after
    // two positional values the first keyword's value is args[2].
    values_[i] = args[positional + static_cast<std::size_t>(k)];
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (values_[i] == nullptr && list[i].default_text == nullptr) {
      raise(ErrorCode::kWrongType,
            fmt::format("{}() missing required argument '{}' (pos {})", fn, list[i].name, i + 1));
    }
  }
}

void Args::name_type_error(std::size_t i) const noexcept { name_argument_in_type_error(params_.params()[i].name); }

namespace {

// Doc strings and definitions live as long as the functions made from them: the process.
const char* keep_doc(std::string doc) {
  // A deque does not move its elements on push_back, so pointers given out earlier stay valid; in
  // a vector, short strings would move along with their characters.
  static auto* docs = new std::deque<std::string>();
  docs->push_back(std::move(doc));
  return docs->back().c_str();
}

PyMethodDef fast_def(const char* name, const char* doc, FastFunction fn) {
  // The flags must match FastFunction's four parameters, since Python picks the calling form from
  // them and the cast hides the real type.
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace

PyMethodDef method_def(const Params& params, const char* doc, FastFunction fn) {
  // Python splits off the signature only when the doc starts with the function's own name and the
  // "--" line follows the closing parenthesis.
  return fast_def(params.function(), keep_doc(fmt::format("{}\n--\n\n{}", params.method_signature(), doc)), fn);
}

// Flattens the call into the vectorcall layout: args (1, 2) with kwargs {"c": 3} becomes values
// [1, 2, 3], nargs 2 and kwnames ("c",).
PyObject* call_with_tuple(FastFunction fn, PyObject* self, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t positional = args ? PyTuple_GET_SIZE(args) : 0;
  const Py_ssize_t keywords = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  std::vector<PyObject*> values;
  values.reserve(static_cast<std::size_t>(positional + keywords));
  for (Py_ssize_t i = 0; i < positional; ++i) values.push_back(PyTuple_GET_ITEM(args, i));
  PyObject* kwnames = nullptr;
  if (keywords > 0) {
    kwnames = PyTuple_New(keywords);
    if (kwnames == nullptr) return nullptr;
    PyObject *key, *value;
    Py_ssize_t pos = 0, k = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // The tuple takes over a reference, hence the new one for the key; the values stay borrowed
      // from args and kwargs.
      PyTuple_SET_ITEM(kwnames, k++, Py_NewRef(key));
      values.push_back(value);
    }
  }
  PyObject* out = fn(self, values.data(), positional, kwnames);
  Py_XDECREF(kwnames);
  return out;
}

void add_function(PyObject* module, const Params& params, const char* doc, FastFunction fn) {
  // The function object keeps a pointer to its PyMethodDef, so definitions need the same stable
  // storage as the docs.
  static auto* defs = new std::deque<PyMethodDef>();
  defs->push_back(
      fast_def(params.function(), keep_doc(fmt::format("{}\n--\n\n{}", params.text_signature(), doc)), fn));
  nb::object name = nb::steal(PyUnicode_FromString("zelkor"));
  if (!name) raise_current();
  nb::object function = nb::steal(PyCFunction_NewEx(&defs->back(), module, name.ptr()));
  if (!function) raise_current();
  // Takes its own reference, so `function` can still release the one it holds.
  if (PyModule_AddObjectRef(module, params.function(), function.ptr()) < 0) raise_current();
}

}  // namespace zelkor::python
