// Client.scatter: values of the calling process moved into the cluster, one
// Future each. Every value is serialized before anything is queued, so a
// value that cannot be pickled fails the call and nothing is scattered.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/scatter.hpp"
#include "python/args.hpp"
#include "python/classes.hpp"
#include "python/client_class.hpp"
#include "python/client_ops.hpp"
#include "python/errors.hpp"
#include "python/execution.hpp"
#include "python/future_class.hpp"
#include "python/gil.hpp"
#include "python/wire_values.hpp"

namespace zelkor::python {

namespace {

// scatter reads these by position, 0 to 5, and is_parameter matches keywords against the names, so
// a parameter added here is no longer treated as an extra keyword.
const Params kScatter("scatter", {"data",
                                  {"workers", "None"},
                                  {"broadcast", "False"},
                                  {"direct", "None"},
                                  {"timeout", "None"},
                                  {"asynchronous", "None"}});

// The call's keyword arguments that name no parameter, in call order.
struct ExtraKeyword {
  // Both pointers are borrowed from the caller's arguments and are valid only during the call.
  PyObject* name;
  PyObject* value;
};

// The call with its extra keyword arguments taken out, bound to kScatter.
struct ScatterCall {
  // Borrowed pointers in the layout of a fast call: the named values follow the positional ones in
  // the same order as `kwnames`.
  std::vector<PyObject*> values;  // positional, then named keyword values
  Py_ssize_t positional = 0;
  // Owned, and null when no keyword names a parameter.
  nb::object kwnames;
  std::vector<ExtraKeyword> extra;
};

bool is_parameter(std::string_view name) {
  for (const Param& p : kScatter.params())
    if (name == p.name) return true;
  return false;
}

// For scatter(d, hash=False, broadcast=True) the result is values [d, True], positional 1, kwnames
// ("broadcast",) and one extra, hash with False. Name and value are kept or set aside together,
// which keeps the two sequences in step.
ScatterCall split_keywords(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ScatterCall call;
  const auto positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  call.values.assign(args, args + positional);
  call.positional = static_cast<Py_ssize_t>(positional);
  const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  nb::list named;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, k);
    // Keyword values lie directly after the positional ones, so with one positional argument
    // keyword 0 is args[1].
    PyObject* value = args[positional + static_cast<std::size_t>(k)];
    const char* text = PyUnicode_AsUTF8(name);
    if (text == nullptr) raise_current();
    if (is_parameter(text)) {
      named.append(nb::handle(name));
      call.values.push_back(value);
    } else {
      call.extra.push_back(ExtraKeyword{name, value});
    }
  }
  if (named.size() > 0) {
    call.kwnames = nb::steal(PyList_AsTuple(named.ptr()));
    if (!call.kwnames) raise_current();
  }
  return call;
}

// "hash" must be a bool and is ignored; any other keyword is refused.
void check_extra_keywords(const std::vector<ExtraKeyword>& extra) {
  // Goes in call order, so the first unacceptable keyword is the one reported. hash=1 is refused
  // too, since an int is not a bool.
  for (const ExtraKeyword& k : extra) {
    const std::string name = convert::to_str(k.name);
    if (name != "hash") {
      raise(ErrorCode::kWrongType, fmt::format("scatter() got an unexpected keyword argument '{}'", name));
    }
    if (!PyBool_Check(k.value)) {
      raise(ErrorCode::kWrongType, "argument 'hash': " + convert::conversion_text(k.value, "bool"));
    }
  }
}

// str() may run Python code of the object's class, so it can raise as well as change other
// objects.
std::string str_of(PyObject* object) {
  nb::object text = nb::steal(PyObject_Str(object));
  if (!text) raise_current();
  return convert::to_str(text.ptr());
}

// Takes each value of one call: its key, its serialized form and its Future.
class Scatterer {
 public:
  Scatterer(client::Client& client, std::optional<std::vector<core::WorkerAddress>> workers)
      : client_(client), batch_(client.client_id(), std::move(workers)) {}

  // The steps that can fail on the value come first; only then is the signal installed and the
  // value added to the batch. Nothing leaves the process here, that happens in send.
  nb::object take(PyObject* value, std::optional<std::string> key) {
    // Drawn even when the caller supplies a key, so named values also advance the client's key
    // numbers.
    const std::uint64_t n = client_.next_key_number();
    core::TaskKey name(key ? *key : client::scatter_key(client_.client_number(), n));
    const std::int64_t nbytes = execution::get_sizeof(value);
    // `value` is borrowed, so a new reference is made for the DataValue to own.
    core::DataValue object(core::PythonObject{adopt_reference(Py_NewRef(value))});
    core::Result<core::SerializedValue> serialized = execution::serialize_python_value(object);
    if (!serialized) raise(serialized.error());
    serialized->materialize_buffers();
    // Installed before the batch is sent, so news about the key cannot arrive ahead of its signal.
    auto signal = client_.shared()->install_signal(name);
    batch_.add(name, std::move(*serialized), nbytes);
    return make_future(client_, std::move(name), std::move(signal));
  }

