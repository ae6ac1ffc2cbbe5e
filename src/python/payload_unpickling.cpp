/*
 * Runs unpickling and first imports under one process-wide mutex, held through PayloadUnpickling
 * objects that nest freely on a thread.
 */
#include "python/payload_unpickling.hpp"

#include "python/args.hpp"
#include "python/functions.hpp"
#include "python/gil.hpp"
#include "python/outside.hpp"

namespace zelkor::python {

namespace {

std::mutex g_payload_lock;
thread_local int t_depth = 0;  // nesting of PayloadUnpickling on this thread

const Params kUnpicklePayload("_unpickle_payload", {"data"});

PyObject* unpickle_payload(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    Args a(kUnpicklePayload, args, nargs, kwnames);
    PyObject* loads = outside(Outside::PickleLoads);
    PayloadUnpickling one_at_a_time;
    nb::object out = nb::steal(PyObject_CallOneArg(loads, a[0]));
    if (!out) raise_current();
    return out;
  });
}

}  // namespace

PayloadUnpickling::PayloadUnpickling() {
  if (t_depth == 0) {
    // Tried first with the interpreter lock kept, so an uncontended lock costs no release of it.
    lock_ = std::unique_lock(g_payload_lock, std::try_to_lock);
    if (!lock_.owns_lock()) {
      // The holder needs the interpreter lock to finish, so waiting with it held would deadlock.
      // It is taken back at the end of this scope, after the payload lock is owned.
      GilReleased released;
      lock_.lock();
    }
  }
  ++t_depth;
}

// Nested objects have an empty lock_, so only the outermost one unlocks, when its member is
// destroyed after this body.
PayloadUnpickling::~PayloadUnpickling() { --t_depth; }

PyObject* import_one_at_a_time(const char* name) {
  PayloadUnpickling one_at_a_time;
  return PyImport_ImportModule(name);
}

void add_payload_function(PyObject* module) {
  add_function(module, kUnpicklePayload,
               "pickle.loads(data) while no other thread of the process unpickles a task payload:\n"
               "for payloads a task unpickles itself (the nodes of Dask graphs).",
               unpickle_payload);
}

}  // namespace zelkor::python
