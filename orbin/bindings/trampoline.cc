#include "orbin/bindings/trampoline.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "absl/strings/str_cat.h"
// The interpreter's own frames, which a running override is read from
// without making a frame object of each.
#define Py_BUILD_CORE 1
#include "internal/pycore_code.h"
#include "internal/pycore_frame.h"
#undef Py_BUILD_CORE
#include "orbin/bindings/entry_gate.h"
#include "orbin/bindings/interpreter_lock.h"
#include "orbin/bindings/thread_state_aside.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

// What `name` names on `object` where Python keeps attributes, looked up
// without calling anything: the object's own __dict__, then the __dict__ of
// each class in its MRO. Null when it is in none of them.
struct Defined {
  py::handle attribute;
  // Found in the object's own __dict__: it serves this object alone.
  bool on_the_object = false;
};

Defined StaticAttribute(py::handle object, py::handle name) {
  PyObject* own = PyObject_GenericGetDict(object.ptr(), nullptr);
  if (own != nullptr) {
    const py::dict dict = py::reinterpret_steal<py::dict>(own);
    if (PyObject* found = PyDict_GetItemWithError(own, name.ptr())) return {found, true};
  }
  // No __dict__ of its own (AttributeError), or a failed lookup there.
  PyErr_Clear();
  PyObject* mro = Py_TYPE(object.ptr())->tp_mro;
  for (Py_ssize_t i = 0; mro != nullptr && i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
    if (dict == nullptr) continue;
    if (PyObject* found = PyDict_GetItemWithError(dict, name.ptr())) return {found, false};
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return {};
}

// The interned Python string of the operation `name`, made once per name:
// names are literals, so each is keyed by its address (and checked, should
// an address come to hold another name), and every lookup after the first
// compares dictionary keys by identity. The strings live as long as the
// interpreter, which is never finalised while native code runs.
py::handle OperationName(const char* name) {
  static auto* const names = new std::unordered_map<const char*, PyObject*>();
  PyObject*& interned = (*names)[name];
  if (interned == nullptr || PyUnicode_CompareWithASCIIString(interned, name) != 0) {
    PyObject* made = PyUnicode_InternFromString(name);
    if (made == nullptr) throw py::error_already_set();
    Py_XDECREF(interned);
    interned = made;
  }
  return interned;
}

bool IsNativeMethod(py::handle attribute) {
  const py::handle function = py::detail::get_function(attribute);
  return function && PyCFunction_Check(function.ptr());
}

// The override that a trampoline is calling innermost, kept in one context
// variable, since a greenlet runs with its own context (so an override that
// switches to another greenlet leaves the others unmarked) and a new thread
// starts with an empty one.
PyObject* RunningOverrideVariable() {
  // Made once and kept for the life of the process, as the interpreter is.
  static PyObject* const variable = PyContextVar_New("orbin running override", nullptr);
  if (variable == nullptr) throw py::error_already_set();
  return variable;
}

// The mark is a capsule of this name that holds the object (borrowed: the
// trampoline's caller holds it for the call, and a copied context must not
// keep it) and, as its context, the operation. A context copied during the
// call (a task, a callback handed to a loop) keeps the capsule: its context
// is cleared when the call ends, so such a copy carries no mark past it.
constexpr char kMarkName[] = "orbin running override";

// Marks, for its scope, the override that a trampoline calls. A forced
// unwinding out of the call parks the thread first (CallPythonWithArgs), so
// the mark is restored on every way out that goes on running.
class ScopedRunningOverride {
 public:
  explicit ScopedRunningOverride(const PythonOverride& override)
      : mark_(NewMark(override)), token_(Set(mark_)) {}
  ~ScopedRunningOverride() {
    PyCapsule_SetContext(mark_.ptr(), nullptr);
    // Refused only when the override left the context it was called in:
    // the ended mark then stays in that context alone.
    if (PyContextVar_Reset(RunningOverrideVariable(), token_.ptr()) != 0) PyErr_Clear();
  }
  ScopedRunningOverride(const ScopedRunningOverride&) = delete;
  ScopedRunningOverride& operator=(const ScopedRunningOverride&) = delete;

 private:
  static py::object NewMark(const PythonOverride& override) {
    auto mark = py::reinterpret_steal<py::object>(
        PyCapsule_New(override.self().ptr(), kMarkName, nullptr));
    if (!mark || PyCapsule_SetContext(mark.ptr(), const_cast<char*>(override.operation())) != 0) {
      throw py::error_already_set();
    }
    return mark;
  }

  // The token that takes the mark back.
  static py::object Set(const py::object& mark) {
    auto token = py::reinterpret_steal<py::object>(
        PyContextVar_Set(RunningOverrideVariable(), mark.ptr()));
    if (!token) throw py::error_already_set();
    return token;
  }

  const py::object mark_;
  const py::object token_;
};

// Whether the innermost override that a trampoline is calling in this
// context, and has not returned from, is the override `name` of `object`. A
// base call from inside another operation's override, which that override
// reached, is a call from outside this one. The variable is Python's to
// write: what is not a mark there is refused with TypeError.
bool RunningTheOverride(py::handle object, const char* name) {
  PyObject* value = nullptr;
  if (PyContextVar_Get(RunningOverrideVariable(), nullptr, &value) != 0) {
    throw py::error_already_set();
  }
  if (value == nullptr) return false;
  const auto released_on_return = py::reinterpret_steal<py::object>(value);
  if (!PyCapsule_IsValid(value, kMarkName)) {
    PyErr_Format(PyExc_TypeError, "the context variable '%s' holds a '%s' object, not a mark",
                 kMarkName, Py_TYPE(value)->tp_name);
    throw py::error_already_set();
  }
  const auto* operation = static_cast<const char*>(PyCapsule_GetContext(value));
  return operation != nullptr && PyCapsule_GetPointer(value, kMarkName) == object.ptr() &&
         std::strcmp(operation, name) == 0;
}

// Where a frame of one code object keeps its first argument: its first
// parameter, or the first of its *args when it has no other. Read from the
// code once for a run of frames that share it (a recursion), so the walk
// below costs a few loads a frame.
class FirstArgumentSlot {
 public:
  PyObject* Of(const _PyInterpreterFrame& frame) {
    if (frame.f_code != code_) Read(frame.f_code);
    if (index_ < 0) return nullptr;
    PyObject* value = frame.localsplus[index_];
    // A parameter that a closure uses is held in a cell once the body runs.
    if (in_cell_ && value != nullptr && PyCell_Check(value)) value = PyCell_GET(value);
    if (!from_args_ || value == nullptr) return value;
    return PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) > 0 ? PyTuple_GET_ITEM(value, 0)
                                                                     : nullptr;
  }

 private:
  void Read(const PyCodeObject* code) {
    code_ = code;
    from_args_ = code->co_argcount == 0;
    // *args comes after the keyword-only parameters.
    index_ = !from_args_ ? 0 : (code->co_flags & CO_VARARGS) != 0 ? code->co_kwonlyargcount : -1;
    in_cell_ =
        index_ >= 0 && (_PyLocals_GetKind(code->co_localspluskinds, index_) & CO_FAST_CELL) != 0;
  }

  const PyCodeObject* code_ = nullptr;
  int index_ = -1;
  bool in_cell_ = false;
  bool from_args_ = false;
};

