// The test probe: thin wrappers over the extension's internal operations,
// converting between Python objects and the C++ values they take and give.

#include <nanobind/nanobind.h>

#include <pthread.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/process_ids.hpp"
#include "client/telemetry.hpp"
#include "core/base/thread_hash.hpp"
#include "core/observe/log.hpp"
#include "core/observe/perf_counters.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/execution.hpp"
#include "python/functions.hpp"
#include "python/garbage_collector.hpp"
#include "python/gil.hpp"
#include "python/placeholders.hpp"
#include "python/run_spec.hpp"
#include "python/serialization.hpp"
#include "python/wire_values.hpp"
#include "runtime/queue.hpp"
#include "worker/execution/executor.hpp"

namespace zelkor::python {

namespace {

// A read-only view of any object with the buffer protocol.
class BufferView {
 public:
  // PyBUF_SIMPLE asks for one contiguous run of plain bytes, so an object that can't give that is
  // refused here. A throw from the constructor means the destructor never runs, so a view that was
  // not acquired is not released.
  explicit BufferView(PyObject* object) {
    if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) < 0) raise_current();
  }
  // Releasing a buffer touches the exporting object, so a BufferView has to end while the
  // interpreter lock is held.
  ~BufferView() { PyBuffer_Release(&view_); }
  // A copy would hold the same Py_buffer and release it a second time.
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  // Points into the exporter's memory and is valid only while this BufferView lives. Callers that
  // need the bytes longer copy them first.
  std::span<const std::uint8_t> span() const noexcept {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

// Copies, so the result stays good after the view or C++ value behind `data` is gone. The size is
// passed explicitly, which keeps zero bytes inside the data.
nb::bytes to_bytes(std::span<const std::uint8_t> data) {
  return nb::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

// Makes a Python-callable function out of `name`_body, which must be defined above the use:
// k_`name` holds the parameter list and probe_`name` parses the call into Args and runs the body
// inside boundary(). Bodies read arguments by position, so a[0] is the first parameter listed; a
// braced pair such as {"buffers", "None"} adds the default's text. Commas inside the braces split
// the macro's arguments, but __VA_ARGS__ joins them again. A function made this way also has to be
// added in module_entry() before Python can see it.
#define PROBE_FUNCTION(name, ...)                                                                   \
  const Params k_##name(#name, {__VA_ARGS__});                                                      \
  PyObject* probe_##name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {   \
    return boundary([&] {                                                                           \
      Args a(k_##name, args, nargs, kwnames);                                                       \
      return name##_body(a);                                                                        \
    });                                                                                             \
  }

nb::object encode_run_spec_body(const Args& a) {
  BufferView function(a[0]);
  BufferView arguments(a[1]);
  auto spec = value_or_raise(encode_run_spec(function.span(), arguments.span()));
  return to_bytes(spec.span());
}
PROBE_FUNCTION(encode_run_spec, "function", "arguments")

nb::object split_run_spec_body(const Args& a) {
  // The view stays open until both parts are copied into Python bytes, so it makes no difference
  // whether they point into it.
  BufferView spec(a[0]);
  auto parts = split_run_spec(spec.span());
  if (!parts) raise(parts.error());
  return nb::make_tuple(to_bytes(parts->function), to_bytes(parts->arguments));
}
PROBE_FUNCTION(split_run_spec, "run_spec")

nb::object dumps_func_body(const Args& a) { return serialization::dumps_func(a[0]); }
PROBE_FUNCTION(dumps_func, "func")

nb::object get_or_serialize_func_body(const Args& a) {
  return to_bytes(serialization::get_or_serialize_func(a[0]).span());
}
PROBE_FUNCTION(get_or_serialize_func, "func")

nb::object dumps_value_body(const Args& a) { return serialization::dumps_value(a[0]); }
PROBE_FUNCTION(dumps_value, "value")

// Owned buffers, or with zero_copy=True borrowed ones over the given objects.
core::SerializedValue serialized_value(const Args& a, std::size_t header, std::size_t buffers, bool zero_copy) {
  core::SerializedValue value;
  // The lambda limits the view to the copy of the header, so the buffer is released before the
  // list of buffers is read.
  value.header = [&] {
    BufferView view(a[header]);
    return core::Bytes(view.span().begin(), view.span().end());
  }();
  // Without a buffer list both kinds of buffer stay empty and the value is its header alone.
  if (!a.present(buffers)) return value;
  for (nb::handle item : convert::to_list(a[buffers])) {
    BufferView view(item.ptr());
    // The borrowed entry takes its own reference to the item, which keeps the object alive after
    // the call. The view itself closes at the end of this pass, so the stored pointer also depends
    // on the object not moving its memory; a bytearray that is resized later could do so.
    if (zero_copy) {
      value.zero_copy_buffers.push_back(core::ZeroCopyBuffer{
          adopt_reference(Py_NewRef(item.ptr())), view.span().data(), view.span().size()});
    } else {
      value.buffers.emplace_back(view.span().begin(), view.span().end());
    }
  }
  return value;
}

nb::object loads_value_body(const Args& a) {
  // The positions 0, 1 and 2 are header, buffers and zero_copy in the parameter list below;
  // deserialize starts with the same three.
  return serialization::loads_value(serialized_value(a, 0, 1, a.present(2) && a.boolean(2)));
}
PROBE_FUNCTION(loads_value, "header", {"buffers", "None"}, {"zero_copy", "False"})

nb::object loads_exception_body(const Args& a) {
  BufferView payload(a[0]);
  return serialization::loads_exception(payload.span());
}
PROBE_FUNCTION(loads_exception, "payload")

nb::object extract_futures_body(const Args& a) {
  std::vector<std::string> keys;
  // `keys` is filled by the call and handed back next to the lowered object, in the order it was
  // filled.
  nb::object lowered = extract_futures(a[0], a[1], keys);
  nb::list key_list;
  for (const std::string& key : keys) key_list.append(nb::str(key.data(), key.size()));
  return nb::make_tuple(lowered, key_list);
}
PROBE_FUNCTION(extract_futures, "obj", "future_type")

nb::object lower_dep_refs_body(const Args& a) { return lower_dep_refs(a[0], a[1], a[2]); }
PROBE_FUNCTION(lower_dep_refs, "obj", "future_type", "task_ref_type")

// Calls fn() with every log event of this thread collected: (result, events)
// with events as (level, target, message) tuples.
nb::object capture_logs_body(const Args& a) {
  struct Event {
    core::LogLevel level;
    std::string target;
    std::string message;
  };
  // Shared with the hook's callback, which holds its own reference, so the list lives as long as
  // either side needs it.
  auto events = std::make_shared<std::vector<Event>>();
  // The callback gets string views, so target and message are copied into strings before they are
  // stored. The Trace floor keeps the low levels in.
  core::set_thread_log_hook(core::LogHook{
      .wants = {},
      .on_event = [events](core::LogLevel level, std::string_view target,
                           std::string_view message) { events->push_back({level, std::string(target), std::string(message)}); },
      .capture = {},
      .floor = core::LogLevel::Trace});
  // A null result is not checked yet: the hook has to come off first, or an exception from fn()
  // would leave it installed on this thread for later calls.
  nb::object result = nb::steal(PyObject_CallNoArgs(a[0]));
  core::set_thread_log_hook({});
  if (!result) raise_current();
  nb::list out;
  for (const Event& e : *events) {
    std::string level(core::to_text(e.level));
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // can hold.
    for (char& c : level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.append(nb::make_tuple(nb::str(level.data(), level.size()), nb::str(e.target.data(), e.target.size()),
                              nb::str(e.message.data(), e.message.size())));
  }
  return nb::make_tuple(result, out);
}
PROBE_FUNCTION(capture_logs, "fn")

// A DataValue from a Python object: as it is, or with kind "bytes" raw
// bytes, or with kind "array" owned array data from (bytes, dtype, shape,
// itemsize).
core::DataValue data_value(PyObject* object, std::string_view kind) {
  // Takes a new reference for the DataValue to own; the caller's argument is only borrowed for the
  // length of the call.
  if (kind == "object") return core::PythonObject{adopt_reference(Py_NewRef(object))};
  if (kind == "bytes") {
    BufferView view(object);
    return core::Bytes(view.span().begin(), view.span().end());
  }
  if (kind == "array") {
    // The four parts are read by position. A 2 by 2 array of 4-byte items, for example, is given
    // as 16 bytes, its dtype text, the list [2, 2] and the itemsize 4.
    std::vector<PyObject*> parts = convert::tuple_items(object, 4);
    BufferView view(parts[0]);
    std::vector<std::uint64_t> shape;
    for (nb::handle extent : convert::to_list(parts[2])) shape.push_back(convert::to_u64(extent.ptr()));
    return core::ArrayMeta::owned(core::SharedBytes(view.span()), convert::to_str(parts[1]), std::move(shape),
                                  convert::to_u64(parts[3]));
  }
  // Reached by a kind that is none of the three above, so a misspelt kind fails the call and is
  // not taken as an object.
  raise(ErrorCode::kInvalidArgument, "unknown value kind");
}

// (kind, payload): ("object", obj), ("bytes", b) or ("array", [arrays]) with
// `rebuilds` arrays made from the one array value.
nb::object from_data_value(const core::DataValue& value, std::uint64_t rebuilds) {
  if (const auto* object = std::get_if<core::PythonObject>(&value)) {
    return nb::make_tuple("object", nb::borrow(static_cast<PyObject*>(object->object.get())));
  }
  if (const auto* bytes = std::get_if<core::Bytes>(&value)) return nb::make_tuple("bytes", to_bytes(*bytes));
  // What is neither an object nor bytes has to be an array; std::get throws if it is not. Each
  // pass converts the same value again without using it up, and `rebuilds` of 0 gives an empty
  // list.
  nb::list arrays;
  for (std::uint64_t i = 0; i < rebuilds; ++i) arrays.append(execution::array_to_pyobject(std::get<core::ArrayMeta>(value)));
  return nb::make_tuple("array", arrays);
}

// The serialized form as a dict: header, buffers, zero_copy as (owner,
// address, length) tuples, lent (the bytes of immutable zero-copy buffers,
// which no Python object owns), itemsizes. A refusal raises ValueError.
nb::object serialize_body(const Args& a) {
  // Declared before `out` and so destroyed after it: buffers that borrow from this value can still
  // be read while the dict is filled.
  core::DataValue value = data_value(a[0], a.present(1) ? a.str(1) : "object");
  core::Result<core::SerializedValue> out = execution::PythonSerializer().serialize(value);
  if (!out) raise(ErrorCode::kInvalidArgument, out.error().message);
  nb::dict d;
  d["header"] = to_bytes(out->header);
  nb::list buffers, zero_copy, lent, itemsizes;
  for (const core::Bytes& b : out->buffers) buffers.append(to_bytes(b));
  for (const core::ZeroCopyBuffer& b : out->zero_copy_buffers) {
    // These are copied into bytes because there is no owner to hand out, and the `continue` keeps
    // them out of zero_copy, where a null owner would be borrowed.
    if (b.immutable) {
      lent.append(nb::bytes(reinterpret_cast<const char*>(b.data), b.len));
      continue;
    }
    // The address goes out as an integer, which lets Python compare it with the address of the
    // original object's memory and tell a borrowed buffer from a copy. The owner gets a reference
    // of its own in the tuple.
    zero_copy.append(nb::make_tuple(nb::borrow(static_cast<PyObject*>(b.owner.get())),
                                    reinterpret_cast<std::uintptr_t>(b.data), b.len));
  }
  for (std::uint8_t size : out->buffer_itemsizes) itemsizes.append(size);
  d["buffers"] = buffers;
  d["zero_copy"] = zero_copy;
  d["lent"] = lent;
  d["itemsizes"] = itemsizes;
  return d;
}
PROBE_FUNCTION(serialize, "value", {"kind", "None"})

nb::object deserialize_body(const Args& a) {
  core::SerializedValue value = serialized_value(a, 0, 1, a.present(2) && a.boolean(2));
  core::DataValue out = execution::PythonDeserializer().deserialize(std::move(value));
  // `rebuilds` defaults to 1, so an array comes back as a list of one array unless more are asked
  // for.
  return from_data_value(out, a.u64_or(3, 1));
}
PROBE_FUNCTION(deserialize, "header", {"buffers", "None"}, {"zero_copy", "False"}, {"rebuilds", "1"})

// The run_specs a submission of `func` on each argument tuple builds (with
// futures of `future_type` lowered), made in one loop as the client does.
nb::object build_run_specs_body(const Args& a) {
  nb::list out;
  for (nb::handle args : convert::to_list(a[1])) {
    std::vector<std::string> keys;
    nb::object lowered = extract_futures(args.ptr(), a[2], keys);
    // Asked for again on each pass and not once before the loop, so every spec built includes the
    // cost of this lookup.
    core::SharedBytes function = serialization::get_or_serialize_func(a[0]);
    nb::bytes arguments = serialization::dumps_value(lowered.ptr());
    // The arguments are passed as pointer and size, since pickled data may hold zero bytes that
    // would end a C string early.
    auto spec = value_or_raise(encode_run_spec(
        function.span(),
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(arguments.c_str()), arguments.size())));
    out.append(to_bytes(spec.span()));
  }
  return out;
}
PROBE_FUNCTION(build_run_specs, "func", "args_list", "future_type")

struct ExecutorThread {
  // Carries one thread's arguments through the single void* that pthread_create allows. Each
  // thread gets its own receiver, sender and reference to the shared executor.
  worker::TaskReceiver tasks;
  std::shared_ptr<const worker::ExecuteFn> execute;
  worker::ResultSender results;
};

void* executor_thread_main(void* raw) {
  // Takes over the object that run_tasks_body allocated with new, so it is freed when the thread's
  // function ends. The creator must not touch it once pthread_create has succeeded.
  std::unique_ptr<ExecutorThread> thread(static_cast<ExecutorThread*>(raw));
  worker::executor_loop(std::move(thread->tasks), std::move(thread->execute), std::move(thread->results));
  return nullptr;
}

nb::object outcome_dict(worker::ExecuteResult& result) {
  nb::dict d;
  d["key"] = nb::str(result.key.view().data(), result.key.view().size());
  // A failed task has only key, kind, exception and traceback. The keys set further down exist for
  // finished tasks alone, so readers check "kind" first.
  if (auto* erred = std::get_if<worker::Erred>(&result.outcome)) {
    d["kind"] = "erred";
    d["exception"] = to_bytes(erred->exception);
    d["traceback"] = nb::str(erred->traceback.data(), erred->traceback.size());
    return d;
  }
  auto& finished = std::get<worker::Finished>(result.outcome);
  d["kind"] = "finished";
  d["value"] = from_data_value(finished.value, 1);
  // Describes the array as the executor left it, apart from the array object rebuilt for "value":
  // whether its memory is borrowed and where it lies.
  if (const auto* array = std::get_if<core::ArrayMeta>(&finished.value)) {
    nb::dict meta;
    meta["dtype"] = nb::str(array->dtype.data(), array->dtype.size());
    nb::list shape, strides;
    for (auto n : array->shape) shape.append(n);
    for (auto n : array->strides) strides.append(n);
    meta["shape"] = shape;
    meta["strides"] = strides;
    meta["itemsize"] = array->itemsize;
    meta["borrowed"] = !array->is_owned();
    meta["address"] = reinterpret_cast<std::uintptr_t>(array->data_ptr());
    d["array"] = meta;
  }
  nb::list stamps;
  for (const core::Startstop& s : finished.startstops) {
    std::string_view action = core::to_text(s.action);
    stamps.append(nb::make_tuple(nb::str(action.data(), action.size()), s.start_ns, s.stop_ns));
  }
  d["startstops"] = stamps;
  d["nbytes"] = finished.nbytes;
  d["thread_id"] = finished.thread_id;
  // What the value becomes on the wire, its borrowed buffers copied.
  core::Result<core::SerializedValue> wire = execution::PythonSerializer().serialize(finished.value);
  // "wire" is a (header, buffers) tuple on success and the error text on a refusal, so a value
  // that can't be serialized still gives a complete outcome. The buffers have to be materialized
  // first, as only `buffers` is read below.
  if (wire) {
    wire->materialize_buffers();
    nb::list buffers;
    for (const core::Bytes& b : wire->buffers) buffers.append(to_bytes(b));
    d["wire"] = nb::make_tuple(to_bytes(wire->header), buffers);
  } else {
    d["wire"] = nb::str(wire.error().message.data(), wire.error().message.size());
  }
  return d;
}

// Runs the tasks, each (key, run_spec, inputs or None) with inputs mapping a
// key to (kind, payload), on `nthreads` executor threads of the worker's own
// loop (2 MiB stacks), the caller's interpreter lock released meanwhile.
// Returns {"elapsed_ns", "outcomes"} (outcomes in completion order, None
// with keep=False).
nb::object run_tasks_body(const Args& a) {
  // The queue is filled completely before a thread starts. Everything that reads Python arguments
  // therefore happens here, while the interpreter lock is still held.
  auto [task_tx, task_rx] = core::make_blocking_queue<worker::ExecuteTask>();
  std::size_t count = 0;
  for (nb::handle item : convert::to_list(a[0])) {
    std::vector<PyObject*> parts = convert::tuple_items(item.ptr(), 3);
    worker::ExecuteTask task;
    task.key = core::TaskKey(convert::to_str(parts[0]));
    BufferView spec(parts[1]);
    task.run_spec = core::SharedBytes(spec.span());
    if (parts[2] != Py_None) {
      convert::check_dict(parts[2]);
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      // PyDict_Next lends its key and value, so both are converted before the next step. `pos`
      // must start at 0, and the dict must not change size during the loop.
      while (PyDict_Next(parts[2], &pos, &key, &value)) {
        std::vector<PyObject*> kind_payload = convert::tuple_items(value, 2);
        // The tuple is (kind, payload) but data_value takes the payload first, hence the swapped
        // indexes.
        task.inputs.emplace(core::TaskKey(convert::to_str(key)),
                            data_value(kind_payload[1], convert::to_str(kind_payload[0])));
      }
    }
    task.trace_id = 11;
    task.parent_span_id = 22;
    task_tx.send(std::move(task));
    // The number of results to wait for below, which relies on the loop sending one result for
    // each task.
    ++count;
  }
  // Drops the only sender, so the queue can report its end once it is drained. The joins below
  // wait for each executor loop to return, and with a sender still open the loops could wait for
  // more tasks forever.
  task_tx.reset();
  const std::uint64_t nthreads = a.u64_or(1, 1);
  // Results are kept unless the caller passes False.
  const bool keep = !a.given(2) || a.boolean(2);
  auto execute = std::make_shared<const execution::PythonExecutor>();
  auto [result_tx, result_rx] = runtime::unbounded_queue<worker::ExecuteResult>();
  std::vector<worker::ExecuteResult> results;
  std::vector<pthread_t> threads;
  // The measured time covers starting the threads, running the tasks, joining, and taking the
  // interpreter lock back, but not the conversion of arguments or outcomes.
  const auto start = std::chrono::steady_clock::now();
  // A failed thread start is noted here and raised later: raising needs the interpreter lock, and
  // a throw inside the block below would skip the step that takes it back.
  std::string failure;
  Py_BEGIN_ALLOW_THREADS
  for (std::uint64_t i = 0; i < nthreads && failure.empty(); ++i) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, worker::kExecutorStackBytes);
    // Belongs to the new thread if it starts; otherwise it is deleted here, as nobody else would
    // free it.
    auto* arg = new ExecutorThread{task_rx, execute, result_tx};
    pthread_t thread;
    if (pthread_create(&thread, &attr, executor_thread_main, arg) != 0) {
      delete arg;
      failure = "pthread_create failed";
    } else {
      threads.push_back(thread);
    }
    pthread_attr_destroy(&attr);
  }
  // Counts results and does not wait for the queue to close, because this function still holds
  // result_tx. With no thread running nothing would ever arrive, so the loop is skipped; nthreads
  // of 0 thus returns no outcomes. With 3 tasks and 2 threads asked for, if the second fails to
  // start, the first still runs all 3, the 3 results are received, and only then is the failure
  // raised.
  for (std::size_t i = 0; i < count && !threads.empty(); ++i) {
    std::optional<worker::ExecuteResult> result = result_rx.recv_blocking();
    if (!result) break;
    // A result that is not kept is destroyed at the end of this pass, without the interpreter
    // lock, so releasing a Python object it holds has to take the lock itself.
    if (keep) results.push_back(std::move(*result));
  }
  // Joined while the interpreter lock is still released. Waiting with it held would deadlock with
  // an executor thread that needs it to finish.
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  Py_END_ALLOW_THREADS
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!failure.empty()) raise(ErrorCode::kFailed, failure);
  nb::dict out;
  out["elapsed_ns"] = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  if (keep) {
    nb::list outcomes;
    // Builds Python objects, so it has to wait until the lock is held again; until then the
    // results stay as C++ values.
    for (worker::ExecuteResult& result : results) outcomes.append(outcome_dict(result));
    out["outcomes"] = outcomes;
  } else {
    out["outcomes"] = nb::none();
  }
  return out;
}
PROBE_FUNCTION(run_tasks, "tasks", {"nthreads", "1"}, {"keep", "True"})