  // Callable only on an rvalue because it uses the batch up: a Scatterer sends once.
  void send() && { value_or_raise(std::move(batch_).send(*client_.shared(), client_.backend())); }

 private:
  client::Client& client_;
  client::ScatterBatch batch_;
};

nb::object scatter_dict(client::Client& client, Scatterer& scatterer, PyObject* data) {
  // A snapshot: str() of a key may run code that changes the dict.
  nb::object items = nb::steal(PyDict_Items(data));
  if (!items) raise_current();
  std::vector<std::string> keys;
  keys.reserve(nb::len(items));
  // All keys are turned into text and checked together before the first value is serialized, so a
  // refused key costs no pickling.
  for (nb::handle item : nb::borrow<nb::list>(items)) keys.push_back(str_of(PyTuple_GET_ITEM(item.ptr(), 0)));
  core::Result<void> checked;
  {
    GilReleased unlocked;
    checked = client::check_scatter_keys(*client.shared(), client.backend(), keys);
  }
  value_or_raise(std::move(checked));
  nb::dict out;
  for (nb::handle item : nb::borrow<nb::list>(items)) {
    PyObject* key = PyTuple_GET_ITEM(item.ptr(), 0);
    // The result keeps the caller's own key objects while the cluster sees their text: {1: x}
    // returns a dict with key 1 whose Future is named "1".
    out[nb::handle(key)] = scatterer.take(PyTuple_GET_ITEM(item.ptr(), 1), str_of(key));
  }
  return out;
}

PyObject* scatter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    ScatterCall call = split_keywords(args, nargs, kwnames);
    Args a(kScatter, call.values.data(), call.positional, call.kwnames.ptr());
    // Held through pickling and sending, so Python code run by a value's pickling that calls a
    // borrowing method of this client gets a RuntimeError.
    auto hold = borrow_exclusive(as_client(self)->flag);
    client::Client& client = *as_client(self)->client;

    std::optional<std::vector<core::WorkerAddress>> workers;
    if (auto given = a.optional_str_list(1)) workers.emplace(given->begin(), given->end());
    client::ScatterOptions options;
    options.broadcast = a.given(2) && a.boolean(2);
    // Checked for their types, then refused when given at all.
    if (a.present(3)) {
      a.boolean(3);
      options.direct = true;
    }
    if (a.present(4)) {
      a.f64(4);
      options.timeout = true;
    }
    if (a.present(5)) {
      a.boolean(5);
      options.asynchronous = true;
    }
    // Comes before the check of extra keywords, so a call with both an unsupported option and an
    // unknown keyword reports the option.
    if (auto refusal = client::unsupported_scatter_options(options)) raise(ErrorCode::kUnsupported, *refusal);
    check_extra_keywords(call.extra);

    PyObject* data = a[0];
    Scatterer scatterer(client, std::move(workers));
    nb::object out;
    // Exact types only: [1, 2] gives a list of two Futures, while a tuple (1, 2) or an instance of
    // a list or dict subclass is scattered as one value with one Future.
    if (PyList_CheckExact(data)) {
      nb::list futures;
      // The list may change while its values are pickled; a copy does not.
      nb::object items = nb::steal(PySequence_Tuple(data));
      if (!items) raise_current();
      for (nb::handle item : nb::borrow<nb::tuple>(items)) futures.append(scatterer.take(item.ptr(), std::nullopt));
      out = std::move(futures);
    } else if (PyDict_CheckExact(data)) {
      out = scatter_dict(client, scatterer, data);
    } else {
      out = scatterer.take(data, std::nullopt);
    }
    // Reached only when every value has been taken. If sending fails, the exception leaves the
    // function and the Futures in `out` are released.
    std::move(scatterer).send();
    return out;
  });
}

}  // namespace

// The entry is written out by hand because kScatter does not describe **kwargs. The text up to the
// "--" line is what Python reads as the signature, so it must be kept in step with kScatter.
PyMethodDef client_scatter_method() {
  static const char* const kDoc =
      "scatter($self, data, workers=None, broadcast=False, direct=None, timeout=None, asynchronous=None, "
      "**kwargs)\n--\n\n";
  return PyMethodDef{"scatter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scatter)),
                     METH_FASTCALL | METH_KEYWORDS, kDoc};
}

}  // namespace zelkor::python
