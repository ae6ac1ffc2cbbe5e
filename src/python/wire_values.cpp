/*
 * Turns stored values into a header plus buffers and back, and rebuilds array data as numpy
 * arrays. Serializing tries the cheapest road first: arrays and raw bytes need no Python, small
 * constants are written by hand, and other objects go through pickle under the interpreter lock,
 * with cloudpickle as the fallback. Buffers the pickler hands out stay in their owners' memory,
 * and each entry carries a reference to its owner. Deserializing checks for an array header before
 * it takes the lock, and a failed unpickling ends in a log entry and the raw header instead of an
 * exception.
 */
#include "python/wire_values.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/observe/log.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/outside.hpp"
#include "python/payload_unpickling.hpp"
#include "python/serialization.hpp"
#include "python/wire_bytes.hpp"

namespace zelkor::python::execution {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Out-of-band bytes above which a serialization reports where its time went.
constexpr std::uint64_t kTimingEventBytes = 1'000'000;
// Header bytes an unreadable pickle's error event shows.
constexpr std::size_t kShownHeaderBytes = 50;

struct Timings {
  double dumps_ms = 0;
  double zero_copy_ms = 0;
  std::uint64_t lent_bytes = 0;
};

core::Bytes copy_bytes(nb::handle bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr()));
  return core::Bytes(data, data + PyBytes_GET_SIZE(bytes.ptr()));
}

// pickle.dumps(object, protocol=5[, buffer_callback=callback]); null with the
// error set when it fails or gives something other than bytes.
nb::object dumps_protocol_5(PyObject* dumps, PyObject* object, PyObject* callback) {
  nb::object protocol = nb::steal(PyLong_FromLong(5));
  if (!protocol) return {};
  nb::object names = nb::steal(callback ? Py_BuildValue("(ss)", "protocol", "buffer_callback")
                                        : Py_BuildValue("(s)", "protocol"));
  if (!names) return {};
  // Keyword values follow the one positional argument in the order of names. Without a callback
  // the last slot is null, but names then has a single entry, so the slot is never read.
  PyObject* args[] = {object, protocol.ptr(), callback};
  nb::object out = nb::steal(PyObject_Vectorcall(dumps, args, 1, names.ptr()));
  if (out && !PyBytes_Check(out.ptr())) {
    set_error(ErrorCode::kWrongType, fmt::format("pickle.dumps returned '{}', not bytes", Py_TYPE(out.ptr())->tp_name));
    return {};
  }
  return out;
}

// cloudpickle.dumps(object) with its defaults: the header, or nothing.
std::optional<core::Bytes> dumps_by_value(PyObject* object) {
  try {
    nb::object dumps = serialization::cloudpickle_dumps();
    nb::object out = nb::steal(PyObject_CallOneArg(dumps.ptr(), object));
    if (out && PyBytes_Check(out.ptr())) return copy_bytes(out);
  } catch (const ErrorSet&) {
  }
  // Also reached when the result is not bytes. The caller has already saved the text of the first
  // failure, and no error may stay set once this returns.
  PyErr_Clear();
  return std::nullopt;
}

// Item size of the buffer's original elements, forced into one byte: 8 stays 8, 0 becomes 1 and
// 300 becomes 255. An object that gives no memoryview counts as 1.
std::uint8_t clamped_itemsize(PyObject* buffer) {
  nb::object view = nb::steal(PyMemoryView_FromObject(buffer));
  if (!view) {
    PyErr_Clear();
    return 1;
  }
  Py_ssize_t itemsize = PyMemoryView_GET_BUFFER(view.ptr())->itemsize;
  return static_cast<std::uint8_t>(std::clamp<Py_ssize_t>(itemsize, 1, 255));
}

