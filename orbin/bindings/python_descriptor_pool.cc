#include "orbin/bindings/python_descriptor_pool.h"

#include <Python.h>

#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/stubs/common.h"

// The interface Python's protobuf exports to C++ extensions in a capsule,
// declared as its 3.21 release declares it (the header, proto_api.h, is not
// installed): the same class, so that calls through it are calls to the
// implementation's own base.
namespace google {
namespace protobuf {
namespace python {

struct PyProto_API {
  virtual ~PyProto_API() {}
  virtual const Message* GetMessagePointer(PyObject* msg) const = 0;
  virtual Message* GetMutableMessagePointer(PyObject* msg) const = 0;
  virtual const Descriptor* MessageDescriptor_AsDescriptor(PyObject* desc) const = 0;
  virtual const EnumDescriptor* EnumDescriptor_AsDescriptor(PyObject* enum_desc) const = 0;
  virtual const DescriptorPool* GetDefaultDescriptorPool() const = 0;
  virtual MessageFactory* GetDefaultMessageFactory() const = 0;
  virtual PyObject* NewMessage(const Descriptor* descriptor,
                               PyObject* py_message_factory) const = 0;
  virtual PyObject* NewMessageOwnedExternally(Message* msg, PyObject* py_message_factory) const = 0;
  virtual PyObject* DescriptorPool_FromPool(const DescriptorPool* pool) const = 0;
};

}  // namespace python
}  // namespace protobuf
}  // namespace google

namespace orbin {
namespace bindings {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

namespace {

constexpr char kApiCapsule[] = "google.protobuf.pyext._message.proto_API";

// `name`'s entry in the namespace `dict` (borrowed), or null. Read from the
// dict itself: a module's __getattr__ would run code of the host's.
PyObject* Entry(PyObject* dict, const char* name) { return PyDict_GetItemString(dict, name); }

// The module `name` if the host imported it (and did not block it with
// None), borrowed, else null.
PyObject* ImportedModule(const char* name) {
  PyObject* const module = Entry(PyImport_GetModuleDict(), name);
  return module != nullptr && PyModule_Check(module) ? module : nullptr;
}

// Whether Python's protobuf package is a release of the runtime's minor
// version, whose interface and pool layout it then shares: patch releases
// change neither. The package numbers its majors one above the runtime's
// since 3.21 ("4.21.12" runs on 3.21.12), so the minor tells. Whether it
// runs on this very runtime, the pool's identity tells (below).
bool IsRuntimeMinorRelease(PyObject* protobuf_package) {
  PyObject* const version = Entry(PyModule_GetDict(protobuf_package), "__version__");
  if (version == nullptr || !PyUnicode_Check(version)) return false;
  Py_ssize_t size = 0;
  const char* const text = PyUnicode_AsUTF8AndSize(version, &size);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  const std::vector<absl::string_view> parts =
      absl::StrSplit(absl::string_view(text, static_cast<size_t>(size)), '.');
  return parts.size() >= 2 && parts[1] == absl::StrCat(GOOGLE_PROTOBUF_VERSION / 1000 % 1000);
}

}  // namespace

const DescriptorPool* PythonDefaultPool() {
  PyObject* const runtime = ImportedModule("google.protobuf.pyext._message");
  PyObject* const package = ImportedModule("google.protobuf");
  if (runtime == nullptr || package == nullptr || !IsRuntimeMinorRelease(package)) return nullptr;
  PyObject* const capsule = Entry(PyModule_GetDict(runtime), "proto_API");
  if (capsule == nullptr || !PyCapsule_IsValid(capsule, kApiCapsule)) return nullptr;
  const auto* const api = static_cast<const google::protobuf::python::PyProto_API*>(
      PyCapsule_GetPointer(capsule, kApiCapsule));
  const DescriptorPool* const pool = api->GetDefaultDescriptorPool();
  // Another copy of the runtime has a generated pool of its own, which holds
  // none of the module's schemas: its files are not the module's.
  const FileDescriptor* const runtime_file =
      google::protobuf::FileDescriptorProto::descriptor()->file();
  if (pool == nullptr || pool->FindFileByName(runtime_file->name()) != runtime_file) {
    return nullptr;
  }
  return pool;
}

}  // namespace bindings
}  // namespace orbin
