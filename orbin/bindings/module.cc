#include "orbin/bindings/module.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <opcode.h>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "orbin/bindings/binders.h"
#include "orbin/bindings/entry_gate.h"
#include "orbin/bindings/interpreter_lock.h"
#include "orbin/bindings/main_interpreter.h"
#include "orbin/bindings/schema_copies.h"
#include "orbin/bindings/unconstructed_guard.h"
#include "orbin/threading/thread_identity.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

constexpr const char* kSubmoduleTree[] = {
    "instrumentation",
    "instrumentation.instrumentation",
    "instrumentation.location",
    "instrumentation.logging",
    "instrumentation.metrics_delegate",
    "invalidations",
    "invalidations.tellan",
    "invalidations.push_notification_manager",
    "proto",
    "proto.field_event_proto",
    "proto.invalidations_proto",
    "proto.status_proto",
    "proto.trace_event_proto",
    "threading",
    "threading.task_executor",
    "transport",
    "transport.buffer",
    "transport.chunked_buffer",
    "transport.http_client",
    "transport.http_delegate",
};

// Each binder runs after those that register the types its signatures name,
// so generated doc strings name Python classes.
constexpr BinderStep kBinderSteps[] = {
    {"transport.buffer", init_buffer},
    {"proto.status_proto", init_status_proto},
    {"transport.chunked_buffer", init_chunked_buffer},
    {"transport.http_delegate", init_http_delegate},
    {"instrumentation.location", init_location},
    {"proto.invalidations_proto", init_invalidations_proto},
    {"instrumentation.metrics_delegate", init_metrics_delegate},
    {"transport.http_client", init_http_client},
    {"threading.task_executor", init_task_executor},
    {"invalidations.tellan", init_tellan},
    {"proto.trace_event_proto", init_trace_event_proto},
    {"proto.field_event_proto", init_field_event_proto},
    {"instrumentation.instrumentation", init_instrumentation},
    {"invalidations.push_notification_manager", init_push_notification_manager},
    {"instrumentation.logging", init_logging},
};

// Read from each module's dict rather than its attributes, which a module
// withheld after a refused import refuses (ModulesDuringCheck).
py::module_ Submodule(const py::module_& root, absl::string_view path) {
  py::module_ node = root;
  for (absl::string_view part : absl::StrSplit(path, '.')) {
    const auto names = py::reinterpret_borrow<py::dict>(PyModule_GetDict(node.ptr()));
    node = names[py::str(std::string(part))].cast<py::module_>();
  }
  return node;
}

