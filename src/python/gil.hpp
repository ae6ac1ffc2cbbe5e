#pragma once
// References to Python objects held by C++ code that may drop them on any
// thread. A release on a thread without the interpreter lock is queued and
// done the next time some thread takes the lock through this module (every
// call from Python, every GilAcquire).

#include <nanobind/nanobind.h>

#include "core/wire/values.hpp"

namespace zelkor::python {

// Gives back one reference to `object` now if this thread holds the
// interpreter lock, otherwise later (see above). Safe during and after
// interpreter shutdown, when queued references are simply kept.
void release_reference(PyObject* object) noexcept;

// Takes over one reference as a core ForeignRef whose last copy releases it
// through release_reference.
core::ForeignRef adopt_reference(PyObject* object) noexcept;

// Gives the calling thread an interpreter thread state that lasts until the
// thread ends, so that taking the lock there again and again (an executor
// thread, once per task) neither creates nor destroys one each time and the
// thread's Python-side locals survive between tasks. Called without the
// interpreter lock; does nothing on a thread that has a state already.
void keep_thread_state() noexcept;

// Parks the calling thread for good. For a thread that CPython unwinds
// because it wants the interpreter lock while the interpreter finalizes: the
// destructors on the way would drop Python references without the lock, or
// leave a function that may not throw. It holds nothing; the exit ends it.
[[noreturn]] void park_thread_for_exit() noexcept;

// Lets go of the interpreter lock for its lifetime (the waits of Python
// calls). Taking it back while the interpreter finalizes, as a daemon thread
// still waiting at exit does, parks the thread: CPython would unwind it out
// of this destructor, and that aborts the process.
class GilReleased {
 public:
  GilReleased() noexcept : state_(PyEval_SaveThread()) {}
  ~GilReleased();
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the interpreter lock on any thread and gives back the queued references.
class GilAcquire {
 public:
  GilAcquire() noexcept;
  ~GilAcquire();
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace zelkor::python
