/*
 * Creates the module's Python classes from a ClassSpec and supplies the parts their context
 * managers share. make_class turns a spec into a heap type. For __enter__ a finished definition is
 * offered, while for __exit__ there are only the parameters and an argument check, so the body is
 * left to the class.
 */
#include "python/classes.hpp"

#include <deque>
#include <string>

#include <fmt/format.h>

namespace zelkor::python {

nb::object make_class(const ClassSpec& spec) {
  // The doc and the name must outlive the type: the process.
  static auto* docs = new std::deque<std::string>();
  static auto* names = new std::deque<std::string>();
  docs->push_back(fmt::format("{}\n--\n\n{}", spec.constructor.text_signature(), spec.doc));
  // A slot number of 0 ends the list, so the repr entry must stay last: without a repr it becomes
  // the terminator itself, and entries after it would be ignored.
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(docs->back().c_str())},
      {Py_tp_new, reinterpret_cast<void*>(spec.make)},
      {Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)},
      {Py_tp_methods, spec.methods},
      {Py_tp_getset, spec.properties},
      {spec.repr ? Py_tp_repr : 0, reinterpret_cast<void*>(spec.repr)},
      {0, nullptr},
  };
  // The package, where users find the class (messages and reprs name it so).
  names->push_back(fmt::format("zelkor.{}", spec.constructor.function()));
  // Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the type.
  PyType_Spec type_spec{names->back().c_str(), spec.basicsize, 0, Py_TPFLAGS_DEFAULT, slots};
  nb::object type = nb::steal(PyType_FromSpec(&type_spec));
  if (!type) raise_current();
  return type;
}

nb::object text_object(std::string_view text) {
  // Bytes that are not valid UTF-8 become U+FFFD instead of raising.
  return nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

namespace {

const Params kEnter("__enter__", {});

PyObject* enter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kEnter, args, nargs, kwnames);
    // Returns a new reference to the same object, so `with x as y` binds y to x.
    return nb::borrow(self);
  });
}

}  // namespace

PyMethodDef enter_method() { return method_def(kEnter, "", enter); }

const Params& exit_params() {
  static const Params params("__exit__", {{"_exc_type", "None"}, {"_exc_val", "None"}, {"_exc_tb", "None"}});
  return params;
}

void check_exit_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a(exit_params(), args, nargs, kwnames);
  // Only the exception type is checked; None or nothing at all means the block ended normally.
  // Going through convert puts the argument's name in the TypeError.
  if (a.present(0)) {
    a.convert(0, [](PyObject* value) {
      if (!PyType_Check(value)) convert::fail(value, "type");
      return 0;
    });
  }
}

}  // namespace zelkor::python
