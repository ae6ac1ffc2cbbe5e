#pragma once
// The Python class Worker: one worker running on a thread of its own inside
// the Python process, in process on a Scheduler object or over the network
// on a scheduler's address.

#include <nanobind/nanobind.h>

namespace zelkor::python {

void add_worker_class(PyObject* module);

}  // namespace zelkor::python
