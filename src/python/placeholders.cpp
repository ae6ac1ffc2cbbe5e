/*
 * Swaps references to other tasks' results for placeholders. extract_futures and lower_dep_refs
 * each give the shared container walk a callback that returns a placeholder for a reference and an
 * empty object for anything else. They differ in which types count and in how the key becomes
 * text.
 */
#include "python/placeholders.hpp"

#include "python/args.hpp"
#include "python/container_walk.hpp"
#include "python/errors.hpp"
#include "python/outside.hpp"

namespace zelkor::python {

namespace {

// Python errors of the walk propagate as they are; too deep a nesting
// raises RecursionError.
[[noreturn]] void fail_walk(WalkFailure failure) {
  if (failure == WalkFailure::TooDeep) raise(ErrorCode::kTooDeep, kArgumentsTooDeep);
  raise_current();
}

// The walk starts at depth 0 and reports failures through `fail`, which leaves by throwing, so no
// partly rebuilt object is returned.
template <class Replace>
nb::object rebuild(PyObject* object, Replace& replace) {
  auto fail = [](WalkFailure failure) { fail_walk(failure); };
  return rebuild_containers(object, replace, fail, 0);
}

// The check can run Python code and fail, so -1 is raised rather than read as a yes or no.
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
    // Appended after the placeholder exists, so a failure to make one adds no key; keys of earlier
    // items stay in `keys` if the walk fails later.
    keys.push_back(std::move(key));
    return placeholder;
  };
  return rebuild(object, replace);
}

nb::object lower_dep_refs(PyObject* object, PyObject* future_type, PyObject* task_ref_type) {
  auto replace = [&](PyObject* item) -> nb::object {
    if (!is_instance(item, future_type) && !is_instance(item, task_ref_type)) return {};
    // str() admits keys that are not strings: the tuple ('x', 0) becomes the text "('x', 0)".
    nb::object text = nb::steal(PyObject_Str(key_attribute(item).ptr()));
    if (!text) raise_current();
    return make_placeholder(convert::to_str(text.ptr()));
  };
  return rebuild(object, replace);
}

}  // namespace zelkor::python