// siphash13(0, 0, data) and this thread's hash.
nb::object siphash_body(const Args& a) {
  BufferView data(a[0]);
  // The second number depends on the calling thread and not on `data`.
  return nb::make_tuple(core::siphash13(0, 0, data.span()), core::thread_hash());
}
PROBE_FUNCTION(siphash, "data")

// The raw counters the payload code adds to: timings as (count, total_ns).
nb::object counters_body(const Args&) {
  const core::WorkerPerf& w = core::worker_perf();
  const core::PythonPerf& p = core::python_perf();
  // The two loads are separate, so while other threads add to the counter the count and the total
  // may be from slightly different moments.
  auto timing = [](const core::TimedCounter& c) {
    return nb::make_tuple(c.count.load(), c.total_ns.load());
  };
  // Nothing here resets the counters. To measure one operation, read them before and after it and
  // take the difference.
  nb::dict out;
  out["func_cache_hits"] = p.func_cache_hits.load();
  out["func_cache_misses"] = p.func_cache_misses.load();
  out["exec_acquire_gil"] = timing(w.exec_acquire_gil);
  out["exec_import_pickle"] = timing(w.exec_import_pickle);
  out["exec_deserialize"] = timing(w.exec_deserialize);
  out["exec_deser_func"] = timing(w.exec_deser_func);
  out["exec_deser_args"] = timing(w.exec_deser_args);
  out["exec_resolve_deps"] = timing(w.exec_resolve_deps);
  out["exec_call"] = timing(w.exec_call);
  out["task_execute"] = timing(w.task_execute);
  return out;
}
PROBE_FUNCTION(counters)

