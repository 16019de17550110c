#include "orbin/bindings/trampoline.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
// The interpreter's own frames, which a running override is read from
// without making a frame object of each.
#define Py_BUILD_CORE 1
#include "internal/pycore_code.h"
#include "internal/pycore_frame.h"
#undef Py_BUILD_CORE
#include "orbin/bindings/entry_gate.h"
#include "orbin/bindings/interpreter_lock.h"
#include "orbin/bindings/stack_state.h"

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
  if (PyErr_Occurred() != nullptr) PyErr_Clear();
  // Along the MRO, through the interpreter's own cache of type attributes.
  if (PyObject* found = _PyType_Lookup(Py_TYPE(object.ptr()), name.ptr())) return {found, false};
  return {};
}

// The interned Python string of the operation `name`, made once per name:
// names are literals, so each is keyed by its address (and checked, should
// an address come to hold another name), and every lookup after the first
// compares dictionary keys by identity. The strings live as long as the
// interpreter, which is never finalised while native code runs.
py::handle OperationName(const char* name) {
  static auto* const names = new absl::flat_hash_map<const char*, PyObject*>();
  PyObject*& interned = (*names)[name];
  // Made from an ASCII literal, the string keeps it as its own data.
  if (interned == nullptr ||
      std::strcmp(static_cast<const char*>(PyUnicode_DATA(interned)), name) != 0) {
    PyObject* made = PyUnicode_InternFromString(name);
    if (made == nullptr) throw py::error_already_set();
    Py_XDECREF(interned);
    interned = made;
  }
  return interned;
}

// Whether `attribute` is a bound native function, or a method of one, as
// pybind11 defines each bound method. Any other callable is an override, a
// builtin function or method (`Log = print`) too.
bool IsNativeMethod(py::handle attribute) {
  PyObject* function = attribute.ptr();
  if (PyInstanceMethod_Check(function)) {
    function = PyInstanceMethod_GET_FUNCTION(function);
  } else if (PyMethod_Check(function)) {
    function = PyMethod_GET_FUNCTION(function);
  }
  return IsBoundFunction(function);
}

// The context code on this thread's current stack runs in: each thread and
// each greenlet has its own (greenlet swaps it with the stack), as do an
// asyncio task and a copy_context().run. Null while the stack has none yet.
PyObject* RunningContext() { return PyThreadState_Get()->context; }

// As above, made first when the stack has none: a copy needs one to copy.
PyObject* MadeRunningContext() {
  if (PyObject* context = RunningContext()) return context;
  const auto copy = py::reinterpret_steal<py::object>(PyContext_CopyCurrent());
  if (!copy) throw py::error_already_set();
  return RunningContext();
}

// The running stack's innermost mark in `context`: each stack's calls end
// in order, so its marks are kept oldest first, and the last in the
// context is the innermost.
const RunningOverride* InnermostMarkOf(const std::vector<RunningOverride>& marks,
                                       const PyObject* context) {
  for (auto it = marks.rbegin(); it != marks.rend(); ++it) {
    if (it->context == context) return &*it;
  }
  return nullptr;
}

// Marks, for its scope, the override that a trampoline calls. A forced
// unwinding out of the call parks the thread first (CallPythonWithArgs), so
// the mark is taken back on every way out that goes on running.
class ScopedRunningOverride {
 public:
  explicit ScopedRunningOverride(const PythonOverride& override)
      : mark_{Py_NewRef(MadeRunningContext()), override.self().ptr(), override.operation()} {
    RunningStack().running_overrides.push_back(mark_);
  }
  ~ScopedRunningOverride() {
    // The stack's own marks, whatever stacks ran meanwhile: this one is
    // their last.
    std::vector<RunningOverride>& marks = RunningStack().running_overrides;
    for (auto it = marks.end(); it != marks.begin();) {
      if (SameMark(*--it, mark_)) {
        marks.erase(it);
        break;
      }
    }
    // After the erasure: freeing the context may run Python code that marks.
    ReleasePythonReference(const_cast<PyObject*>(mark_.context));
  }
  ScopedRunningOverride(const ScopedRunningOverride&) = delete;
  ScopedRunningOverride& operator=(const ScopedRunningOverride&) = delete;

 private:
  static bool SameMark(const RunningOverride& a, const RunningOverride& b) {
    return a.context == b.context && a.object == b.object && a.operation == b.operation;
  }

  const RunningOverride mark_;
};

// Whether the innermost override that a trampoline is calling in this
// context, and has not returned from, is the override `name` of `object`. A
// base call from inside another operation's override, which that override
// reached, is a call from outside this one; so is one from a context copied
// while the override ran.
bool RunningTheOverride(py::handle object, const char* name) {
  const PyObject* const context = RunningContext();
  if (context == nullptr) return false;
  const RunningOverride* const innermost =
      InnermostMarkOf(RunningStack().running_overrides, context);
  return innermost != nullptr && innermost->object == object.ptr() &&
         std::strcmp(innermost->operation, name) == 0;
}

