// For C++ tests that need Python: the interpreter, started once per process
// with `orbin` registered as a built-in module, so that the process holds a
// single copy of the module and its schemas.
//
// Example:
//   TEST(HttpClientTest, RunsTransfer) {
//     orbin::testing::EmbeddedPython python;  // holds the interpreter lock
//     pybind11::module_ client = pybind11::module_::import("http_client");
//     ...
//   }

#ifndef ORBIN_TESTING_EMBEDDED_PYTHON_H_
#define ORBIN_TESTING_EMBEDDED_PYTHON_H_

#include "pybind11/embed.h"

namespace orbin {
namespace testing {

// Starts the interpreter on first use (with examples/ of the source
// tree on sys.path) and holds the interpreter lock for its lifetime. Between
// scopes no thread holds the lock, so native code may call Python from any
// thread that takes it.
class EmbeddedPython {
 public:
  EmbeddedPython();
  EmbeddedPython(const EmbeddedPython&) = delete;
  EmbeddedPython& operator=(const EmbeddedPython&) = delete;

 private:
  // Starts the interpreter before `gil_` is taken.
  struct Interpreter {
    Interpreter();
  };

  Interpreter interpreter_;
  pybind11::gil_scoped_acquire gil_;
};

}  // namespace testing
}  // namespace orbin

#endif  // ORBIN_TESTING_EMBEDDED_PYTHON_H_
