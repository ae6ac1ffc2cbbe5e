#pragma once
// Task payloads (functions, arguments, dependency values, the nodes of Dask
// graphs) are unpickled one at a time in the process: unpickling may import,
// and concurrent first imports of one package on several threads see it half
// initialised ("cannot import name ... from partially initialized module",
// KeyError from sys.modules). The first imports of the outside modules a
// task's road uses (sizing results, rebuilding arrays, formatting errors) are
// made under it too. Lock order: this one, then the interpreter's.

#include <nanobind/nanobind.h>

#include <mutex>

namespace zelkor::python {

// Holds the process-wide payload lock for its lifetime; made with the
// interpreter lock held, which is let go only while another thread's
// unpickling makes this one wait. A thread that holds it already (a payload
// whose unpickling unpickles another) takes it again without waiting.
class PayloadUnpickling {
 public:
  PayloadUnpickling();
  ~PayloadUnpickling();
  PayloadUnpickling(const PayloadUnpickling&) = delete;
  PayloadUnpickling& operator=(const PayloadUnpickling&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// PyImport_ImportModule(name) under the payload lock: a new reference, or
// null with the error set. The interpreter lock must be held.
PyObject* import_one_at_a_time(const char* name);

}  // namespace zelkor::python