int IsTheTarget(PyObject* object, void* target) { return object == target ? 1 : 0; }

// Whether `holder` refers to `target` itself (not through a container), as
// the garbage collector sees its references.
bool Holds(py::handle holder, PyObject* target) {
  const traverseproc traverse = Py_TYPE(holder.ptr())->tp_traverse;
  return traverse != nullptr && traverse(holder.ptr(), &IsTheTarget, target) == 1;
}

// Whether `frame` runs the override `name` of `object`, defined there as
// `defined`: called with the object first, the function defined, one that
// what is defined holds (a partialmethod's, a decorator object's), or a
// function named like the operation (which a spy, a cache or a dispatcher
// that the override is wrapped in calls); and, for what is defined on the
// object itself, which serves it alone, that function or a call of that
// callable object, with whatever arguments.
bool RunsTheOverride(const _PyInterpreterFrame& frame, PyObject* first, py::handle object,
                     const char* name, const Defined& defined) {
  PyObject* function = reinterpret_cast<PyObject*>(frame.f_func);
  if (defined.on_the_object &&
      (function == defined.attribute.ptr() || first == defined.attribute.ptr())) {
    return true;
  }
  if (first != object.ptr()) return false;
  return function == defined.attribute.ptr() ||
         PyUnicode_CompareWithASCIIString(frame.f_code->co_name, name) == 0 ||
         (!PyFunction_Check(defined.attribute.ptr()) && Holds(defined.attribute, function));
}