std::string BuiltForVersion() {
  return absl::StrFormat("%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
}

// Runs `import`, which makes or finds the module, and returns the module
// as a new reference; or null, with whatever it threw as the ImportError
// (a Python error as its cause).
template <typename Import>
PyObject* AsImport(Import&& import) {
  PythonError error;
  try {
    return std::forward<Import>(import)().release().ptr();
  } catch (py::error_already_set& e) {
    error = PythonError(e);
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
  const std::string text = error.Text();
  error.Restore();
  py::raise_from(PyExc_ImportError, text.c_str());
  return nullptr;
}

// Makes the submodule `name` of `parent`. Unlike pybind11's def_submodule,
// leaves it out of sys.modules: the tree goes there for the import's check
// (ModulesDuringCheck), and stays once the import has passed it.
void AddSubmodule(const py::module_& parent, const std::string& name) {
  const std::string full_name = parent.attr("__name__").cast<std::string>() + "." + name;
  const auto submodule = py::reinterpret_steal<py::module_>(PyModule_New(full_name.c_str()));
  if (!submodule) throw py::error_already_set();
  parent.attr(name.c_str()) = submodule;
}

// Each submodule of `root` in `tree`, with its name in sys.modules.
std::vector<std::pair<py::str, py::module_>> SubmoduleEntries(
    const py::module_& root, absl::Span<const char* const> tree) {
  const std::string prefix = root.attr("__name__").cast<std::string>() + ".";
  std::vector<std::pair<py::str, py::module_>> entries;
  for (const char* path : tree) entries.emplace_back(prefix + path, Submodule(root, path));
  return entries;
}

// Puts each submodule of `root` into sys.modules where it is missing: once
// the first import has passed its check, and again for a host that removed
// the module's entries and imports it again, which gets the tree the module
// made first (its classes cannot be registered twice); without its
// submodules there, importing one by its full name would fail, since the
// root is no package.
void RegisterSubmodules(const py::module_& root, absl::Span<const char* const> tree) {
  const auto modules = py::reinterpret_borrow<py::dict>(PyImport_GetModuleDict());
  for (const auto& [name, submodule] : SubmoduleEntries(root, tree)) {
    if (!modules.contains(name)) modules[name] = submodule;
  }
}

// For an import refused once the module was made: takes the submodules of
// `tree` and `root` out of sys.modules where an import inside this one
// (while the check ran) put them, so that a later `from orbin.x import y`
// does not find what the refused import made (a later import puts them
// back). Keeps the pending error.
void ForgetSubmodules(PyObject* root, absl::Span<const char* const> tree) {
  PythonError refusal = PythonError::Fetch();
  PythonError error;
  try {
    const auto modules = py::reinterpret_borrow<py::dict>(PyImport_GetModuleDict());
    const auto module = py::reinterpret_borrow<py::module_>(root);
    auto entries = SubmoduleEntries(module, tree);
    entries.emplace_back(py::str(module.attr("__name__")), module);
    for (const auto& [name, entry] : entries) {
      if (PyDict_GetItemWithError(modules.ptr(), name.ptr()) == entry.ptr()) {
        if (PyDict_DelItem(modules.ptr(), name.ptr()) != 0) throw py::error_already_set();
      }
    }
  } catch (py::error_already_set& e) {
    error = PythonError(e);  // dropped: the refusal is what the importer hears of
  }
  refusal.Restore();
}

// While an import runs its module's check: the thread that runs it, the
// greenlet it runs in where greenlet was loaded then (a strong reference),
// and the module's name; else 0. A check runs on one thread at a time: the
// import holds the module's import lock. Guarded by the interpreter lock.
uint64_t checking_thread = 0;
PyObject* checking_greenlet = nullptr;
const char* checked_module = "";

// The greenlet running on this thread (a new reference), or null with no
// error set where greenlet is not loaded or cannot tell.
PyObject* RunningGreenlet() {
  PyObject* const name = PyUnicode_FromString("greenlet");
  PyObject* const greenlet = name != nullptr ? PyImport_GetModule(name) : nullptr;
  Py_XDECREF(name);
  PyObject* const running =
      greenlet != nullptr ? PyObject_CallMethod(greenlet, "getcurrent", nullptr) : nullptr;
  Py_XDECREF(greenlet);
  if (running == nullptr) PyErr_Clear();
  return running;
}

// Whether this thread's running stack is the one that runs the check: its
// thread, and where greenlet runs several stacks on it, its greenlet (the
// one the check began in, or the thread's first where greenlet was loaded
// since).
bool IsCheckingStack() {
  if (CurrentThreadNumber() != checking_thread) return false;
  PyObject* const running = RunningGreenlet();
  if (running == nullptr) return true;
  bool checking = running == checking_greenlet;
  if (checking_greenlet == nullptr) {
    PyObject* const parent = PyObject_GetAttrString(running, "parent");
    if (parent == nullptr) PyErr_Clear();
    checking = parent == nullptr || parent == Py_None;
    Py_XDECREF(parent);
  }
  Py_DECREF(running);
  return checking;
}

// Whether `frame` is taking names from a module for an import statement
// (`from m import x`, `from m import *`, `import m.x as y`).
bool TakesNamesForImport(PyFrameObject* frame, PyCodeObject* code) {
  const auto bytes = py::reinterpret_steal<py::object>(PyCode_GetCode(code));
  if (!bytes) {
    PyErr_Clear();
    return false;
  }
  const int last = PyFrame_GetLasti(frame);
  if (last < 0 || last >= PyBytes_GET_SIZE(bytes.ptr())) return false;
  const auto opcode = static_cast<unsigned char>(PyBytes_AS_STRING(bytes.ptr())[last]);
  return opcode == IMPORT_FROM || opcode == IMPORT_STAR;
}

// Whether this stack is within an import statement's taking of names, in
// it or in the functions it calls (a module's `__getattr__` that reads
// orbin for `from lazy import x`): it hears an ImportError, since the
// statement would take an AttributeError for a missing name and drop the
// text. Any other read (getattr with a default, hasattr) must hear an
// AttributeError to answer, a module's or class's body that such a
// function runs (a module it imports) too.
bool InImportStatement() {
  auto frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
  while (frame) {
    PyFrameObject* const running = reinterpret_cast<PyFrameObject*>(frame.ptr());
    const auto code = py::reinterpret_steal<py::object>(
        reinterpret_cast<PyObject*>(PyFrame_GetCode(running)));
    auto* const body = reinterpret_cast<PyCodeObject*>(code.ptr());
    if (TakesNamesForImport(running, body)) return true;
    if (!(body->co_flags & CO_OPTIMIZED)) return false;
    frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetBack(running)));
  }
  return false;
}

