#pragma once
// Dependency placeholders: before a task's arguments are pickled, every
// reference to another task's result in them becomes a placeholder, a
// types.SimpleNamespace whose one attribute __zelkor_future_key__ holds the
// key of that task; the executing worker puts the result in its place.
//
// References are looked for in objects whose type is exactly list, tuple or
// dict (dict values only, not keys); subclasses, sets and other objects are
// left as they are. A container in which nothing was replaced is returned
// itself, so values shared between arguments stay shared. All functions
// run with the interpreter lock held and throw ErrorSet on a Python error.

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <vector>

namespace zelkor::python {

namespace nb = nanobind;

inline constexpr const char* kFutureKeyAttribute = "__zelkor_future_key__";

// The deepest nesting of containers any walk over task arguments follows;
// deeper arguments raise RecursionError rather than run an executor thread
// (2 MiB of stack) out of stack.
inline constexpr int kMaxArgumentDepth = 1000;
inline constexpr std::string_view kArgumentsTooDeep = "task arguments nest deeper than 1000 containers";

// Sets the placeholder attribute of `object` to a new str of `key`.
void set_future_key(PyObject* object, std::string_view key);

// A new placeholder for `key`.
nb::object make_placeholder(std::string_view key);

// `object` with every instance of `future_type` replaced by a placeholder for
// its attribute `key`, which must be a str; the keys are appended to `keys`
// in the order met (depth first, a future met twice is appended twice).
nb::object extract_futures(PyObject* object, PyObject* future_type, std::vector<std::string>& keys);

// `object` with every instance of `future_type`, or else of `task_ref_type`,
// replaced by a placeholder for str() of its attribute `key`.
nb::object lower_dep_refs(PyObject* object, PyObject* future_type, PyObject* task_ref_type);

}  // namespace zelkor::python