// Whether a trampoline is calling the override `name` of `object` in this
// context, innermost or not.
bool MarkedInThisContext(py::handle object, const char* name) {
  const PyObject* const context = RunningContext();
  if (context == nullptr) return false;
  for (const RunningOverride& mark : RunningStack().running_overrides) {
    if (mark.context == context && mark.object == object.ptr() &&
        std::strcmp(mark.operation, name) == 0) {
      return true;
    }
  }
  return false;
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
// `defined`: called with the object first, the function defined, or, where
// what is defined wraps a function (a partialmethod, a decorator object, a
// spy, a cache, a dispatcher), one that it holds or one named like the
// operation, which it calls; and, for what is defined on the object itself,
// which serves it alone, that function or a call of that callable object,
// with whatever arguments.
bool RunsTheOverride(const _PyInterpreterFrame& frame, PyObject* first, py::handle object,
                     const char* name, const Defined& defined) {
  PyObject* const function = reinterpret_cast<PyObject*>(frame.f_func);
  PyObject* const attribute = defined.attribute.ptr();
  if (defined.on_the_object && (function == attribute || first == attribute)) return true;
  if (first != object.ptr()) return false;
  if (function == attribute) return true;
  return !PyFunction_Check(attribute) &&
         (PyUnicode_CompareWithASCIIString(frame.f_code->co_name, name) == 0 ||
          Holds(attribute, function));
}

// Whether no frame runs the override `defined`, known without reading
// frames: a function that a class defines runs in none while the class's
// __dict__ holds the only reference to it, since each frame holds its own.
bool RunsNowhere(const Defined& defined) {
  return !defined.on_the_object && PyFunction_Check(defined.attribute.ptr()) &&
         Py_REFCNT(defined.attribute.ptr()) == 1;
}

// Whether a frame of the override `name` of `object`, defined there as
// `defined`, is among this stack's frames from the current one down to
// `end` (not included; null: to the bottom).
bool FramesRunTheOverride(py::handle object, const char* name, const Defined& defined,
                          const void* end) {
  if (!defined.attribute || RunsNowhere(defined)) return false;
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

// Whether Python itself runs the override `name` of `object` in the frames
// it ran since native code last called into Python on this stack (all of
// them when none did): the override's body, reached by Python calling it,
// makes the base call from any function it calls (a helper, a lambda, a
// comprehension, super(), through builtins and callable objects). The
// frames below that call are another override's, which native code
// reached, or the host's that made it.
bool PythonRunsTheOverride(py::handle object, const char* name, const Defined& defined) {
  return FramesRunTheOverride(object, name, defined,
                              RunningStack().frame_python_was_called_from);
}

// Whether the innermost call that Python made through the entry gate on
// this stack, still running, is the bound method `name` called on `object`:
// Python calling that method itself (an override calling its base class's),
// not native code that a call of another function reached.
bool InsideBoundMethod(py::handle object, const char* name) {
  const BoundCall* const call = RunningStack().innermost_bound_call;
  return call != nullptr && call->self != nullptr && call->self == object.ptr() &&
         call->name != nullptr && std::strcmp(call->name, name) == 0;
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

// Whether Python reads the attribute `defined` of `object` as a method: a
// function that a class defines, and the object itself does not, where the
// object's type reads attributes the generic way (no __getattribute__ or
// __getattr__ of its own). The function is then called with the object
// first, which is what calling that method does, without making it.
bool ReadsAsMethod(py::handle object, const Defined& defined) {
  return !defined.on_the_object && PyFunction_Check(defined.attribute.ptr()) &&
         Py_TYPE(object.ptr())->tp_getattro == PyObject_GenericGetAttr;
}

[[noreturn]] void ThrowNotCallable(py::handle object, const char* name, py::handle read) {
  const std::string owner = py::type::handle_of(object).attr("__qualname__").cast<std::string>();
  PyErr_Format(PyExc_TypeError, "%s.%s is not callable ('%s' object)", owner.c_str(), name,
               Py_TYPE(read.ptr())->tp_name);
  throw py::error_already_set();
}

}  // namespace

PythonOverride FindOverrideOf(const void* self, const py::detail::type_info* bound,
                              const char* name) {
  if (bound == nullptr) return PythonOverride();
  const py::handle object = py::detail::get_object_handle(self, bound);
  if (!object) return PythonOverride();
  const py::handle key = OperationName(name);
  const Defined defined = StaticAttribute(object, key);
  if (!defined.attribute || IsNativeMethod(defined.attribute)) return PythonOverride();
  return RunPython([&] {
    // The override's own base call reads nothing: the getter of a property
    // ran for the call of the override alone.
    if (CalledFromTheOverride(object, name, defined)) return PythonOverride();
    if (ReadsAsMethod(object, defined)) {
      return PythonOverride(py::reinterpret_borrow<py::function>(defined.attribute), object, name,
                            /*self_first=*/true);
    }
    // Read once, as Python reads it: a property's getter runs here, and
    // only here, and what it raises reaches the caller.
    auto read = py::reinterpret_steal<py::object>(PyObject_GetAttr(object.ptr(), key.ptr()));
    if (!read) throw py::error_already_set();
    if (IsNativeMethod(read)) return PythonOverride();
    if (!PyCallable_Check(read.ptr())) ThrowNotCallable(object, name, read);
    return PythonOverride(py::reinterpret_steal<py::function>(read.release()), object, name,
                          /*self_first=*/false);
  });
}

bool RunsOnThisStack(const void* self, const py::detail::type_info* bound, const char* name) {
  if (bound == nullptr) return false;
  const py::handle object = py::detail::get_object_handle(self, bound);
  if (!object) return false;
  return RunPython([&] {
    return MarkedInThisContext(object, name) ||
           FramesRunTheOverride(object, name, StaticAttribute(object, OperationName(name)),
                                /*end=*/nullptr);
  });
}

void ThrowPureVirtual(const char* class_name, const char* operation) {
  throw std::runtime_error(absl::StrCat("Tried to call pure virtual function \"", class_name,
                                        "::", operation, "\""));
}

py::object CallPythonWithArgs(const PythonOverride& override, py::handle args) {
  const ScopedRunningOverride running(override);
  if (override.self_first()) {
    return CallPythonWithArgs(override.callable(), override.self(), args);
  }
  return CallPythonWithArgs(override.callable(), args);
}

}  // namespace bindings
}  // namespace orbin