// The worker's garbage collector: the number of objects gc.collect()
// found, or RuntimeError with the collector's error.
nb::object collect_garbage_body(const Args&) {
  auto collected = PythonGarbageCollector().collect();
  if (!collected) raise(ErrorCode::kFailed, collected.error().message);
  return nb::int_(*collected);
}
PROBE_FUNCTION(collect_garbage)

// The worker's whole collection job with its log line, for `managed_bytes`.
nb::object garbage_collection_job_body(const Args& a) {
  worker::malloc_trim::collect_python_gc_and_log(PythonGarbageCollector(), a.u64(0));
  return nb::none();
}
PROBE_FUNCTION(garbage_collection_job, "managed_bytes")

// Takes (True) or frees (False) the probe's own telemetry slot; whether
// the call changed it.
nb::object telemetry_slot_body(const Args& a) {
  // Starting from a free slot, True returns True and a second True returns False; then False
  // returns True and a second False returns False.
  if (a.boolean(0)) return nb::bool_(client::claim_telemetry_forwarder());
  // Read before the release, since afterwards the slot is free either way and the answer would be
  // lost.
  const bool was = client::telemetry_forwarder_claimed();
  client::release_telemetry_forwarder();
  return nb::bool_(was);
}
PROBE_FUNCTION(telemetry_slot, "take")