bool is_unsigned_byte_format(const char* format) {
  if (format == nullptr) return true;  // unsigned bytes when not said otherwise
  // One byte-order mark is skipped, as order means nothing for single bytes: "<B" passes, while
  // "b" and "BB" do not.
  if (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!') ++format;
  return std::strcmp(format, "B") == 0;
}

// Lends every buffer the pickler handed out as flat bytes kept alive by its
// raw view. False (no error set) as soon as one cannot be lent so.
bool lend_buffers(nb::handle handed_out, core::SerializedValue& out, Timings& timings) {
  for (nb::handle entry : nb::borrow<nb::list>(handed_out)) {
    // Must be asked of the entry itself: raw() gives a view of single bytes, so a float64 array
    // would report 1 instead of 8.
    const std::uint8_t itemsize = clamped_itemsize(entry.ptr());
    nb::object raw = nb::steal(PyObject_CallMethod(entry.ptr(), "raw", nullptr));
    if (!raw) {
      PyErr_Clear();
      return false;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(raw.ptr(), &view, PyBUF_FULL_RO) < 0) {
      PyErr_Clear();
      return false;
    }
    const bool flat = view.itemsize == 1 && is_unsigned_byte_format(view.format) &&
                      PyBuffer_IsContiguous(&view, 'C');
    const auto* data = static_cast<const std::uint8_t*>(view.buf);
    const auto len = static_cast<std::uint64_t>(view.len);
    // The raw view keeps its own export of the memory; ours is not needed.
    PyBuffer_Release(&view);
    // Tested only after the release, so that a refused buffer does not keep its export. Entries
    // added for earlier buffers stay in out, and the caller has to clear them.
    if (!flat) return false;
    // The raw view's reference moves into the entry, so data stays valid for as long as the entry
    // lives, even after handed_out is gone.
    out.zero_copy_buffers.push_back(core::ZeroCopyBuffer{adopt_reference(raw.release().ptr()), data, len});
    out.buffer_itemsizes.push_back(itemsize);
    timings.lent_bytes += len;
  }
  return true;
}

// The pickle of a Python object; interpreter lock held.
core::Result<core::SerializedValue> pickle_object(PyObject* object, Timings& timings) {
  nb::object dumps = nb::borrow(outside(Outside::PickleDumps));
  nb::list handed_out;
  // list.append serves as the buffer callback. It returns None, and the pickler takes a false
  // result to mean that the buffer travels out of band, so handed_out ends up holding the buffers
  // in the order the unpickler will ask for them.
  nb::object append = nb::steal(PyObject_GetAttrString(handed_out.ptr(), "append"));
  if (!append) raise_current();

  const auto t1 = Clock::now();
  core::SerializedValue out;
  nb::object header = dumps_protocol_5(dumps.ptr(), object, append.ptr());
  if (!header) {
    // The text is taken before the second attempt, which clears the error state. If both attempts
    // fail, the message therefore names the pickler's own complaint and not cloudpickle's.
    std::string first = pending_error_text();
    std::optional<core::Bytes> by_value = dumps_by_value(object);
    timings.dumps_ms = ms_since(t1);
    // Buffers the failed attempt handed out belong to no pickle.
    if (!by_value) return core::fail("cannot pickle value: " + first, ErrorCode::kWrongType);
    out.header = std::move(*by_value);
    return out;
  }
  timings.dumps_ms = ms_since(t1);

  const auto t2 = Clock::now();
  if (!lend_buffers(handed_out, out, timings)) {
    // Leaving a buffer out would shift every later one; all go in band.
    out.zero_copy_buffers.clear();
    out.buffer_itemsizes.clear();
    timings.lent_bytes = 0;
    // The first header refers to buffers that are no longer sent, so it cannot be reused. Pickling
    // again without a callback writes their contents into the stream.
    header = dumps_protocol_5(dumps.ptr(), object, nullptr);
    if (!header) {
      std::string first = pending_error_text();
      std::optional<core::Bytes> by_value = dumps_by_value(object);
      if (!by_value) return core::fail("cannot pickle value: " + first, ErrorCode::kWrongType);
      out.header = std::move(*by_value);
      timings.zero_copy_ms = ms_since(t2);
      return out;
    }
  }
  // This header is either the first one, matching the lent buffers one for one, or the in-band one
  // with both buffer lists empty.
  out.header = copy_bytes(header);
  timings.zero_copy_ms = ms_since(t2);
  return out;
}

// The protocol-5 pickles of None, True, False, of integers in the pickler's
// 1-, 2- and 4-byte forms and of floats, byte for byte as the pickler writes
// them (the 2-, 4- and 8-byte forms inside a frame), which tasks return all
// the time. Such objects are static or immutable and the caller's reference
// keeps them alive, so they are read, and their values sent, without the
// interpreter lock. Nothing for any other object.
std::optional<core::Bytes> small_pickle(const PyObject* object) noexcept {
  auto framed = [](std::uint8_t op, std::uint64_t bits, std::size_t n, bool big_endian) {
    // The bytes are the protocol mark, the frame opcode, an 8-byte little-endian frame length, the
    // value's opcode, n value bytes and the final stop. The length covers the opcode, the value
    // and the stop, hence n + 2. For 300 with n = 2 it is 4, and the value bytes are 0x2C, 0x01.
    core::Bytes out{0x80, 0x05, 0x95, static_cast<std::uint8_t>(n + 2), 0, 0, 0, 0, 0, 0, 0, op};
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t shift = 8 * (big_endian ? n - 1 - i : i);
      out.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    out.push_back('.');
    return out;
  };
  if (object == Py_None) return core::Bytes{0x80, 0x05, 'N', '.'};
  if (object == Py_True) return core::Bytes{0x80, 0x05, 0x88, '.'};
  if (object == Py_False) return core::Bytes{0x80, 0x05, 0x89, '.'};
  const PyTypeObject* type = Py_TYPE(const_cast<PyObject*>(object));
  // The type must match exactly: a subclass of float or int may pickle differently and is left to
  // the pickler. Floats are the one form stored big-endian, so 1.0 starts with 0x3F, 0xF0.
  if (type == &PyFloat_Type) {
    const double value = PyFloat_AS_DOUBLE(const_cast<PyObject*>(object));
    return framed('G', std::bit_cast<std::uint64_t>(value), 8, true);
  }
#if PY_VERSION_HEX >= 0x030C0000
  return std::nullopt;  // the digits are laid out differently from 3.12 on: the pickler writes these
#else
  if (type != &PyLong_Type || PyLong_SHIFT != 30) return std::nullopt;
  // At most two 30-bit digits: the magnitude fits 60 bits.
  const auto* number = reinterpret_cast<const PyLongObject*>(object);
  // The sign of the size is the sign of the number, and zero has no digits, so the loop below is
  // skipped and 0 takes the one-byte form.
  const Py_ssize_t digits = Py_SIZE(const_cast<PyObject*>(object));
  if (digits > 2 || digits < -2) return std::nullopt;
  std::int64_t magnitude = 0;
  // Digits are stored lowest first and read here from the highest. For 2^30 + 5 they are 5 and 1:
  // magnitude becomes 1, then (1 << 30) | 5.
  for (Py_ssize_t i = (digits < 0 ? -digits : digits); i > 0; --i) {
    magnitude = (magnitude << PyLong_SHIFT) | static_cast<std::int64_t>(number->ob_digit[i - 1]);
  }
  const std::int64_t value = digits < 0 ? -magnitude : magnitude;
  if (value >= 0 && value < 256) return core::Bytes{0x80, 0x05, 'K', static_cast<std::uint8_t>(value), '.'};
  if (value >= 0 && value < 65536) return framed('M', static_cast<std::uint64_t>(value), 2, false);
  // Negative numbers have only this form. The cast keeps the two's complement bits, so -1 is
  // written as four 0xFF bytes, and 70000 as 0x70, 0x11, 0x01, 0x00. From 2^31 upwards the pickler
  // takes over.
  if (value >= -(std::int64_t{1} << 31) && value < (std::int64_t{1} << 31)) {
    return framed('J', static_cast<std::uint64_t>(value), 4, false);
  }
  return std::nullopt;
#endif
}

core::Result<core::SerializedValue> serialize_object(const core::PythonObject& value) {
  if (!value.object) return core::fail("cannot pickle value: no object", ErrorCode::kWrongType);
  // Tried before the lock is requested, so these common results never wait for it.
  if (std::optional<core::Bytes> constant = small_pickle(static_cast<const PyObject*>(value.object.get()))) {
    core::SerializedValue out;
    out.header = std::move(*constant);
    return out;
  }
  const auto t0 = Clock::now();
  keep_thread_state();
  Timings timings;
  double gil_ms = 0;
  // A placeholder, because the result is assigned inside the lock's scope; both the try and the
  // catch replace it.
  core::Result<core::SerializedValue> out = core::fail("");
  {
    GilAcquire gil;
    gil_ms = ms_since(t0);
    try {
      out = pickle_object(static_cast<PyObject*>(value.object.get()), timings);
    } catch (const ErrorSet&) {
      // Has to stay inside the lock's scope, as reading the pending error is itself a Python step.
      out = core::fail("cannot pickle value: " + pending_error_text(), ErrorCode::kWrongType);
    }
  }
  // Checked after the lock is released, so logging does not hold up Python threads. Only lent
  // bytes count: a large value that went in band has zero here and reports nothing.
  if (timings.lent_bytes > kTimingEventBytes) {
    ZLOG_DEBUG("zelkor::execution", "serialize: gil={}ms dumps={}ms zerocopy={}ms ({}MB)", gil_ms, timings.dumps_ms,
               timings.zero_copy_ms, static_cast<double>(timings.lent_bytes) / 1e6);
  }
  return out;
}

}  // namespace

