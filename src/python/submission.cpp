// Function submission: submit and map turn Python calls into tasks sent in
// graph updates, each answered at once with a Future; funcname names
// callables for default keys.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "client/reply_wait.hpp"
#include "client/submission_rules.hpp"
#include "core/observe/perf_counters.hpp"
#include "core/observe/tracing.hpp"
#include "python/args.hpp"
#include "python/classes.hpp"
#include "python/client_class.hpp"
#include "python/errors.hpp"
#include "python/functions.hpp"
#include "python/future_class.hpp"
#include "python/placeholders.hpp"
#include "python/run_spec.hpp"
#include "python/serialization.hpp"

namespace zelkor::python {

namespace {

using Clock = std::chrono::steady_clock;

// ---- funcname ----

// attr.__name__ when it is a str.
std::optional<std::string> str_name(PyObject* object) {
  // Looking up an attribute can run Python code and raise anything. A failure here only means
  // there is no usable name, so the error is cleared and funcname goes on to its next source.
  nb::object name = nb::steal(PyObject_GetAttrString(object, "__name__"));
  if (!name) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!PyUnicode_Check(name.ptr())) return std::nullopt;
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &len);
  // A str holding lone surrogates has no UTF-8 form; it counts as having no name and raises
  // nothing.
  if (text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Copied because the UTF-8 buffer belongs to the str object, whose reference `name` gives up on
  // return.
  return std::string(text, static_cast<std::size_t>(len));
}

// Keeps the angle brackets of a lambda's __name__ out of default keys, which then begin with
// "lambda-".
std::string plain_name(std::string name) { return name == "<lambda>" ? std::string("lambda") : name; }

// Tries the __name__ of the callable's `func` attribute, then the callable's own __name__, then
// str(callable), and at last the fixed text "func". The first step serves functools.partial, which
// has no __name__ of its own: partial(add, 1) gives "add". Each failed step clears its error, so
// no exception is left set on return.
std::string funcname(PyObject* callable) {
  nb::object inner = nb::steal(PyObject_GetAttrString(callable, "func"));
  if (inner) {
    if (auto name = str_name(inner.ptr())) return plain_name(std::move(*name));
  } else {
    PyErr_Clear();
  }
  if (auto name = str_name(callable)) return plain_name(std::move(*name));
  nb::object text = nb::steal(PyObject_Str(callable));
  if (text) {
    Py_ssize_t len = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &len)) return std::string(data, static_cast<std::size_t>(len));
  }
  // Reached when str() raised or its text has no UTF-8 form; either error is dropped.
  PyErr_Clear();
  return "func";
}

const Params kFuncname("funcname", {"func"});

PyObject* funcname_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kFuncname, args, nargs, kwnames);
    return text_object(funcname(a[0]));
  });
}

// ---- the call's arguments ----

// What submit and map are called with: the function, the positional
// arguments after it, their own keywords, and the rest as the call's kwargs.
struct CallArgs {
  // The raw pointers here are borrowed from the call's argument array and are valid only until the
  // call returns. Null means the argument was not given, which differs from an explicit None.
  PyObject* func = nullptr;
  std::vector<PyObject*> positional;
  PyObject* key = nullptr;
  PyObject* workers = nullptr;
  PyObject* priority = nullptr;
  // Owned, unlike the pointers above; holds the keywords meant for the task function.
  nb::dict kwargs;
};

[[noreturn]] void argument_type_error(const char* name, PyObject* value, const char* target) {
  raise(ErrorCode::kWrongType, std::string("argument '") + name + "': " + convert::conversion_text(value, target));
}

// In a fastcall the values of the keywords follow the positional ones, in the order of kwnames.
// For submit(f, 1, key="k", x=2), nargs is 2 and kwnames is ("key", "x"), so args[2] is "k" and
// becomes the key, while args[3] is 2 and goes into kwargs as x. Keywords bound here never reach
// the task function.
CallArgs bind_call(const char* method, bool takes_workers, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  CallArgs out;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, i);
    PyObject* value = args[nargs + i];
    const std::string text = convert::to_str(name);
    if (text == "key") {
      out.key = value;
    } else if (text == "priority") {
      out.priority = value;
    } else if (takes_workers && text == "workers") {
      // map passes takes_workers as false, so a `workers` keyword given to map falls through to
      // kwargs and is handed to the task function.
      out.workers = value;
    } else if (text == "func" && nargs == 0) {
      // `func` names the callable only when nothing is positional. In submit(f, func=g) the
      // callable is f, and g goes to it as its own keyword argument.
      out.func = value;
    } else if (PyDict_SetItem(out.kwargs.ptr(), name, value) < 0) {
      raise_current();
    }
  }
  if (nargs > 0) out.func = args[0];
  if (out.func == nullptr) {
    raise(ErrorCode::kWrongType, std::string(method) + "() missing 1 required positional argument: 'func'");
  }
  for (Py_ssize_t i = nargs > 0 ? 1 : 0; i < nargs; ++i) out.positional.push_back(args[i]);
  return out;
}

