/*
 * Turns Python task tuples into pending tasks and then into finished specs. python_records checks
 * the tuples and takes references to their objects, records_to_pending pickles functions and
 * arguments with the interpreter lock held, and finalize_or_raise does the last step on plain C++
 * data without it. The records must stay alive through the second step, since its function cache
 * is keyed by object addresses.
 */
#include "python/records_lowering.hpp"

#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/future_class.hpp"
#include "python/placeholders.hpp"
#include "python/serialization.hpp"
#include "python/gil.hpp"

namespace zelkor::python {

namespace {

using core::records_proto::Pending;

// Built with an explicit size because a pickle may contain zero bytes, which would cut a C string
// short.
core::SharedBytes bytes_of(const nb::bytes& pickled) {
  return core::SharedBytes(std::string_view(pickled.c_str(), pickled.size()));
}

// dask._task_spec.TaskRef, looked up for every lowering: without it no
// records are lowered, even ones without references.
nb::object task_ref_type() {
  nb::object module = nb::steal(PyImport_ImportModule("dask._task_spec"));
  if (!module) raise_current();
  nb::object type = nb::steal(PyObject_GetAttrString(module.ptr(), "TaskRef"));
  if (!type) raise_current();
  // The result goes to an isinstance check later; anything but a type is refused here, before any
  // record is lowered.
  if (!PyType_Check(type.ptr())) convert::fail(type.ptr(), "type");
  return type;
}

// The callable a record's function is sent as: itself, or bound to its
// keyword arguments.
nb::object bound_callable(const PythonRecord& record) {
  PyObject* kwargs = record.kwargs.ptr();
  if (kwargs == Py_None) return record.function;
  convert::check_dict(kwargs);
  // Without keyword arguments the function is sent unwrapped, so None and an empty dict give the
  // same callable.
  if (PyDict_GET_SIZE(kwargs) == 0) return record.function;
  nb::object functools = nb::steal(PyImport_ImportModule("functools"));
  if (!functools) raise_current();
  nb::object partial = nb::steal(PyObject_GetAttrString(functools.ptr(), "partial"));
  if (!partial) raise_current();
  nb::object positional = nb::steal(PyTuple_Pack(1, record.function.ptr()));
  if (!positional) raise_current();
  // For function f and kwargs {"n": 2} this is partial(f, n=2); the positional arguments are not
  // bound but travel in their own pickle.
  nb::object bound = nb::steal(PyObject_Call(partial.ptr(), positional.ptr(), kwargs));
  if (!bound) raise_current();
  return bound;
}

// Hashes the two addresses, not the contents. They are mixed differently, so swapping a pair's
// members normally changes the hash.
struct IdentityPairHash {
  std::size_t operator()(const std::pair<PyObject*, PyObject*>& p) const noexcept {
    const auto a = reinterpret_cast<std::uintptr_t>(p.first);
    const auto b = reinterpret_cast<std::uintptr_t>(p.second);
    return static_cast<std::size_t>(a * 0x9e3779b97f4a7c15ULL ^ (b + (a << 6) + (a >> 2)));
  }
};

}  // namespace

std::vector<PythonRecord> python_records(PyObject* records) {
  nb::list items = convert::to_list(records);
  std::vector<PythonRecord> out;
  out.reserve(items.size());
  for (nb::handle item : items) {
    std::vector<PyObject*> parts = convert::tuple_items(item.ptr(), 5);
    // The parts are bare pointers; nb::borrow gives the record references of its own, so it does
    // not depend on the source tuple staying alive.
    out.push_back(PythonRecord{convert::to_str(parts[0]), nb::borrow(parts[1]), nb::borrow(parts[2]),
                               nb::borrow(parts[3]), convert::to_str_list(parts[4])});
  }
  return out;
}

std::vector<Pending> records_to_pending(const std::vector<PythonRecord>& records) {
  PyObject* future = future_type();
  nb::object task_ref = task_ref_type();
  // Keyed by identities; the records keep both objects alive meanwhile.
  boost::unordered_flat_map<std::pair<PyObject*, PyObject*>, core::SharedBytes, IdentityPairHash> pickled_functions;
  std::vector<Pending> out;
  out.reserve(records.size());
  for (const PythonRecord& record : records) {
    // Equal but separate kwargs dicts count as different pairs and are pickled again. Three
    // records with the same f and None for kwargs share one entry, since None is a single object.
    const std::pair<PyObject*, PyObject*> identity{record.function.ptr(), record.kwargs.ptr()};
    auto cached = pickled_functions.find(identity);
    // The callable is bound only on a miss, so the check that kwargs is a dict runs once per pair.
    if (cached == pickled_functions.end()) {
      nb::object callable = bound_callable(record);
      cached = pickled_functions.emplace(identity, bytes_of(serialization::dumps_func(callable.ptr()))).first;
    }
    // References must be replaced before pickling, or the Future objects themselves would go into
    // the argument pickle.
    nb::object lowered = lower_dep_refs(record.arguments.ptr(), future, task_ref.ptr());
    nb::bytes arguments = serialization::dumps_value(lowered.ptr());
    const auto* data = reinterpret_cast<const std::uint8_t*>(arguments.c_str());
    // The argument bytes are copied out of the Python object, so the pending task holds no
    // reference to it.
    out.push_back(Pending{core::Bytes(data, data + arguments.size()), record.key, record.dependencies, cached->second,
                          std::nullopt});
  }
  return out;
}

// GCC 12 takes the moved-out vector of the returned Result for possibly
// uninitialized once the moves are inlined into a unity batch; it is set on
// every path.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::vector<core::TaskSpec> finalize_or_raise(std::vector<Pending> tasks, std::uint64_t trace_id,
                                              const core::payload::PhaseCallback& phase) {
  core::Result<std::vector<core::TaskSpec>> specs;
  {
    // `phase` is handed on while the lock is released, so a callback that touches Python objects
    // must take the lock itself.
    GilReleased unlocked;
    specs = core::payload::finalize_task_specs(std::move(tasks), trace_id, phase);
  }
  // Outside the block because turning a failure into a Python exception needs the interpreter lock
  // back.
  return value_or_raise(std::move(specs));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace zelkor::python
