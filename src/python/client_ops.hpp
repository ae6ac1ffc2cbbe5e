#pragma once
// Methods of Client that act on the cluster as a whole: scatter, restart,
// close_worker, dump_state, get_scheduler_state and the notebook card
// _repr_html_. The class lists them in its method table.

#include <nanobind/nanobind.h>

namespace zelkor::python {

PyMethodDef client_scatter_method();
PyMethodDef client_restart_method();
PyMethodDef client_close_worker_method();
PyMethodDef client_dump_state_method();
PyMethodDef client_get_scheduler_state_method();
PyMethodDef client_repr_html_method();

}  // namespace zelkor::python