// nullopt, for a missing key or None, tells the caller to build a default key. A str is taken as
// it stands, even an empty one.
std::optional<std::string> key_argument(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  if (!PyUnicode_Check(value)) argument_type_error("key", value, "str");
  return convert::to_str(value);
}

// A missing priority is 0. A TypeError is replaced by one that names the argument; other
// conversion errors pass through unchanged.
std::int64_t priority_argument(PyObject* value) {
  if (value == nullptr) return 0;
  std::int64_t priority = 0;
  try {
    priority = convert::to_i64(value);
  } catch (const ErrorSet&) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      argument_type_error("priority", value, "int");
    }
    throw;
  }
  // Its negation goes into the task's priority.
  if (priority == std::numeric_limits<std::int64_t>::min()) {
    // The smallest i64, -9223372036854775808, has no positive counterpart in the type, so negating
    // it would overflow.
    raise(ErrorCode::kOutOfRange, "priority is outside the supported i64 range");
  }
  return priority;
}

// A missing argument or None gives nullopt, while an empty list gives a present but empty vector;
// the two stay distinct in the task's spec.
std::optional<std::vector<core::WorkerAddress>> workers_argument(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  std::vector<std::string> names;
  try {
    names = convert::to_str_list(value);
  } catch (const ErrorSet&) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      // Takes the conversion's exception out of the interpreter so that its text can follow the
      // argument's name in the new error.
      nb::object error = take_error();
      nb::object text = nb::steal(PyObject_Str(error.ptr()));
      raise(ErrorCode::kWrongType, "argument 'workers': " + (text ? convert::to_str(text.ptr()) : std::string()));
    }
    throw;
  }
  return std::vector<core::WorkerAddress>(names.begin(), names.end());
}

// The function sent and the keyword dictionary that leads every call's
// arguments, when the call has keywords.
struct Callable {
  // The user's callable itself, or a partial around it when the call has keywords.
  nb::object func;
  nb::object kwargs;  // null without keywords
  // Keys of the futures found in the keywords. Each task's dependency list starts as a copy of
  // these.
  std::vector<std::string> kwargs_dependencies;
};

// With keywords, the function sent is partial(zelkor._apply_kwargs, func) and the keyword
// dictionary travels as the first argument: submit(f, 1, x=2) sends the arguments ({"x": 2}, 1).
// So the keyword values stay out of the function's pickle, and futures among them are extracted as
// they are for positional arguments.
Callable lower_callable(PyObject* func, const nb::dict& kwargs) {
  Callable out;
  if (kwargs.size() == 0) {
    out.func = nb::borrow(func);
    return out;
  }
  nb::object package = nb::steal(PyImport_ImportModule("zelkor"));
  if (!package) raise_current();
  nb::object apply = nb::steal(PyObject_GetAttrString(package.ptr(), "_apply_kwargs"));
  if (!apply) raise_current();
  nb::object functools = nb::steal(PyImport_ImportModule("functools"));
  if (!functools) raise_current();
  nb::object partial = nb::steal(PyObject_GetAttrString(functools.ptr(), "partial"));
  if (!partial) raise_current();
  out.func = nb::steal(PyObject_CallFunctionObjArgs(partial.ptr(), apply.ptr(), func, nullptr));
  if (!out.func) raise_current();
  out.kwargs = extract_futures(kwargs.ptr(), future_type(), out.kwargs_dependencies);
  return out;
}

// One task's payload from the function's pickle and its lowered arguments.
core::SharedBytes payload(const core::SharedBytes& function, const nb::tuple& arguments) {
  // The arguments must already have been through extract_futures, as what is in the tuple is
  // pickled as it is. `pickled` has to outlive the encoding, since `bytes` only points into it.
  nb::bytes pickled = serialization::dumps_value(arguments.ptr());
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(pickled.c_str()), pickled.size());
  auto spec = encode_run_spec(function.span(), bytes);
  // Here an oversized function has always been a ValueError (a graph's
  // tasks answer OverflowError for the same refusal).
  if (!spec) raise(ErrorCode::kInvalidArgument, spec.error().message);
  return std::move(*spec);
}

// Every task starts a trace of its own; the tasks of one map call do not share a trace id.
core::TraceContext fresh_trace() { return core::TraceContext{core::new_trace_id(), core::new_span_id()}; }

void send_graph(const client::Client& c, core::to_scheduler::UpdateGraph update) {
  value_or_raise(client::send_while_connected(*c.shared(), c.backend(), core::SchedulerMessage(std::move(update)),
                                                     client::kLostBeforeSubmission));
}

