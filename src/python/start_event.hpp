#pragma once
// The event a role's constructor waits on (a threading.Event), set by the
// role's thread once: when the role is ready, or at the latest when the
// thread lets go of this guard. So a thread that fails before it is ready,
// in whatever way, never leaves its constructor waiting.

#include <nanobind/nanobind.h>

namespace zelkor::python {

class StartEvent {
 public:
  StartEvent() noexcept = default;
  // Takes a new reference to `event`; interpreter lock held.
  explicit StartEvent(PyObject* event) noexcept;
  StartEvent(const StartEvent&) = delete;
  StartEvent& operator=(const StartEvent&) = delete;
  // Sets the event if that has not happened yet.
  ~StartEvent() { set(); }

  // Calls the event's set (an error of it is dropped) and lets go of the
  // event. Any thread, without the interpreter lock; later calls do nothing.
  // Nothing is done while the interpreter is being finalized.
  void set() noexcept;

 private:
  PyObject* event_ = nullptr;
};

}  // namespace zelkor::python