// Modules whose import has passed its check: handed out once, they are
// withheld from nobody by a later import's check.
std::vector<const PyModuleDef*>& PassedChecks() {
  static auto* const passed = new std::vector<const PyModuleDef*>;
  return *passed;
}

bool HasPassedCheck(const PyModuleDef* def) {
  const std::vector<const PyModuleDef*>& passed = PassedChecks();
  return std::find(passed.begin(), passed.end(), def) != passed.end();
}

// Whether `name` is a dunder name ("__file__"): what the import machinery
// and tools that look through sys.modules read of every module.
bool IsDunderName(PyObject* name) {
  Py_ssize_t size = 0;
  const char* const text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  const absl::string_view view(text, static_cast<size_t>(size));
  return view.size() > 4 && absl::StartsWith(view, "__") && absl::EndsWith(view, "__");
}

// A withheld module is read as ever only by the stack running the check.
bool ReadsWithheld() { return checking_thread != 0 && IsCheckingStack(); }

// Fails a read of a withheld module at once with an error of `type`.
// Returns null.
PyObject* RefuseWithheld(PyObject* module, PyObject* type) {
  PyObject* const module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return nullptr;
  if (checking_thread != 0) {
    PyErr_Format(type,
                 "%U cannot be used yet: the import of %s on another thread is showing its "
                 "warning. Import it again once that import has ended.",
                 module_name, checked_module);
  } else {
    PyErr_Format(type,
                 "%U cannot be used: the import of %s that made it failed on its warning. "
                 "Import it again.",
                 module_name, checked_module);
  }
  Py_DECREF(module_name);
  return nullptr;
}

// Attribute reads of a module that its first import's check withholds: the
// stack running that import reads as ever; another thread, or another
// greenlet of its thread, reads its dunder names, and any other read fails
// at once: an import statement's with ImportError, any other with
// AttributeError, so that hasattr and getattr with a default answer (tools
// that walk sys.modules, pickle looking for an object's module). Another
// thread's import must not wait for the check instead: the warning's
// display may be waiting for that very thread. Where the check refuses
// the import, every stack's reads fail so until an import passes it.
PyObject* GetAttrOfWithheld(PyObject* module, PyObject* name) {
  if (!IsDunderName(name) && !ReadsWithheld()) {
    return RefuseWithheld(module,
                          InImportStatement() ? PyExc_ImportError : PyExc_AttributeError);
  }
  return PyModule_Type.tp_getattro(module, name);
}

