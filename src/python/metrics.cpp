// get_metrics, reset_metrics and print_metrics over the process-wide counters.

#include <cstdio>
#include <string>

#include "core/observe/perf_report.hpp"
#include "python/args.hpp"
#include "python/functions.hpp"

namespace zelkor::python {

namespace {

// Builds a two-level dict, section name to value key to float, from whatever perf_values() returns
// at the call. A repeated section name or key keeps the last entry.
nb::object metrics_dict() {
  nb::dict out;
  for (const core::PerfSection& section : core::perf_values()) {
    nb::dict inner;
    for (const core::PerfValue& v : section.values) inner[nb::str(v.key.c_str())] = nb::float_(v.value);
    out[nb::str(section.name.c_str())] = inner;
  }
  return out;
}

// The name lists are empty, so the functions below read no values from `bound`; building Args
// matches the call's arguments against such a list.
const Params kGetMetrics("get_metrics", {});
const Params kResetMetrics("reset_metrics", {});
const Params kPrintMetrics("print_metrics", {});

PyObject* get_metrics(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    Args bound(kGetMetrics, args, nargs, kwnames);
    return metrics_dict();
  });
}

PyObject* reset_metrics(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    Args bound(kResetMetrics, args, nargs, kwnames);
    // The counters belong to the process, so a reset shows in the results of every later caller,
    // on any thread.
    core::reset_perf_counters();
    return nb::none();
  });
}

PyObject* print_metrics(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    Args bound(kPrintMetrics, args, nargs, kwnames);
    // The report is complete before output starts, and is written by length, so a percent sign in
    // it is plain text.
    std::string report = core::perf_summary();
    // The process's own stream, not sys.stdout.
    std::fwrite(report.data(), 1, report.size(), stdout);
    // The C stream has its own buffer, apart from Python's; without the flush the report could
    // appear long after this call returns.
    std::fflush(stdout);
    return nb::none();
  });
}

}  // namespace

void add_metrics_functions(PyObject* module) {
  add_function(module, kGetMetrics, "Get all metrics as a dictionary.", get_metrics);
  add_function(module, kResetMetrics, "Reset all metrics to zero.", reset_metrics);
  add_function(module, kPrintMetrics, "Print a summary of all metrics.", print_metrics);
}

}  // namespace zelkor::python
