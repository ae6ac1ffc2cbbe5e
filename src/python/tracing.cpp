// The span functions: switching recording on and off, the span clock, ids,
// spans recorded from Python, and the collected spans as dicts or a report.

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/base/clock.hpp"
#include "core/observe/trace_report.hpp"
#include "core/observe/tracing.hpp"
#include "python/args.hpp"
#include "python/functions.hpp"

namespace zelkor::python {

namespace {

// A span from Python with one of the known names shares the constant
// instead of copying it.
core::SpanName span_name(std::string_view text) {
  // An unknown name is copied because `text` only views the caller's string, which is gone once
  // record_span returns.
  if (auto known = core::known_span_name(text)) return *known;
  return core::SpanName::copy(text);
}

// Ids and times use the full unsigned 64 bits; a signed conversion would turn values from 2^63 on
// into negative numbers.
nb::object u64_object(std::uint64_t v) { return nb::steal(PyLong_FromUnsignedLongLong(v)); }

// The length is passed because a string_view need not end in a null character.
nb::str text_object(std::string_view text) { return nb::str(text.data(), text.size()); }

// Turns one span into a dict of plain Python values. A span without a count gets None, which stays
// distinct from a count of 0, while a missing parent or trace shows as the id 0.
nb::object span_dict(const core::SpanEvent& span) {
  nb::dict d;
  d["trace_id"] = u64_object(span.trace_id);
  d["span_id"] = u64_object(span.span_id);
  d["parent_span_id"] = u64_object(span.parent_span_id);
  d["name"] = text_object(span.name.view());
  d["start_ns"] = u64_object(span.start_ns);
  d["end_ns"] = u64_object(span.end_ns);
  d["duration_ns"] = u64_object(span.duration_ns());
  d["count"] = span.count ? u64_object(*span.count) : nb::none();
  nb::list keys;
  for (const core::TaskKey& key : span.keys) keys.append(text_object(key.view()));
  d["keys"] = keys;
  nb::list metadata;
  // A list of (name, value) tuples and not a dict, so that order and repeated names survive.
  for (const auto& [name, value] : span.metadata) metadata.append(nb::make_tuple(text_object(name), text_object(value)));
  d["metadata"] = metadata;
  return d;
}


// The default given as text here is not the value the function falls back on: enable_tracing uses
// core::kDefaultTracingCapacity, so a change of default touches both places.
const Params kEnableTracing("enable_tracing", {{"capacity", "1000000"}});
const Params kDisableTracing("disable_tracing", {});
const Params kGetSpans("get_spans", {});
const Params kGetTraceReport("get_trace_report", {});
// record_span reads these by index, 0 for name up to 6 for keys, so reordering them means
// renumbering there.
const Params kRecordSpan("record_span", {"name", "start_ns", "end_ns", {"trace_id", "0"}, {"parent_span_id", "0"},
                                         {"count", "None"}, {"keys", "None"}});
const Params kNowNs("now_ns", {});
const Params kNewTraceId("new_trace_id", {});
const Params kNewSpanId("new_span_id", {});

PyObject* enable_tracing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    Args a(kEnableTracing, args, nargs, kwnames);
    std::uint64_t capacity = a.u64_or(0, core::kDefaultTracingCapacity);
    // Remembered for schedulers started later; never written into the environment.
    core::set_chosen_tracing_capacity(capacity);
    // Recording starts only after the capacity has been parsed and remembered; a bad argument
    // changes neither.
    core::enable_tracing(capacity);
    return nb::none();
  });
}

PyObject* disable_tracing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    Args a(kDisableTracing, args, nargs, kwnames);
    // Does not reset the capacity remembered by enable_tracing.
    core::disable_tracing();
    return nb::none();
  });
}

PyObject* get_spans(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    Args a(kGetSpans, args, nargs, kwnames);
    // Draws on the same collection as get_trace_report, which turns what take_spans returns into
    // text instead of dicts.
    std::vector<core::SpanEvent> spans = core::take_spans();
    nb::list out;
    for (const core::SpanEvent& span : spans) out.append(span_dict(span));
    return nb::object(out);
  });
}

PyObject* get_trace_report(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    Args a(kGetTraceReport, args, nargs, kwnames);
    // The report is built from the taken spans in one expression; the temporary text lives until
    // the Python str has been made from it.
    return nb::object(text_object(core::trace_report(core::take_spans())));
  });
}

PyObject* record_span(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Every argument is converted before anything is recorded, so a failure, even in the last one,
  // records no span. Start and end are taken as given, without a check of their order.
  return boundary([&] {
    Args a(kRecordSpan, args, nargs, kwnames);
    std::string name = a.str(0);
    core::SpanEvent span;
    span.start_ns = a.u64(1);
    span.end_ns = a.u64(2);
    // 0 stands for no trace, and likewise for no parent below.
    span.trace_id = a.u64_or(3, 0);
    span.parent_span_id = a.u64_or(4, 0);
    span.count = a.optional_u64(5);
    std::optional<std::vector<std::string>> keys = a.optional_str_list(6);
    span.name = span_name(name);
    // Absent keys leave the span's key list empty.
    if (keys) span.keys.assign(keys->begin(), keys->end());
    // The span's own id is made here; a caller can choose only its trace and its parent.
    span.span_id = core::new_span_id();
    core::record_span(std::move(span));
    return nb::none();
  });
}

PyObject* now_ns(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    Args a(kNowNs, args, nargs, kwnames);
    // Meant for record_span's start_ns and end_ns: readings of 1000 and 1250 around some work
    // describe a span of 250 ns.
    return u64_object(core::now_ns());
  });
}

PyObject* new_trace_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    Args a(kNewTraceId, args, nargs, kwnames);
    // Taken once and passed to several record_span calls as trace_id, this puts their spans into
    // one trace.
    return u64_object(core::new_trace_id());
  });
}

PyObject* new_span_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    Args a(kNewSpanId, args, nargs, kwnames);
    // From the same source as the ids that record_span and submission give their spans.
    return u64_object(core::new_span_id());
  });
}

}  // namespace

// Each function is registered with the parameter list its body parses by, so the signature and the
// parsing stay in step.
void add_tracing_functions(PyObject* module) {
  add_function(module, kEnableTracing, "Enable span collection with given capacity", enable_tracing);
  add_function(module, kDisableTracing, "Disable span collection", disable_tracing);
  add_function(module, kGetSpans, "Get collected spans as list of dicts", get_spans);
  add_function(module, kGetTraceReport, "Get trace report as formatted string", get_trace_report);
  add_function(module, kRecordSpan,
               "Record a span from Python.\n\n"
               "`trace_id` links a series of related client spans, and the scheduler and\n"
               "worker spans they cause, into one trace (0: none). `count` is the number of\n"
               "items processed (for example tasks serialized). `keys` lists the task keys\n"
               "the span pertains to, so that per-task queries find it.",
               record_span);
  add_function(module, kNowNs, "Get current timestamp in nanoseconds (for manual span recording)", now_ns);
  add_function(module, kNewTraceId, "Allocate a fresh trace id (Python-facing).", new_trace_id);
  add_function(module, kNewSpanId, "Allocate a fresh span id (Python-facing).", new_span_id);
}

}  // namespace zelkor::python
