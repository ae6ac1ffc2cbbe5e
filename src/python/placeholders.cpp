#include "python/placeholders.hpp"

#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/outside.hpp"

namespace zelkor::python {

namespace {

// Rebuilds the exact lists, tuples and dicts of `object` with what `replace`
// gives for their items: a new reference, or null for an item to walk into
// or keep. Returns `object` itself when nothing changed.
template <class Replace>
nb::object rebuild(PyObject* object, Replace& replace, int depth) {
  if (nb::object replaced = replace(object)) return replaced;
  PyTypeObject* type = Py_TYPE(object);
  const bool list = type == &PyList_Type;
  const bool tuple = type == &PyTuple_Type;
  if (!list && !tuple && type != &PyDict_Type) return nb::borrow(object);
  if (depth >= kMaxArgumentDepth) raise(PyExc_RecursionError, kArgumentsTooDeep);

  if (list) {
    nb::object out;  // made at the first change, holding the items before it
    // The size is read again at every step: replacing may run Python code.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
      nb::object item = nb::borrow(PyList_GET_ITEM(object, i));
      nb::object lowered = rebuild(item.ptr(), replace, depth + 1);
      if (!out && !lowered.is(item)) {
        out = nb::steal(PyList_GetSlice(object, 0, i));
        if (!out) raise_current();
      }
      if (out && PyList_Append(out.ptr(), lowered.ptr()) < 0) raise_current();
    }
    return out ? out : nb::borrow(object);
  }

  if (tuple) {
    const Py_ssize_t n = PyTuple_GET_SIZE(object);
    nb::object out;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyTuple_GET_ITEM(object, i);
      nb::object lowered = rebuild(item, replace, depth + 1);
      if (!out && lowered.ptr() != item) {
        out = nb::steal(PyTuple_New(n));
        if (!out) raise_current();
        for (Py_ssize_t j = 0; j < i; ++j) PyTuple_SET_ITEM(out.ptr(), j, Py_NewRef(PyTuple_GET_ITEM(object, j)));
      }
      if (out) PyTuple_SET_ITEM(out.ptr(), i, lowered.release().ptr());
    }
    return out ? out : nb::borrow(object);
  }

  nb::object out;  // a copy made at the first change
  PyObject *key_ptr, *value_ptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(object, &pos, &key_ptr, &value_ptr)) {
    nb::object key = nb::borrow(key_ptr);
    nb::object value = nb::borrow(value_ptr);
    nb::object lowered = rebuild(value.ptr(), replace, depth + 1);
    if (lowered.is(value)) continue;
    if (!out) {
      out = nb::steal(PyDict_Copy(object));
      if (!out) raise_current();
    }
    if (PyDict_SetItem(out.ptr(), key.ptr(), lowered.ptr()) < 0) raise_current();
  }
  return out ? out : nb::borrow(object);
}

bool is_instance(PyObject* object, PyObject* type) {
  int found = PyObject_IsInstance(object, type);
  if (found < 0) raise_current();
  return found == 1;
}

nb::object key_attribute(PyObject* object) {
  nb::object key = nb::steal(PyObject_GetAttrString(object, "key"));
  if (!key) raise_current();
  return key;
}

}  // namespace

void set_future_key(PyObject* object, std::string_view key) {
  nb::object text = nb::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
  if (!text) raise_current();
  if (PyObject_SetAttrString(object, kFutureKeyAttribute, text.ptr()) < 0) raise_current();
}

nb::object make_placeholder(std::string_view key) {
  nb::object placeholder = nb::steal(PyObject_CallNoArgs(outside(Outside::SimpleNamespace)));
  if (!placeholder) raise_current();
  set_future_key(placeholder.ptr(), key);
  return placeholder;
}

nb::object extract_futures(PyObject* object, PyObject* future_type, std::vector<std::string>& keys) {
  auto replace = [&](PyObject* item) -> nb::object {
    if (!is_instance(item, future_type)) return {};
    std::string key = convert::to_str(key_attribute(item).ptr());
    nb::object placeholder = make_placeholder(key);
    keys.push_back(std::move(key));
    return placeholder;
  };
  return rebuild(object, replace, 0);
}

nb::object lower_dep_refs(PyObject* object, PyObject* future_type, PyObject* task_ref_type) {
  auto replace = [&](PyObject* item) -> nb::object {
    if (!is_instance(item, future_type) && !is_instance(item, task_ref_type)) return {};
    nb::object text = nb::steal(PyObject_Str(key_attribute(item).ptr()));
    if (!text) raise_current();
    return make_placeholder(convert::to_str(text.ptr()));
  };
  return rebuild(object, replace, 0);
}

}  // namespace zelkor::python
