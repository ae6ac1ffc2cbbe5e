#pragma once
// The one copy-on-write walk over task arguments: the exact lists, tuples and
// dicts (values only) of an object are rebuilt with what a leaf function
// gives for their items. A container in which nothing changed is returned
// itself, so values shared between arguments stay shared. Lock held.

#include <nanobind/nanobind.h>

#include "python/placeholders.hpp"

namespace zelkor::python {

namespace nb = nanobind;

// What went wrong inside the walk; the failing call leaves its Python error
// set, except for TooDeep (nesting beyond kMaxArgumentDepth).
enum class WalkFailure { TooDeep, BuildList, BuildTuple, BuildDict };

// `leaf(object)` is asked first for every object met, containers included:
// a new reference replaces the object, null walks into it (a container) or
// keeps it. `fail(WalkFailure)` must not return.
template <class Leaf, class Fail>
nb::object rebuild_containers(PyObject* object, Leaf& leaf, Fail& fail, int depth) {
  if (nb::object replaced = leaf(object)) return replaced;
  PyTypeObject* type = Py_TYPE(object);
  const bool list = type == &PyList_Type;
  const bool tuple = type == &PyTuple_Type;
  if (!list && !tuple && type != &PyDict_Type) return nb::borrow(object);
  if (depth >= kMaxArgumentDepth) fail(WalkFailure::TooDeep);

  if (list) {
    nb::object out;  // made at the first change, holding the items before it
    // The size is read again at every step: the leaf may run Python code.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
      nb::object item = nb::borrow(PyList_GET_ITEM(object, i));
      nb::object walked = rebuild_containers(item.ptr(), leaf, fail, depth + 1);
      if (!out && !walked.is(item)) {
        out = nb::steal(PyList_GetSlice(object, 0, i));
        if (!out) fail(WalkFailure::BuildList);
      }
      if (out && PyList_Append(out.ptr(), walked.ptr()) < 0) fail(WalkFailure::BuildList);
    }
    return out ? out : nb::borrow(object);
  }

  if (tuple) {
    const Py_ssize_t n = PyTuple_GET_SIZE(object);
    nb::object out;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyTuple_GET_ITEM(object, i);
      nb::object walked = rebuild_containers(item, leaf, fail, depth + 1);
      if (!out && walked.ptr() != item) {
        out = nb::steal(PyTuple_New(n));
        if (!out) fail(WalkFailure::BuildTuple);
        for (Py_ssize_t j = 0; j < i; ++j) PyTuple_SET_ITEM(out.ptr(), j, Py_NewRef(PyTuple_GET_ITEM(object, j)));
      }
      if (out) PyTuple_SET_ITEM(out.ptr(), i, walked.release().ptr());
    }
    return out ? out : nb::borrow(object);
  }

  nb::object out;  // a copy made at the first change
  PyObject *key_ptr, *value_ptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(object, &pos, &key_ptr, &value_ptr)) {
    nb::object key = nb::borrow(key_ptr);
    nb::object value = nb::borrow(value_ptr);
    nb::object walked = rebuild_containers(value.ptr(), leaf, fail, depth + 1);
    if (walked.is(value)) continue;
    if (!out) {
      out = nb::steal(PyDict_Copy(object));
      if (!out) fail(WalkFailure::BuildDict);
    }
    if (PyDict_SetItem(out.ptr(), key.ptr(), walked.ptr()) < 0) fail(WalkFailure::BuildDict);
  }
  return out ? out : nb::borrow(object);
}

}  // namespace zelkor::python
