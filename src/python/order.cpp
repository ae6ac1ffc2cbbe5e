// dask_order: static priorities of a graph whose dependencies arrive as
// integer ids in flat 32-bit buffers.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/order/order.hpp"
#include "python/args.hpp"
#include "python/functions.hpp"
#include "python/gil.hpp"

namespace zelkor::python {

namespace {

// A null format means "B", unsigned bytes, in the buffer protocol, so it is refused. "L" is taken
// only with "=" or "<", which fix it at 4 bytes; bare "L" has the platform's native size, often 8.
// ">I" is refused because the items are copied without swapping bytes.
bool u32_format(const char* format) {
  std::string_view f = format ? format : "B";
  return f == "I" || f == "@I" || f == "=I" || f == "<I" || f == "=L" || f == "<L";
}

// The items of a buffer of unsigned 32-bit integers, copied in C order. An
// empty object with a length is taken without asking for a buffer.
std::vector<std::uint32_t> u32_buffer(PyObject* object) {
  // Asked first, so an object without a length raises here, and an empty list passes although it
  // has no buffer.
  Py_ssize_t length = PyObject_Length(object);
  if (length < 0) raise_current();
  if (length == 0) return {};
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_FULL_RO) < 0) raise_current();
  // Declared straight after the buffer is obtained, so each raise below, and a failed allocation,
  // still releases the view.
  struct Release {
    Py_buffer* view;
    ~Release() { PyBuffer_Release(view); }
  } release{&view};
  if (view.shape == nullptr) raise_protocol_error(PyExc_BufferError, "shape is null");
  if (view.strides == nullptr) raise_protocol_error(PyExc_BufferError, "strides is null");
  // Both are checked because the size is stated apart from the format, and the copy below relies
  // on 4-byte items.
  if (view.itemsize != 4 || !u32_format(view.format)) {
    raise_protocol_error(PyExc_BufferError, "buffer contents are not compatible with u32");
  }
  if (reinterpret_cast<std::uintptr_t>(view.buf) % alignof(std::uint32_t) != 0) {
    raise_protocol_error(PyExc_BufferError, "buffer contents are insufficiently aligned for u32");
  }
  // view.len counts bytes: 12 bytes of 4-byte items make 3 elements. The copy also gathers strided
  // views, so a reversed memoryview over 1, 2, 3 arrives as 3, 2, 1.
  std::vector<std::uint32_t> out(static_cast<std::size_t>(view.len / view.itemsize));
  if (PyBuffer_ToContiguous(out.data(), &view, static_cast<Py_ssize_t>(out.size() * sizeof(std::uint32_t)), 'C') <
      0) {
    raise_current();
  }
  return out;
}

// The views point into `texts`, which must outlive them and stay unchanged.
std::vector<std::string_view> views(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

// The position of a name here is the index used to read it below, so reordering the names means
// changing those indexes too.
const Params kDaskOrder("dask_order", {"keys", "dep_ends", "dep_targets", "is_task", "external_keys"});

PyObject* dask_order(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    Args a(kDaskOrder, args, nargs, kwnames);
    std::vector<std::string> keys = a.str_list(0);
    std::vector<bool> flags = a.bool_list(3);
    std::vector<std::string> external = a.str_list(4);
    // With keys a and b, dep_ends [0, 2] and dep_targets [0, 2], task a has no dependencies and b
    // has two: id 0, which is a, and id 2, which is not below len(keys) and so is external.
    std::vector<std::uint32_t> dep_ends = u32_buffer(a[1]);
    std::vector<std::uint32_t> dep_targets = u32_buffer(a[2]);
    // std::vector<bool> packs its flags and offers no array of elements, so they are copied to one
    // byte each.
    std::vector<std::uint8_t> is_task(flags.begin(), flags.end());
    std::vector<std::string_view> key_views = views(keys);
    std::vector<std::string_view> external_views = views(external);
    // The inputs are C++ copies by now, so the ordering can run without the interpreter lock. The
    // lambda's scope ends the release before the error is raised or the list is built, both of
    // which need the lock.
    auto priorities = [&] {
      GilReleased unlocked;
      return core::order::order_indexed(key_views, dep_ends, dep_targets, is_task, external_views);
    }();
    if (!priorities) raise(ErrorCode::kFailed, priorities.error().display());
    nb::list out;
    for (std::int64_t p : *priorities) out.append(nb::steal(PyLong_FromLongLong(p)));
    return nb::object(out);
  });
}

}  // namespace

void add_order_function(PyObject* module) {
  add_function(module, kDaskOrder,
               "Static task priorities for a dask graph, following the published ordering of\n"
               "dask.order; lower priority runs first.\n\n"
               "Dependencies arrive resolved to integer ids packed in flat buffers\n"
               "(array('I') on the Python side): dep_targets[dep_ends[i-1]..dep_ends[i]] are\n"
               "the dependency ids of task i (from 0 for the first task). Ids below len(keys)\n"
               "are tasks; the others index external_keys (persisted futures, treated as data\n"
               "that is already available and left out of the result).\n\n"
               "Raises RuntimeError on cycles, matching dask.order.",
               dask_order);
}

}  // namespace zelkor::python
