#pragma once
// The module's classes: heap types that Python cannot subclass, placed in
// the package "zelkor", whose constructor and methods bind their arguments
// with the shared parser and whose doc strings begin with their text
// signatures. Each instance holds a BorrowFlag: calls that change or wait
// on the object take it exclusively, property reads take it shared.

#include <nanobind/nanobind.h>

#include <string_view>

#include "python/args.hpp"
#include "python/borrow_flag.hpp"

namespace zelkor::python {

struct ClassSpec {
  const Params& constructor;  // the class's name and its constructor's parameters
  const char* doc;
  int basicsize;
  newfunc make;
  destructor dealloc;
  PyMethodDef* methods;       // ended by a zeroed entry
  PyGetSetDef* properties;    // ended by a zeroed entry
  reprfunc repr = nullptr;    // object's own when null
};

// A new reference to the class; raises ErrorSet on failure.
nb::object make_class(const ClassSpec& spec);

// The object held for one call; RuntimeError "Already mutably borrowed" /
// "Already borrowed" when a conflicting call holds it.
inline BorrowFlag::Shared borrow_shared(BorrowFlag& flag) { return value_or_raise(flag.shared()); }
inline BorrowFlag::Exclusive borrow_exclusive(BorrowFlag& flag) { return value_or_raise(flag.exclusive()); }

// Text from the roles (addresses, paths) as str, undecodable bytes replaced.
nb::object text_object(std::string_view text);

// __enter__(): the object itself.
PyMethodDef enter_method();

// __exit__(_exc_type=None, _exc_val=None, _exc_tb=None): `_exc_type` None or
// a type; runs the class's close and returns False, so an exception of the
// with block goes on.
const Params& exit_params();
void check_exit_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

template <void (*Close)(PyObject* self)>
PyObject* exit_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    check_exit_args(args, nargs, kwnames);
    Close(self);
    return nb::bool_(false);
  });
}

template <void (*Close)(PyObject* self)>
PyMethodDef exit_method() {
  return method_def(exit_params(), "", exit_call<Close>);
}

}  // namespace zelkor::python