// ---- submit ----

PyObject* submit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Arguments are checked first, then everything is pickled, and only then is a key number used
  // and a signal installed. A bad argument or a value that cannot be pickled therefore leaves the
  // client's key counter as it was.
  return boundary([&]() -> nb::object {
    const Clock::time_point start = Clock::now();
    CallArgs call = bind_call("submit", true, args, nargs, kwnames);
    std::optional<std::string> key = key_argument(call.key);
    auto workers = workers_argument(call.workers);
    const std::int64_t priority = priority_argument(call.priority);
    // Held until the call returns, so the client stays claimed while pickling runs user code such
    // as __reduce__.
    auto hold = borrow_exclusive(as_client(self)->flag);
    client::Client& c = *as_client(self)->client;
    core::PythonPerf& perf = core::python_perf();
    // Counted before pickling, so a submission that fails later is included; the two timings below
    // are added only once their steps have succeeded.
    perf.submits.fetch_add(1, std::memory_order_relaxed);

    const Clock::time_point pickling = Clock::now();
    Callable callable = lower_callable(call.func, call.kwargs);
    std::vector<std::string> dependencies = callable.kwargs_dependencies;
    const std::size_t lead = callable.kwargs ? 1 : 0;
    // The slots start out null and PyTuple_SET_ITEM takes over a reference, hence the release()
    // calls. If an extraction throws halfway, the tuple is destroyed with its remaining slots
    // still null, which is allowed.
    nb::tuple arguments = nb::steal<nb::tuple>(PyTuple_New(static_cast<Py_ssize_t>(lead + call.positional.size())));
    if (!arguments) raise_current();
    if (lead) PyTuple_SET_ITEM(arguments.ptr(), 0, callable.kwargs.release().ptr());
    for (std::size_t i = 0; i < call.positional.size(); ++i) {
      nb::object lowered = extract_futures(call.positional[i], future_type(), dependencies);
      PyTuple_SET_ITEM(arguments.ptr(), static_cast<Py_ssize_t>(lead + i), lowered.release().ptr());
    }
    core::SharedBytes function = serialization::get_or_serialize_func(callable.func.ptr());
    core::SharedBytes run_spec = payload(function, arguments);
    perf.cloudpickle_dumps.add_since(pickling);

    // Checks that the number fits an i32 before the counter moves, so a refusal uses up nothing.
    const std::int32_t n = value_or_raise(client::priority_order_i32(c.key_counter(), 1));
    c.next_key_number();
    // A given key is used unchanged. A default one joins name, client number and n: for add,
    // client number "c" and n = 3 it is "add-c-3". The name comes from the user's callable, not
    // from the partial built for keywords.
    core::TaskKey task_key(key ? *key : funcname(call.func) + "-" + c.client_number() + "-" + std::to_string(n));
    // Installed before the graph is sent, so that a quick reply finds its signal in place.
    std::shared_ptr<client::CompletionSignal> signal = c.shared()->install_signal(task_key);
    nb::object future = make_future(c, task_key, std::move(signal));

    // The priority is negated, so 5 is sent as -5; n comes second and tells tasks of equal
    // priority apart by submission order.
    core::TaskSpec spec{task_key,
                        std::move(run_spec),
                        std::vector<core::TaskKey>(dependencies.begin(), dependencies.end()),
                        core::TaskPriority{-priority, n},
                        std::move(workers),
                        fresh_trace()};
    send_graph(c, core::to_scheduler::UpdateGraph{{std::move(spec)}, {task_key}, c.client_id(), std::nullopt, std::nullopt});
    perf.submit_total.add_since(start);
    return future;
  });
}

// ---- map ----

