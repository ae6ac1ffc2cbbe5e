#pragma once
// Task payloads (functions, arguments, dependency values, the nodes of Dask
// graphs) are unpickled one at a time in the process: unpickling may import,
// and concurrent first imports of one package on several threads see it half
// initialised ("cannot import name ... from partially initialized module",
// KeyError from sys.modules). Lock order: this one, then the interpreter's.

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

}  // namespace zelkor::python
