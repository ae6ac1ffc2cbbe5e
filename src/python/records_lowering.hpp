#pragma once
// Python task records, one tuple (key, function, arguments, keyword
// arguments, dependencies) per task, lowered into pending tasks: each
// distinct (function, keyword arguments) pair pickled once, keyword
// arguments bound with functools.partial, Futures and dask TaskRefs in the
// arguments replaced by dependency placeholders. The interpreter lock is
// held throughout; a Python error throws ErrorSet.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/payload/records_proto.hpp"
#include "core/payload/task_specs.hpp"

namespace zelkor::python {

namespace nb = nanobind;

struct PythonRecord {
  std::string key;
  nb::object function;
  nb::object arguments;
  nb::object kwargs;  // None or a dict, checked when lowered
  std::vector<std::string> dependencies;
};

// The records of a sequence (a str refused) of five-item tuples whose key
// and dependencies are str: TypeError for a wrong type, ValueError for a
// tuple of another length.
std::vector<PythonRecord> python_records(PyObject* records);

// One pending task per record, in order, with a finished argument pickle
// and no group; the dependency lists as the records give them.
std::vector<core::records_proto::Pending> records_to_pending(const std::vector<PythonRecord>& records);

// finalize_task_specs with the interpreter lock released; a failure raises
// RuntimeError (ordering) or OverflowError (a value beyond what fits).
std::vector<core::TaskSpec> finalize_or_raise(std::vector<core::records_proto::Pending> tasks, std::uint64_t trace_id,
                                              const core::payload::PhaseCallback& phase = {});

}  // namespace zelkor::python