PyObject* map(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    const std::size_t batch_size = client::map_batch_size_from_env();
    CallArgs call = bind_call("map", false, args, nargs, kwnames);
    std::optional<std::string> key = key_argument(call.key);
    const std::int64_t priority = priority_argument(call.priority);
    auto hold = borrow_exclusive(as_client(self)->flag);
    client::Client& c = *as_client(self)->client;
    if (call.positional.empty()) raise(ErrorCode::kWrongType, "map() requires at least one iterable");

    // Each iterable is read to its end into a new list, so it must be finite, and changes made to
    // the source while pickling runs have no effect. The shortest list sets the number of tasks:
    // [1, 2, 3] with [10, 20] gives two, f(1, 10) and f(2, 20).
    std::vector<nb::object> lists;
    std::size_t count = std::numeric_limits<std::size_t>::max();
    for (PyObject* iterable : call.positional) {
      nb::object items = nb::steal(PySequence_List(iterable));
      if (!items) raise_current();
      count = std::min(count, static_cast<std::size_t>(PyList_GET_SIZE(items.ptr())));
      lists.push_back(std::move(items));
    }
    // Checks the whole run of key numbers at once, so the narrowing to i32 in the loop holds for
    // each task and the limit cannot be hit after some batches have gone out.
    if (count > 0) value_or_raise(client::priority_order_i32(c.key_counter(), count));

    Callable callable = lower_callable(call.func, call.kwargs);
    // Pickled once and shared by the payloads of all the tasks.
    core::SharedBytes function = serialization::get_or_serialize_func(callable.func.ptr());
    const std::string name = funcname(call.func);
    // Unlike in submit, a given key is only a prefix: key="k" yields "k-" followed by each task's
    // number.
    const std::string base = key ? *key : name + "-" + c.client_number();
    const std::string group = base + "-call" + std::to_string(c.next_map_number());
    const std::string metadata = client::map_group_metadata(name, count);
    nb::list futures;
    // An empty map sends nothing, but its function has been pickled and its map number is used up.
    if (count == 0) return futures;

    const std::size_t lead = callable.kwargs ? 1 : 0;
    core::to_scheduler::UpdateGraph batch;
    // Begins a new UpdateGraph, also after the previous one was moved into send_graph. Every batch
    // of a call carries the same group and metadata.
    auto start_batch = [&](std::size_t left) {
      batch = core::to_scheduler::UpdateGraph{{}, {}, c.client_id(), group, metadata};
      batch.tasks.reserve(std::min(batch_size, left));
      batch.keys.reserve(std::min(batch_size, left));
    };
    start_batch(count);
    for (std::size_t i = 0; i < count; ++i) {
      const auto n = static_cast<std::int32_t>(c.next_key_number());
      core::TaskKey task_key(base + "-" + std::to_string(n));
      // A fresh copy for each task, because extract_futures adds the futures of this task's own
      // elements to it.
      std::vector<std::string> dependencies = callable.kwargs_dependencies;
      nb::tuple arguments = nb::steal<nb::tuple>(PyTuple_New(static_cast<Py_ssize_t>(lead + lists.size())));
      if (!arguments) raise_current();
      // The tuple takes over a reference and the dictionary is shared by all tasks, so each tuple
      // gets a new one; submit, with a single task, can give its only reference away.
      if (lead) PyTuple_SET_ITEM(arguments.ptr(), 0, Py_NewRef(callable.kwargs.ptr()));
      for (std::size_t j = 0; j < lists.size(); ++j) {
        // Borrowed; `lists` keeps the element alive.
        PyObject* element = PyList_GET_ITEM(lists[j].ptr(), static_cast<Py_ssize_t>(i));
        nb::object lowered = extract_futures(element, future_type(), dependencies);
        PyTuple_SET_ITEM(arguments.ptr(), static_cast<Py_ssize_t>(lead + j), lowered.release().ptr());
      }
      core::SharedBytes run_spec = payload(function, arguments);
      std::shared_ptr<client::CompletionSignal> signal = c.shared()->install_signal(task_key);
      futures.append(make_future(c, task_key, std::move(signal)));
      batch.tasks.push_back(core::TaskSpec{task_key, std::move(run_spec),
                                           std::vector<core::TaskKey>(dependencies.begin(), dependencies.end()),
                                           core::TaskPriority{-priority, n}, std::nullopt, fresh_trace()});
      batch.keys.push_back(std::move(task_key));
      if (batch.tasks.size() == batch_size) {
        send_graph(c, std::move(batch));
        // With five tasks and a batch size of 2, the first batch leaves 5 - 1 - 1 = 3 at i = 1 and
        // the second leaves 1 at i = 3; the last task is sent after the loop. When the count is a
        // multiple of the size, the final batch is empty and is not sent.
        start_batch(count - i - 1);
      }
    }
    if (!batch.tasks.empty()) send_graph(c, std::move(batch));
    return futures;
  });
}

// A fastcall function with keywords has a different signature from PyCFunction. The flags tell the
// interpreter how to call it, and the step through void (*)() makes the cast explicit. CPython
// keeps the name and doc pointers, so they must outlive the method; the callers pass literals.
PyMethodDef fast_method(const char* name, const char* doc, FastFunction fn) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace

// The text up to the "--" line is the form from which CPython takes __text_signature__, so it
// should change together with what bind_call accepts.
PyMethodDef client_submit_method() {
  return fast_method("submit", "submit($self, func, *args, key=None, workers=None, priority=0, **kwargs)\n--\n\n",
                     submit);
}

// No `workers` here, in line with the false that map passes to bind_call.
PyMethodDef client_map_method() {
  return fast_method("map", "map($self, func, *iterables, key=None, priority=0, **kwargs)\n--\n\n", map);
}

void add_funcname_function(PyObject* module) {
  add_function(module, kFuncname, "Get the name of a Python function (similar to dask.utils.funcname)",
               funcname_function);
}

}  // namespace zelkor::python
