#pragma once
// Registration of the module's functions, one group per file, called by the
// module body in the order the module lists them.

#include <nanobind/nanobind.h>

namespace zelkor::python {

void add_metrics_functions(PyObject* module);   // get_metrics, reset_metrics, print_metrics
void add_tracing_functions(PyObject* module);   // enable_tracing ... new_span_id
void add_telemetry_function(PyObject* module);  // record_event
void add_validation_function(PyObject* module);  // enable_validation
void add_tls_function(PyObject* module);        // generate_tls_material
void add_order_function(PyObject* module);      // dask_order
void add_funcname_function(PyObject* module);   // funcname
void add_waiting_functions(PyObject* module);   // _gather_futures_scanned, wait
void add_payload_function(PyObject* module);    // _unpickle_payload (pickle.loads under the payload lock)

}  // namespace zelkor::python
