// Graph submission: submit_graph takes tasks whose run_specs are ready-made,
// submit_tasks takes plain per-task records and lowers them; both send the
// whole graph in one graph update and return a Future per output key at
// once, without waiting for the scheduler.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/reply_wait.hpp"
#include "core/observe/tracing.hpp"
#include "python/args.hpp"
#include "python/classes.hpp"
#include "python/client_class.hpp"
#include "python/errors.hpp"
#include "python/output_futures.hpp"
#include "python/records_lowering.hpp"

namespace zelkor::python {

namespace {

// ---- submit_graph's task tuples ----

struct GraphTask {
  std::string key;
  core::SharedBytes run_spec;
  std::vector<std::string> dependencies;
  // Meaningful only while priority_object is null: on overflow it holds just the -1 that the
  // conversion returned.
  std::int64_t priority = 0;
  nb::object priority_object;  // for the text of a priority beyond i64
};

// Bytes as they stand, or any other sequence of byte values.
core::SharedBytes run_spec_bytes(PyObject* value) {
  if (PyBytes_Check(value)) {
    return core::SharedBytes(std::string_view(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value))));
  }
  // The slower path for something like [1, 2, 255], converted item by item; a 256 raises.
  nb::list items = convert::to_list(value);
  core::Bytes out;
  out.reserve(items.size());
  for (nb::handle item : items) {
    const std::uint64_t byte = convert::to_u64(item.ptr());
    if (byte > 0xFF) raise(ErrorCode::kOutOfRange, "out of range integral type conversion attempted");
    out.push_back(static_cast<std::uint8_t>(byte));
  }
  return core::SharedBytes(std::move(out));
}

// A priority as an i64; one beyond it keeps the object for the error text.
GraphTask with_priority(GraphTask task, PyObject* value) {
  // Accepts integers and objects with __index__; a float raises TypeError instead of being
  // truncated.
  nb::object index = nb::steal(PyNumber_Index(value));
  if (!index) raise_current();
  int overflow = 0;
  const long long p = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // -1 alone proves nothing: it is returned for a real -1, for an error and for an overflow. Only
  // an error sets an exception, so the other two go on.
  if (p == -1 && PyErr_Occurred()) raise_current();
  // For 2**63 the conversion gives -1 with overflow set. Without the kept object, priority_i32
  // would accept that -1 as a valid priority.
  if (overflow != 0) task.priority_object = index;
  task.priority = p;
  return task;
}

// Converts the whole list before anything is submitted. A priority beyond 32 bits passes here and
// is rejected later by priority_i32.
std::vector<GraphTask> graph_tasks(PyObject* value) {
  nb::list items = convert::to_list(value);
  std::vector<GraphTask> out;
  out.reserve(items.size());
  for (nb::handle item : items) {
    std::vector<PyObject*> parts = convert::tuple_items(item.ptr(), 4);
    // The last two members are placeholders that with_priority fills in. Braced initializers are
    // evaluated left to right, so the first bad part of a tuple is the one reported.
    GraphTask task{convert::to_str(parts[0]), run_spec_bytes(parts[1]), convert::to_str_list(parts[2]), 0, {}};
    out.push_back(with_priority(std::move(task), parts[3]));
  }
  return out;
}

// 2147483647 passes and 2147483648 raises with its digits in the message. A priority beyond 64
// bits always raises, whatever task.priority holds.
std::int32_t priority_i32(const GraphTask& task) {
  if (!task.priority_object && task.priority >= std::numeric_limits<std::int32_t>::min() &&
      task.priority <= std::numeric_limits<std::int32_t>::max()) {
    return static_cast<std::int32_t>(task.priority);
  }
  std::string text = std::to_string(task.priority);
  // The number in task.priority is not the caller's in this case, so the text comes from the
  // object itself.
  if (task.priority_object) {
    nb::object str = nb::steal(PyObject_Str(task.priority_object.ptr()));
    if (!str) raise_current();
    text = convert::to_str(str.ptr());
  }
  raise(ErrorCode::kOutOfRange, fmt::format("task priority {} is outside the supported i32 range", text));
}

// ---- dispatch ----

// Registers the output keys, sends the graph in one update and returns a
// Future per output key in order.
nb::object dispatch(const client::Client& c, std::vector<core::TaskSpec> specs,
                    const std::vector<std::string>& output_keys) {
  std::vector<core::TaskKey> keys(output_keys.begin(), output_keys.end());
  // Installed before the send, so a result that comes back quickly finds its signal waiting.
  const OutputSignals signals = install_output_signals(c, keys);
  // Raises if the graph could not be sent, in which case no Future is made. The specs are moved
  // into the message, while the keys are copied because output_futures needs them afterwards.
  value_or_raise(client::send_while_connected(
      *c.shared(), c.backend(),
      core::SchedulerMessage(
          core::to_scheduler::UpdateGraph{std::move(specs), keys, c.client_id(), std::nullopt, std::nullopt}),
      client::kLostBeforeSubmission));
  return output_futures(c, keys, signals);
}

