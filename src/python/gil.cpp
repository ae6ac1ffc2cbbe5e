#include "python/gil.hpp"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "python/errors.hpp"

namespace zelkor::python {

namespace {

// Never destroyed: threads ending during process exit may still queue.
struct DeferredReleases {
  std::atomic<bool> pending{false};
  std::mutex mutex;  // guards objects
  std::vector<PyObject*> objects;
};

DeferredReleases& deferred() noexcept {
  static auto* pool = new DeferredReleases();
  return *pool;
}

bool holds_interpreter_lock() noexcept { return Py_IsInitialized() && PyGILState_Check() == 1; }

}  // namespace

void release_reference(PyObject* object) noexcept {
  if (object == nullptr) return;
  if (holds_interpreter_lock()) {
    Py_DECREF(object);
    return;
  }
  DeferredReleases& pool = deferred();
  try {
    std::lock_guard lock(pool.mutex);
    pool.objects.push_back(object);
  } catch (...) {
    return;  // out of memory: the object is leaked, never freed without the lock
  }
  pool.pending.store(true, std::memory_order_release);
}

bool deferred_releases_pending() noexcept { return deferred().pending.load(std::memory_order_acquire); }

void drain_deferred_releases() noexcept {
  DeferredReleases& pool = deferred();
  if (!pool.pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(pool.mutex);
    objects.swap(pool.objects);
    pool.pending.store(false, std::memory_order_relaxed);
  }
  // A destructor run here may queue more; they wait for the next drain.
  for (PyObject* object : objects) Py_DECREF(object);
}

core::ForeignRef adopt_reference(PyObject* object) noexcept {
  return core::ForeignRef::adopt(object, [](void* p) noexcept { release_reference(static_cast<PyObject*>(p)); });
}

void park_thread_for_exit() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

namespace {

// The outermost acquisition of a thread that keeps its state; undone when the
// thread ends, unless the interpreter is gone or going (then it is left).
// Finalization may begin while the ending thread waits for the lock: CPython
// then unwinds it from inside the wait, which must not leave this destructor.
struct KeptThreadState {
  PyThreadState* state = nullptr;
  ~KeptThreadState() {
    if (state == nullptr || !Py_IsInitialized() || _Py_IsFinalizing()) return;
    try {
      PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
      park_thread_for_exit();
    }
    PyGILState_Release(PyGILState_UNLOCKED);
  }
};

thread_local KeptThreadState t_kept;

}  // namespace

void keep_thread_state() noexcept {
  if (t_kept.state != nullptr || PyGILState_GetThisThreadState() != nullptr) return;
  PyGILState_Ensure();
  t_kept.state = PyEval_SaveThread();
}

// CPython unwinds only a thread other than the finalizing one: the main
// thread closing a client during finalization takes the lock back as usual.
GilReleased::~GilReleased() {
  try {
    PyEval_RestoreThread(state_);
  } catch (abi::__forced_unwind&) {
    park_thread_for_exit();
  }
}

GilAcquire::GilAcquire() noexcept : state_(PyGILState_Ensure()) { drain_deferred_releases(); }

GilAcquire::~GilAcquire() { PyGILState_Release(state_); }

}  // namespace zelkor::python
