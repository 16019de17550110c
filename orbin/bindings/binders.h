// The binders of the `orbin` module: each fills one submodule with the Python
// classes of one native header or schema, and reports failure by throwing.

#ifndef ORBIN_BINDINGS_BINDERS_H_
#define ORBIN_BINDINGS_BINDERS_H_

#include "pybind11/pybind11.h"

#define ORBIN_BINDER(name) PYBIND11_EXPORT void name(const pybind11::module_& module)

ORBIN_BINDER(init_buffer);
ORBIN_BINDER(init_status_proto);
ORBIN_BINDER(init_chunked_buffer);
ORBIN_BINDER(init_http_delegate);
ORBIN_BINDER(init_location);
ORBIN_BINDER(init_invalidations_proto);
ORBIN_BINDER(init_metrics_delegate);
ORBIN_BINDER(init_http_client);
ORBIN_BINDER(init_task_executor);
ORBIN_BINDER(init_tellan);
ORBIN_BINDER(init_trace_event_proto);
ORBIN_BINDER(init_field_event_proto);
ORBIN_BINDER(init_instrumentation);
ORBIN_BINDER(init_push_notification_manager);
ORBIN_BINDER(init_logging);

#undef ORBIN_BINDER

#endif  // ORBIN_BINDINGS_BINDERS_H_