nb::str text(std::string_view t) { return nb::str(t.data(), t.size()); }

// One flush of the probe's telemetry queue for `client`, with `samples`
// metrics points pending: None when nothing was sent, else the message as a
// dict (spans as dicts of name, span_id and trace_id; events as tuples).
nb::object telemetry_flush_body(const Args& a) {
  // The backend is paired with the receiving end of its own queue, so what the flush sends can be
  // read back here without a scheduler.
  auto [backend, outgoing] = client::ClientBackend::make();
  std::vector<core::ClientMetricsPoint> metrics(a.u64_or(1, 0));
  client::telemetry::flush_once(core::ClientId(a.str(0)), backend, metrics);
  // The flush has to empty the vector even when it sends nothing; points left behind fail the call
  // with AssertionError. With `samples` at 0 this check can't fail.
  if (!metrics.empty()) {
    PyErr_SetString(PyExc_AssertionError, "the metrics points were not taken");
    raise_current();
  }
  auto message = outgoing.try_recv();
  if (!message) return nb::none();
  // Two variants are opened, the outgoing message and then its scheduler payload. A message of
  // another type makes std::get throw, and boundary() handles that.
  const auto& sent = std::get<core::to_scheduler::ClientTelemetry>(std::get<core::ToScheduler>(*message).msg);
  nb::list spans;
  for (const core::SpanEventWire& span : sent.spans) {
    nb::dict d;
    d["name"] = text(span.name);
    d["span_id"] = nb::int_(span.span_id);
    d["trace_id"] = nb::int_(span.trace_id);
    spans.append(d);
  }
  nb::list events;
  for (const core::ClientEventWire& event : sent.events) {
    nb::list metadata;
    // A list of pairs and not a dict, so order and repeated names are kept.
    for (const auto& [name, value] : event.metadata) metadata.append(nb::make_tuple(text(name), text(value)));
    // The conversion to nb::object gives both branches a common type, as text() and none() return
    // different ones. An event without a key shows None.
    events.append(nb::make_tuple(text(event.kind), event.key ? nb::object(text(event.key->view())) : nb::none(),
                                 metadata));
  }
  nb::dict out;
  out["client"] = text(sent.client.view());
  out["spans"] = spans;
  out["events"] = events;
  out["metrics"] = nb::int_(sent.metrics.size());
  return out;
}
PROBE_FUNCTION(telemetry_flush, "client", {"samples", "0"})

