#pragma once
// The shared argument parser of every function and method the module offers.
// Parameters are positional-or-keyword; binding follows Python's rules, and a
// conversion failure raises TypeError "argument 'NAME': REASON". A function
// is registered with its text signature at the head of its doc string, which
// Python's inspect reads.
//
// Conversion texts: "'{type}' object cannot be converted to '{target}'" with
// {type} the qualified name of the value's type and {target} one of "bool",
// "str", "tuple", "dict", "type" or "Sequence"; a str is never taken as a
// sequence; unsigned integers out of range raise OverflowError.

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/errors.hpp"

namespace zelkor::python {

inline constexpr std::size_t kMaxParams = 32;

struct Param {
  Param(const char* name) : name(name) {}  // NOLINT: a bare name is a required parameter
  Param(const char* name, const char* default_text) : name(name), default_text(default_text) {}
  const char* name;
  const char* default_text = nullptr;  // as the signature shows it; null: required
};

// A function's name and parameters, fixed for the process.
class Params {
 public:
  Params(const char* function, std::initializer_list<Param> params);
  const char* function() const noexcept { return function_; }
  const std::vector<Param>& params() const noexcept { return params_; }
  // "name(a, b=0)", the first line of the doc string.
  std::string text_signature() const;
  // "name($self, a, b=0)", the first line of a method's doc string.
  std::string method_signature() const;

 private:
  std::string signature(bool method) const;
  const char* function_;
  std::vector<Param> params_;
};

// Conversions of single values; each throws ErrorSet with the Python
// exception set. Callers binding arguments add the argument's name.
namespace convert {
// The qualified name of the value's type, as conversion errors show it.
std::string type_name(PyObject* value);
// "'{type}' object cannot be converted to '{target}'"
std::string conversion_text(PyObject* value, const char* target);
[[noreturn]] void fail(PyObject* value, const char* target);
std::uint64_t to_u64(PyObject* value);
std::int64_t to_i64(PyObject* value);
bool to_bool(PyObject* value);  // a bool or a NumPy boolean scalar
std::string to_str(PyObject* value);
// A float, or any object with a float conversion.
double to_f64(PyObject* value);
// The items of a sequence (a str refused), as borrowed references held by `seq`.
nb::list to_list(PyObject* value);
std::vector<std::string> to_str_list(PyObject* value);
std::vector<bool> to_bool_list(PyObject* value);
// The items of a tuple of exactly `length` items (borrowed from it).
std::vector<PyObject*> tuple_items(PyObject* value, std::size_t length);
void check_dict(PyObject* value);
}  // namespace convert

// The arguments of one call bound to a function's parameters. Values are
// borrowed from the call; an absent argument is null.
class Args {
 public:
  // Binds a vectorcall's arguments; raises TypeError as Python does for a
  // missing, unknown or twice-given argument.
  Args(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

  PyObject* operator[](std::size_t i) const noexcept { return values_[i]; }
  bool given(std::size_t i) const noexcept { return values_[i] != nullptr; }
  // Given and not None.
  bool present(std::size_t i) const noexcept { return values_[i] != nullptr && values_[i] != Py_None; }

  // Runs a converter on argument i; a TypeError it raises gets the argument's name.
  template <class F>
  auto convert(std::size_t i, F&& f) const -> decltype(f(static_cast<PyObject*>(nullptr))) {
    try {
      return f(values_[i]);
    } catch (const ErrorSet&) {
      name_type_error(i);
      throw;
    }
  }

  std::uint64_t u64(std::size_t i) const { return convert(i, convert::to_u64); }
  std::uint64_t u64_or(std::size_t i, std::uint64_t fallback) const { return given(i) ? u64(i) : fallback; }
  std::optional<std::uint64_t> optional_u64(std::size_t i) const {
    return present(i) ? std::optional(u64(i)) : std::nullopt;
  }
  bool boolean(std::size_t i) const { return convert(i, convert::to_bool); }
  std::string str(std::size_t i) const { return convert(i, convert::to_str); }
  std::optional<std::string> optional_str(std::size_t i) const {
    return present(i) ? std::optional(str(i)) : std::nullopt;
  }
  double f64(std::size_t i) const { return convert(i, convert::to_f64); }
  std::vector<std::string> str_list(std::size_t i) const { return convert(i, convert::to_str_list); }
  std::optional<std::vector<std::string>> optional_str_list(std::size_t i) const {
    return present(i) ? std::optional(str_list(i)) : std::nullopt;
  }
  std::vector<bool> bool_list(std::size_t i) const { return convert(i, convert::to_bool_list); }

 private:
  void name_type_error(std::size_t i) const noexcept;

  const Params& params_;
  std::array<PyObject*, kMaxParams> values_{};
};

using FastFunction = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// A method of one of the module's classes, bound like a function; its doc
// string is the method signature, "--", an empty line and `doc`. The
// definition lives as long as the process.
PyMethodDef method_def(const Params& params, const char* doc, FastFunction fn);

// The same call made with an argument tuple and a keyword dict (either may
// be null), as type slots receive them.
PyObject* call_with_tuple(FastFunction fn, PyObject* self, PyObject* args, PyObject* kwargs);

// Adds a built-in function to `module`; its doc string is the text signature,
// "--", an empty line and `doc`.
void add_function(PyObject* module, const Params& params, const char* doc, FastFunction fn);

}  // namespace zelkor::python