// dir() of a withheld module fails as its reads do, rather than list names
// none of which can be read (inspect.getmembers would return an empty
// module, and a tool would keep that as the module's contents). With
// ImportError, the module is not imported yet: help() shows that text, where
// it would take an AttributeError for a page of one line.
PyObject* DirOfWithheld(PyObject* module, PyObject*) {
  if (!ReadsWithheld()) return RefuseWithheld(module, PyExc_ImportError);
  PyObject* const listing = PyDict_GetItemString(PyModule_Type.tp_dict, "__dir__");
  if (listing == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "__dir__");
    return nullptr;
  }
  return PyObject_CallOneArg(listing, module);
}

// The class a withheld module wears for the time of the check, or null
// with an error set. Made once and kept.
PyTypeObject* WithheldModuleType() {
  static PyTypeObject* made = nullptr;
  if (made != nullptr) return made;
  static PyMethodDef methods[] = {
      {"__dir__", DirOfWithheld, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};
  static PyType_Slot slots[] = {{Py_tp_getattro, reinterpret_cast<void*>(GetAttrOfWithheld)},
                                {Py_tp_methods, methods},
                                {0, nullptr}};
  static PyType_Spec withheld = {"orbin.module", 0, 0, Py_TPFLAGS_DEFAULT, slots};
  made = reinterpret_cast<PyTypeObject*>(
      PyType_FromSpecWithBases(&withheld, reinterpret_cast<PyObject*>(&PyModule_Type)));
  return made;
}

bool SetModuleClass(PyObject* module, PyTypeObject* type) {
  return PyObject_SetAttrString(module, "__class__", reinterpret_cast<PyObject*>(type)) == 0;
}

// For the time of an import's check (and the display of its warning):
// the module and its submodules stand in sys.modules where missing, so an
// import by the display gets them at once rather than the module made
// again. Until an import has passed the check, they wear the withheld
// class, so that no other thread gets them from an import the check then
// refuses, nor waits for the check on the module's import lock; where the
// check refuses the import, they keep it, so that no thread that took them
// meanwhile uses them. An import within the check (one that took the module
// out of sys.modules) changes nothing.
class ModulesDuringCheck {
 public:
  ModulesDuringCheck(PyModuleDef* def, PyObject* root, absl::Span<const char* const> tree)
      : outermost_(checking_thread == 0) {
    if (!outermost_) return;
    checking_thread = CurrentThreadNumber();
    checking_greenlet = RunningGreenlet();
    checked_module = def->m_name;
    // Made first: making it may warn, and so run the host's display.
    PyTypeObject* const type = WithheldModuleType();
    if (type == nullptr) {
      error_ = PythonError::Fetch();
      return;
    }
    try {
      const auto module = py::reinterpret_borrow<py::module_>(root);
      auto entries = SubmoduleEntries(module, tree);
      entries.emplace_back(py::str(module.attr("__name__")), module);
      const auto modules = py::reinterpret_borrow<py::dict>(PyImport_GetModuleDict());
      const bool withhold = !HasPassedCheck(def);
      for (const auto& [name, entry] : entries) {
        if (!modules.contains(name)) modules[name] = entry;
        if (withhold) withheld_.push_back(entry);
      }
    } catch (py::error_already_set& e) {
      error_ = PythonError(e);
    }
    if (error_) {
      withheld_.clear();
      return;
    }
    for (size_t i = 0; i < withheld_.size(); ++i) {
      if (!SetModuleClass(withheld_[i].ptr(), type)) {
        withheld_.resize(i);
        error_ = PythonError::Fetch();
      }
    }
  }

  // The check passed: its modules are handed out.
  void Pass() { passed_ = true; }

  // Keeps the error the check left pending.
  ~ModulesDuringCheck() {
    if (!outermost_) return;
    PythonError pending = PythonError::Fetch();
    for (const py::module_& module : withheld_) {
      // Back to the class it had, which cannot fail: the two are alike.
      if (passed_ && !SetModuleClass(module.ptr(), &PyModule_Type)) PyErr_Clear();
    }
    Py_CLEAR(checking_greenlet);
    pending.Restore();
    checking_thread = 0;
  }

  // The error that setting up left (the check must not run then), or none.
  PythonError TakeError() { return std::move(error_); }

  ModulesDuringCheck(const ModulesDuringCheck&) = delete;
  ModulesDuringCheck& operator=(const ModulesDuringCheck&) = delete;

 private:
  const bool outermost_;
  bool passed_ = false;
  std::vector<py::module_> withheld_;
  PythonError error_;
};

// Runs `check` as an import of `def`'s module `root` does.
bool RunCheck(PyModuleDef* def, PyObject* root, absl::Span<const char* const> tree,
              bool (*check)()) {
  const bool outermost = checking_thread == 0;
  bool passed = false;
  {
    ModulesDuringCheck during(def, root, tree);
    PythonError error = during.TakeError();
    if (error) {
      error.Restore();
    } else {
      passed = check();
      if (passed) during.Pass();
    }
  }
  if (passed && outermost && !HasPassedCheck(def)) PassedChecks().push_back(def);
  return passed;
}

}  // namespace