PyModuleDef g_definition = {PyModuleDef_HEAD_INIT, "_zelkor_probe", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// Registers a function with an empty docstring. `params` and `fn` must come from the same
// PROBE_FUNCTION, or calls would be parsed against another function's parameters.
void add(PyObject* module, const Params& params, FastFunction fn) { add_function(module, params, "", fn); }

PyObject* module_entry() {
  PyObject* module = PyModule_Create(&g_definition);
  if (module == nullptr) return nullptr;
  // nanobind's internals have to be in place before any nanobind object is made, so this comes
  // ahead of all registration.
  nb::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, module);
  if (nb::detail::internals == nullptr) {
    Py_DECREF(module);
    return nullptr;
  }
  // An exception must not leave a module's init function, which Python calls as C code. Any
  // failure becomes the pending Python error, the half-filled module is released and null tells
  // the import to fail.
  try {
    // These three add the extension's own functions to the probe module, next to the wrappers
    // defined here.
    add_metrics_functions(module);
    add_tracing_functions(module);
    add_telemetry_function(module);
    add(module, k_telemetry_slot, probe_telemetry_slot);
    add(module, k_telemetry_flush, probe_telemetry_flush);
    add(module, k_encode_run_spec, probe_encode_run_spec);
    add(module, k_split_run_spec, probe_split_run_spec);
    add(module, k_dumps_func, probe_dumps_func);
    add(module, k_get_or_serialize_func, probe_get_or_serialize_func);
    add(module, k_dumps_value, probe_dumps_value);
    add(module, k_loads_value, probe_loads_value);
    add(module, k_loads_exception, probe_loads_exception);
    add(module, k_extract_futures, probe_extract_futures);
    add(module, k_lower_dep_refs, probe_lower_dep_refs);
    add(module, k_capture_logs, probe_capture_logs);
    add(module, k_counters, probe_counters);
    add(module, k_serialize, probe_serialize);
    add(module, k_build_run_specs, probe_build_run_specs);
    add(module, k_run_tasks, probe_run_tasks);
    add(module, k_siphash, probe_siphash);
    add(module, k_deserialize, probe_deserialize);
    add(module, k_collect_garbage, probe_collect_garbage);
    add(module, k_garbage_collection_job, probe_garbage_collection_job);
  } catch (...) {
    set_error_from_current_exception();
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

}  // namespace

}  // namespace zelkor::python

extern "C" NB_EXPORT PyObject* PyInit__zelkor_probe();

// Python finds this by name: PyInit_ followed by the module name, whose own leading underscore
// gives the double one. The name also has to match the one in g_definition.
extern "C" PyObject* PyInit__zelkor_probe() {
  // nanobind's global state is set up before the backend, and both before module_entry(), which
  // already uses them.
  nanobind::detail::init_singletons();
  if (!nanobind::detail::nb_backend_init("_zelkor_probe")) return nullptr;
  return zelkor::python::module_entry();
}
