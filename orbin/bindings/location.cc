#include "orbin/bindings/binders.h"
#include "orbin/instrumentation/location.h"

namespace py = pybind11;

void init_location(const py::module_& module) {
  module.doc() = "location bindings.";
  // Python only receives locations from native code, never makes them.
  py::class_<orbin::Location>(module, "Location",
                              "A code location for trace or logging purposes.")
      .def("ToString", &orbin::Location::ToString,
           "Returns the code location as a string.");
}
