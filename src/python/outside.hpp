#pragma once
// Functions of outside Python modules, looked up once per operating-system
// thread and kept until the thread ends (then released through the deferred
// releases, as a thread may end without the interpreter lock).

#include <nanobind/nanobind.h>

#include <cstdint>

namespace zelkor::python {

enum class Outside : std::uint8_t {
  PickleDumps,       // pickle.dumps
  PickleLoads,       // pickle.loads
  CloudpickleDumps,  // cloudpickle.dumps
  NumpyNdarray,      // numpy.ndarray
  DaskSizeof,        // dask.sizeof.sizeof
  SimpleNamespace,   // types.SimpleNamespace
};

// A borrowed reference, valid on this thread until it ends; the interpreter
// lock must be held. A failed import raises (ErrorSet) and is tried again on
// the next call.
PyObject* outside(Outside which);

// Imports the modules of every lookup above and the others a task's road
// uses, so that a worker made after this call has no task wait for them and
// no two of its threads import them at once. A module that fails to import
// is passed over (tasks that need it fail with their own error); an
// interrupt raises (ErrorSet).
void import_task_modules();

}  // namespace zelkor::python