const Params kSubmitGraph("submit_graph", {"tasks", "output_keys", {"trace_id", "0"}});
const Params kSubmitTasks("submit_tasks", {"tasks", "output_keys", {"trace_id", "0"}});

// Works in two stages: the arguments and every TaskSpec are converted first, then dispatch sends
// them together. An error in any task, such as a priority out of range in the last one, therefore
// raises before a signal is installed or anything is sent.
PyObject* submit_graph(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kSubmitGraph, args, nargs, kwnames);
    // Taken before the arguments are converted and kept until the call ends, so it also covers
    // Python code run by the conversion, such as a priority's __index__.
    auto hold = borrow_exclusive(as_client(self)->flag);
    const client::Client& c = *as_client(self)->client;
    std::vector<GraphTask> tasks = a.convert(0, graph_tasks);
    std::vector<std::string> output_keys = a.str_list(1);
    const std::uint64_t trace_id = a.u64_or(2, 0);

    std::vector<core::TaskSpec> specs;
    specs.reserve(tasks.size());
    for (GraphTask& task : tasks) {
      // With trace_id 7 every task carries trace 7; with 0 each gets a new one. The span id is new
      // for each task either way.
      const std::uint64_t trace = trace_id != 0 ? trace_id : core::new_trace_id();
      const std::int32_t priority = priority_i32(task);
      // The run_spec is moved out of the task, so the task must not be used for it again; the key
      // and the dependencies are copied.
      specs.push_back(core::TaskSpec{core::TaskKey(task.key), std::move(task.run_spec),
                                     std::vector<core::TaskKey>(task.dependencies.begin(), task.dependencies.end()),
                                     core::TaskPriority{0, priority}, std::nullopt,
                                     core::TraceContext{trace, core::new_span_id()}});
    }
    return dispatch(c, std::move(specs), output_keys);
  });
}

// Differs from submit_graph only in how the specs come about: the records are turned into pending
// tasks and finalized here, and the caller gives no priorities.
PyObject* submit_tasks(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kSubmitTasks, args, nargs, kwnames);
    auto hold = borrow_exclusive(as_client(self)->flag);
    const client::Client& c = *as_client(self)->client;
    std::vector<PythonRecord> records = a.convert(0, python_records);
    std::vector<std::string> output_keys = a.str_list(1);
    const std::uint64_t trace_id = a.u64_or(2, 0);
    // Lowering errors surface here, before dispatch, so a graph that cannot be lowered leaves no
    // signals behind and sends nothing.
    std::vector<core::TaskSpec> specs = finalize_or_raise(records_to_pending(records), trace_id);
    return dispatch(c, std::move(specs), output_keys);
  });
}

}  // namespace

// The same kSubmitGraph describes the method here and parses its arguments in submit_graph, so a
// parameter added there must also be read by its index in that function.
PyMethodDef client_submit_graph_method() {
  return method_def(kSubmitGraph,
                    "Submit a dask-style graph with specific keys.\n"
                    "\n"
                    "Args:\n"
                    "    tasks: List of (key, run_spec_bytes, dependencies, priority) tuples\n"
                    "    output_keys: Keys to return futures for\n"
                    "    trace_id: Optional trace id to stamp on every TaskSpec in this\n"
                    "        batch so scheduler/worker spans for these tasks join the\n"
                    "        same trace as the client.* spans the caller is recording.\n"
                    "        Pass 0 (or omit) to assign each task its own trace id.\n"
                    "\n"
                    "Returns:\n"
                    "    List of Futures for the output_keys",
                    submit_graph);
}

// Pairs kSubmitTasks with submit_tasks in the same way; indices 0, 1 and 2 in that function follow
// the order of its parameters.
PyMethodDef client_submit_tasks_method() {
  return method_def(kSubmitTasks,
                    "Submit a generated task graph as plain per-task records, serialized\n"
                    "here the way submit and map serialize their calls.\n"
                    "\n"
                    "Each record is a tuple (key, func, args, kwargs, deps): func is called\n"
                    "with the positional args and the keyword arguments kwargs (a dict or\n"
                    "None); deps lists the keys of the tasks whose results the task needs.\n"
                    "Each distinct (func, kwargs) pair is pickled once, kwargs are bound\n"
                    "with functools.partial, and Futures and dask TaskRefs found in args\n"
                    "(also inside lists, tuples and dict values) are replaced by the\n"
                    "results of their tasks on the worker. The tasks get static priorities\n"
                    "from the graph's ordering.\n"
                    "\n"
                    "Args:\n"
                    "    tasks: List of (key, func, args, kwargs, deps) tuples\n"
                    "    output_keys: Keys to return futures for\n"
                    "    trace_id: As in `submit_graph`; 0 assigns each task its own trace.\n"
                    "\n"
                    "Returns:\n"
                    "    List of Futures for the output_keys",
                    submit_tasks);
}

}  // namespace zelkor::python