bool IsCompatibleInterpreterVersion(std::string_view version,
                                    std::string_view built_for) {
  if (version.substr(0, built_for.size()) != built_for) return false;
  return version.size() == built_for.size() ||
         !absl::ascii_isdigit(version[built_for.size()]);
}

py::module_ CreateModuleTree(PyModuleDef* def,
                             absl::Span<const char* const> tree,
                             absl::Span<const BinderStep> steps) {
  py::detail::get_internals();
  py::module_ root =
      py::module_::create_extension_module(def->m_name, nullptr, def);
  for (absl::string_view path : tree) {
    const size_t dot = path.rfind('.');
    py::module_ parent =
        dot == absl::string_view::npos ? root : Submodule(root, path.substr(0, dot));
    AddSubmodule(parent, std::string(path.substr(dot + 1)));
  }
  for (const BinderStep& step : steps) {
    if (step.binder != nullptr) step.binder(Submodule(root, step.submodule));
  }
  for (const char* path : tree) {
    const py::module_ submodule = Submodule(root, path);
    GuardBoundClasses(submodule);
    GateBoundFunctions(submodule);
  }
  return root;
}

PyObject* InitModule(PyModuleDef* def, absl::Span<const char* const> tree,
                     absl::Span<const BinderStep> steps, bool (*check)()) {
  const std::string built_for = BuiltForVersion();
  const char* version = Py_GetVersion();
  if (!IsCompatibleInterpreterVersion(version, built_for)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, "
                 "but the interpreter version is incompatible: %s.",
                 built_for.c_str(), version);
    return nullptr;
  }
  PyObject* const module = MainInterpreterModule(def->m_name, def, [&] {
    return AsImport([&] { return CreateModuleTree(def, tree, steps); });
  });
  if (module == nullptr) return nullptr;
  if (check != nullptr && !RunCheck(def, module, tree, check)) {
    ForgetSubmodules(module, tree);
    Py_DECREF(module);
    return nullptr;
  }
  return AsImport([&] {
    const auto root = py::reinterpret_steal<py::module_>(module);
    RegisterSubmodules(root, tree);
    return root;
  });
}

absl::Span<const char* const> OrbinSubmoduleTree() { return kSubmoduleTree; }
absl::Span<const BinderStep> OrbinBinderSteps() { return kBinderSteps; }

}  // namespace bindings
}  // namespace orbin

extern "C" PYBIND11_EXPORT PyObject* PyInit_orbin() {
  // Set up once: the interpreter keeps its own records in it between calls.
  static PyModuleDef def = [] {
    PyModuleDef made{};
    made.m_base = PyModuleDef_HEAD_INIT;
    made.m_name = "orbin";
    made.m_size = -1;
    return made;
  }();
  // The copy check runs once the module is made, since making it lets other
  // threads run: a file they register meanwhile is seen too. An import
  // failed by the warning can be tried again; it gets the module made here.
  return orbin::bindings::InitModule(&def, orbin::bindings::OrbinSubmoduleTree(),
                                     orbin::bindings::OrbinBinderSteps(),
                                     orbin::bindings::WarnOfSchemaTypesDefinedTwice);
}
