/*
 * Makes the Python object through which received bytes reach buffer consumers. make_wire_bytes
 * creates the type on first use, allocates an instance and moves the shared block into it;
 * get_buffer then lends that block read-only, and dealloc gives up the object's share. The block
 * is never changed here, so any number of views can overlap.
 */
#include "python/wire_bytes.hpp"

#include <new>
#include <utility>

#include "python/errors.hpp"

namespace zelkor::python {

namespace {

struct WireBytesObject {
  PyObject_HEAD
  core::SharedBytes bytes;
};

constexpr const char* kDoc =
    "Read-only bytes owned by the extension, lent through the buffer protocol.\n\n"
    "A received numpy array is rebuilt over them without copying: numpy.frombuffer views the bytes and\n"
    "keeps this object, and with it the bytes, alive as the array's base. Being read-only, the one\n"
    "buffer is shared safely by every consumer of a received value, without a copy per consumer that\n"
    "would multiply memory when one value fans out to thousands of tasks.";

// Empty blocks have no address; views of them point here.
const std::uint8_t kEmpty = 0;

PyObject* refuse_construction(PyTypeObject*, PyObject*, PyObject*) {
  set_error(ErrorCode::kWrongType, "No constructor defined for WireBytes");
  return nullptr;
}

void dealloc(PyObject* self) {
  // The type is read first because self is gone after tp_free. Instances of a heap type hold a
  // reference to it, so the type is released last. The C++ member needs an explicit destructor
  // call, since tp_free only returns raw memory.
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<WireBytesObject*>(self)->bytes.~SharedBytes();
  type->tp_free(self);
  Py_DECREF(type);
}

int get_buffer(PyObject* self, Py_buffer* view, int flags) {
  const core::SharedBytes& bytes = reinterpret_cast<WireBytesObject*>(self)->bytes;
  void* data = const_cast<std::uint8_t*>(bytes.empty() ? &kEmpty : bytes.data());
  // PyBuffer_FillInfo stores a new reference to self in the view, which keeps the bytes alive
  // until the view is released. With readonly set, a request for writable memory fails, which is
  // why the const_cast above never leads to a write.
  if (PyBuffer_FillInfo(view, self, data, static_cast<Py_ssize_t>(bytes.size()), /*readonly=*/1, flags) < 0) {
    if (!PyErr_Occurred()) set_protocol_error(PyExc_BufferError, "failed to fill buffer view");
    return -1;
  }
  return 0;
}

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(get_buffer)},
    {0, nullptr},
};

PyType_Spec g_spec = {"zelkor.WireBytes", sizeof(WireBytesObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

// Made at the first use and kept for the process (the interpreter lock
// serializes the first use).
PyTypeObject* wire_bytes_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyType_FromSpec(&g_spec);
    if (type == nullptr) raise_current();
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

nanobind::object make_wire_bytes(core::SharedBytes bytes) {
  PyTypeObject* type = wire_bytes_type();
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) raise_current();
  // tp_alloc returns zeroed memory in which no C++ object has been constructed yet, so the member
  // is built in place rather than assigned.
  new (&reinterpret_cast<WireBytesObject*>(self)->bytes) core::SharedBytes(std::move(bytes));
  return nanobind::steal(self);
}

}  // namespace zelkor::python