core::Result<core::SerializedValue> serialize_python_value(const core::DataValue& value) {
  // Raw bytes become the header unchanged and without buffers. What is neither an array nor bytes
  // must be a Python object, or std::get throws.
  if (const auto* array = std::get_if<core::ArrayMeta>(&value)) return array->to_serialized();
  if (const auto* bytes = std::get_if<core::Bytes>(&value)) {
    core::SerializedValue out;
    out.header = *bytes;
    return out;
  }
  return serialize_object(std::get<core::PythonObject>(value));
}

core::DataValue deserialize_python_value(core::SerializedValue value) {
  if (std::optional<core::ArrayHeader> header = core::parse_array_header(value.header)) {
    core::SharedBytes data;
    // Only the first buffer is used, and a borrowed one wins over an owned one. With neither, data
    // stays empty.
    if (!value.zero_copy_buffers.empty()) {
      data = core::SharedBytes(value.zero_copy_buffers.front().span());
    } else if (!value.buffers.empty()) {
      data = core::SharedBytes(std::move(value.buffers.front()));
    }
    return core::ArrayMeta::owned(std::move(data), std::move(header->dtype), std::move(header->shape),
                                  header->itemsize);
  }

  // The choice of list mirrors the one made for unpickling below, so the logged count is that of
  // the buffers the unpickler was given.
  const std::size_t buffer_count =
      value.zero_copy_buffers.empty() ? value.buffers.size() : value.zero_copy_buffers.size();
  std::string failure;
  {
    keep_thread_state();
    GilAcquire gil;
    try {
      nb::list buffers;
      if (!value.zero_copy_buffers.empty()) {
        // Borrowed memory still belongs to its producer: the result gets copies.
        for (const core::ZeroCopyBuffer& buffer : value.zero_copy_buffers) {
          buffers.append(nb::bytes(reinterpret_cast<const char*>(buffer.data), buffer.len));
        }
      } else {
        for (core::Bytes& buffer : value.buffers) buffers.append(make_wire_bytes(core::SharedBytes(std::move(buffer))));
      }
      nb::object object;
      {
        PayloadUnpickling one_at_a_time;
        object = serialization::loads_pickle(value.header, buffers);
      }
      // release() gives up the only local reference, and adopt_reference takes it over without a
      // second increment.
      return core::DataValue(core::PythonObject{adopt_reference(object.release().ptr())});
    } catch (const ErrorSet&) {
      failure = pending_error_text();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  // The span points into value.header, so the log call must come before the header is moved out. A
  // header of 12 bytes shows all 12, a longer one its first 50.
  std::span<const std::uint8_t> shown(value.header.data(), std::min(value.header.size(), kShownHeaderBytes));
  ZLOG_ERROR("zelkor::execution", "deserialize failed (header={}B, buffers={}): {}. Header bytes: {}",
             value.header.size(), buffer_count, failure, shown);
  return core::DataValue(std::move(value.header));
}

nanobind::object array_to_pyobject(const core::ArrayMeta& array) {
  // Borrowed data goes back as its owner, with a new reference; dtype and shape are not consulted.
  // This is how a returned array keeps its identity.
  if (const auto* borrowed = std::get_if<core::BorrowedArrayData>(&array.data)) {
    auto* owner = static_cast<PyObject*>(borrowed->owner.get());
    if (owner == nullptr) raise(ErrorCode::kInvalidArgument, "array data has no owning object");
    return nb::borrow(owner);
  }
  // The data is checked before numpy is imported or any Python object is made.
  if (core::Result<void> checked = array.check_data(); !checked) raise(checked.error());
  nb::object numpy = nb::steal(import_one_at_a_time("numpy"));
  if (!numpy) raise_current();
  nb::object text = nb::steal(PyUnicode_FromStringAndSize(array.dtype.data(), static_cast<Py_ssize_t>(array.dtype.size())));
  if (!text) raise_current();
  nb::object dtype = nb::steal(PyObject_CallMethod(numpy.ptr(), "dtype", "O", text.ptr()));
  if (!dtype) raise_current();
  nb::object bytes = make_wire_bytes(std::get<core::SharedBytes>(array.data));
  // frombuffer yields a flat array whose length follows from the bytes: 48 bytes of float64 give 6
  // items, which the reshape below turns into, say, 2 by 3. The array refers to the WireBytes
  // object, so the local reference can go.
  nb::object flat = nb::steal(PyObject_CallMethod(numpy.ptr(), "frombuffer", "OO", bytes.ptr(), dtype.ptr()));
  if (!flat) raise_current();
  nb::list shape;
  for (std::uint64_t extent : array.shape) {
    nb::object item = nb::steal(PyLong_FromUnsignedLongLong(extent));
    if (!item) raise_current();
    shape.append(item);
  }
  // An empty shape list is valid and turns a single item into a zero-dimensional array. An item
  // count that does not fit the shape makes numpy raise, which is passed on.
  nb::object shaped = nb::steal(PyObject_CallMethod(flat.ptr(), "reshape", "O", shape.ptr()));
  if (!shaped) raise_current();
  return shaped;
}

}  // namespace zelkor::python::execution
