#include "orbin/bindings/schema_copies.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "orbin/bindings/interpreter_lock.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "pybind11/pybind11.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Python's protobuf on the C++ runtime, as the host imported it.
struct ProtobufModules {
  py::object file_descriptor_type;
  py::object default_pool;
};

// The module `name` if the host imported it, else null (also where the
// host blocked it with None).
py::object ImportedModule(const py::dict& modules, const char* name) {
  if (!modules.contains(name)) return py::object();
  py::object module = modules[name];
  return PyModule_Check(module.ptr()) ? module : py::object();
}

// False unless Python's protobuf runs on the C++ runtime, whose module this
// is, and so a generated module can have registered a file (it imports
// protobuf first). Its own types, not the Python classes in front of them:
// those answer isinstance by running code.
bool FindProtobufModules(const py::dict& modules, ProtobufModules* found) {
  const py::object runtime = ImportedModule(modules, "google.protobuf.pyext._message");
  if (!runtime) return false;
  found->file_descriptor_type = runtime.attr("FileDescriptor");
  found->default_pool = runtime.attr("default_pool");
  return true;
}

// Whether `value` is a file of Python's default pool: of the runtime's own
// type exactly, so reading it runs no code of the host's (a test double or an
// object whose __class__ raises is none), and not of a pool of the host's.
bool IsFileOfDefaultPool(const ProtobufModules& protobuf, py::handle value) {
  return Py_IS_TYPE(value.ptr(), reinterpret_cast<PyTypeObject*>(
                                     protobuf.file_descriptor_type.ptr())) &&
         py::object(value.attr("pool")).is(protobuf.default_pool);
}

// The bytes Python's pool would make itself from the compiled file, so that
// handing them over changes nothing it shows.
py::bytes SerializedFile(const FileDescriptor& file) {
  google::protobuf::FileDescriptorProto proto;
  file.CopyTo(&proto);
  return py::bytes(proto.SerializePartialAsString());
}

// Whether `file`, a generated module's DESCRIPTOR named `name`, is a copy
// of a compiled file rather than the compiled file itself.
bool IsCopyOfCompiledFile(const ProtobufModules& protobuf, py::handle file,
                          const std::string& name) {
  const FileDescriptor* compiled = DescriptorPool::generated_pool()->FindFileByName(name);
  if (compiled == nullptr) return false;
  // For a name that the compiled schemas hold, the pool hands back their
  // file, the same object for every ask.
  return !protobuf.default_pool.attr("AddSerializedFile")(SerializedFile(*compiled)).is(file);
}

void WarnOfCopies() {
  const auto modules = py::reinterpret_borrow<py::dict>(PyImport_GetModuleDict());
  ProtobufModules protobuf;
  if (!FindProtobufModules(modules, &protobuf)) return;
  std::vector<std::string> copies;
  for (const py::handle module : py::list(modules.attr("values")())) {
    if (!PyModule_Check(module.ptr())) continue;
    // From the namespace itself: a module's __getattr__ may run code.
    const auto file = py::reinterpret_borrow<py::object>(
        PyDict_GetItemString(PyModule_GetDict(module.ptr()), "DESCRIPTOR"));
    if (!file || !IsFileOfDefaultPool(protobuf, file)) continue;
    std::string name = file.attr("name").cast<std::string>();
    if (IsCopyOfCompiledFile(protobuf, file, name)) copies.push_back(std::move(name));
  }
  if (copies.empty()) return;
  std::sort(copies.begin(), copies.end());
  copies.erase(std::unique(copies.begin(), copies.end()), copies.end());
  const std::string text = absl::StrCat(
      "schema files registered before orbin was imported, by modules generated from them: ",
      absl::StrJoin(copies, ", "),
      ". Python's protocol-buffer pool now holds each of their types twice, and messages "
      "of the two copies do not mix; import such modules after orbin, or use orbin's "
      "schemas alone.");
  if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) throw py::error_already_set();
}

}  // namespace

bool WarnOfSchemaFilesRegisteredTwice() {
  // The warning's display may import orbin itself (a hook that forwards it
  // somewhere): that import, inside this one, does not warn again, which
  // would call the hook again without end.
  static bool warning = false;  // guarded by the interpreter lock
  if (warning) return true;
  struct Warning {
    Warning() { warning = true; }
    ~Warning() { warning = false; }
  } in_warning;
  PythonError error;
  try {
    WarnOfCopies();
    return true;
  } catch (py::error_already_set& e) {
    error = PythonError(e);
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return false;
  }
  error.Restore();
  return false;
}

}  // namespace bindings
}  // namespace orbin