// Whether Python itself runs the override `name` of `object` in the frames
// it ran since native code last called into Python on this stack (all of
// them when none did): the override's body, reached by Python calling it,
// makes the base call from any function it calls (a helper, a lambda, a
// comprehension, super(), through builtins and callable objects). The
// frames below that call are another override's, which native code
// reached, or the host's that made it.
bool PythonRunsTheOverride(py::handle object, const char* name, const Defined& defined) {
  const void* const end = FrameNativeCodeCalledPythonFrom();
  FirstArgumentSlot slot;
  for (const _PyInterpreterFrame* frame = PyThreadState_Get()->cframe->current_frame;
       frame != nullptr && frame != end; frame = frame->previous) {
    PyObject* first = slot.Of(*frame);
    // Most frames run neither with the object nor for it alone.
    if (first != object.ptr() && !defined.on_the_object) continue;
    if (RunsTheOverride(*frame, first, object, name, defined)) return true;
  }
  return false;
}

// Whether Python called the base method `name` on `object` (defined there
// as `defined`) as the override's own base call: the trampoline must run
// the base operation then, not the override again. Native code that the
// override reached through another bound function (a request completed
// inside Execute, whose continuation sends the next request) calls the
// override anew.
bool CalledFromTheOverride(py::handle object, const char* name, const Defined& defined) {
  return InsideBoundMethod(object, name) &&
         (RunningTheOverride(object, name) || PythonRunsTheOverride(object, name, defined));
}

[[noreturn]] void ThrowNotCallable(py::handle object, const char* name, py::handle read) {
  const std::string owner = py::type::handle_of(object).attr("__qualname__").cast<std::string>();
  PyErr_Format(PyExc_TypeError, "%s.%s is not callable ('%s' object)", owner.c_str(), name,
               Py_TYPE(read.ptr())->tp_name);
  throw py::error_already_set();
}

}  // namespace

PythonOverride FindOverrideOf(const void* self, const std::type_info& type, const char* name) {
  const py::detail::type_info* info = py::detail::get_type_info(type);
  if (info == nullptr) return PythonOverride();
  const py::handle object = py::detail::get_object_handle(self, info);
  if (!object) return PythonOverride();
  const py::handle key = OperationName(name);
  const Defined defined = StaticAttribute(object, key);
  if (!defined.attribute || IsNativeMethod(defined.attribute)) return PythonOverride();
  return RunPython([&] {
    // The override's own base call reads nothing: the getter of a property
    // ran for the call of the override alone.
    if (CalledFromTheOverride(object, name, defined)) return PythonOverride();
    // Read once, as Python reads it: a property's getter runs here, and
    // only here, and what it raises reaches the caller.
    auto read = py::reinterpret_steal<py::object>(PyObject_GetAttr(object.ptr(), key.ptr()));
    if (!read) throw py::error_already_set();
    if (IsNativeMethod(read)) return PythonOverride();
    if (!PyCallable_Check(read.ptr())) ThrowNotCallable(object, name, read);
    return PythonOverride(py::reinterpret_steal<py::function>(read.release()), object, name);
  });
}

bool RunningOverrideOf(const void* self, const std::type_info& type, const char* name) {
  const py::detail::type_info* info = py::detail::get_type_info(type);
  if (info == nullptr) return false;
  const py::handle object = py::detail::get_object_handle(self, info);
  return object && RunningTheOverride(object, name);
}

void ThrowPureVirtual(const char* class_name, const char* operation) {
  throw std::runtime_error(absl::StrCat("Tried to call pure virtual function \"", class_name,
                                        "::", operation, "\""));
}

py::object CallPythonWithArgs(const PythonOverride& override, py::handle args) {
  const ScopedRunningOverride running(override);
  return CallPythonWithArgs(override.callable(), args);
}

}  // namespace bindings
}  // namespace orbin
