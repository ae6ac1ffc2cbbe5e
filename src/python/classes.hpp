#pragma once
// The module's classes: heap types that Python cannot subclass, placed in
// the module "builtins", whose constructor and methods bind their arguments
// with the shared parser and whose doc strings begin with their text
// signatures. Each instance holds a BorrowFlag: calls that change or wait
// on the object take it exclusively, property reads take it shared.

#include <nanobind/nanobind.h>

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
};

// A new reference to the class; raises ErrorSet on failure.
nb::object make_class(const ClassSpec& spec);

// The object held for one call; RuntimeError "Already mutably borrowed" /
// "Already borrowed" when a conflicting call holds it.
inline BorrowFlag::Shared borrow_shared(BorrowFlag& flag) { return value_or_raise(flag.shared(), PyExc_RuntimeError); }
inline BorrowFlag::Exclusive borrow_exclusive(BorrowFlag& flag) {
  return value_or_raise(flag.exclusive(), PyExc_RuntimeError);
}

// The parameters and binding of every class's __exit__:
// (_exc_type=None, _exc_val=None, _exc_tb=None), `_exc_type` None or a type.
const Params& exit_params();
void check_exit_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace zelkor::python
