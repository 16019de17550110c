#include "orbin/bindings/stack_state.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "orbin/bindings/bound_functions.h"
#include "orbin/bindings/interpreter_lock.h"
#include "pybind11/pybind11.h"

namespace orbin {
namespace bindings {
namespace {

// pybind11 keeps the innermost argument loader of a thread in a
// thread-specific slot of its internals; its accessors are private.
PYBIND11_TLS_KEY_REF LoaderStackKey() {
#if PYBIND11_INTERNALS_VERSION == 4
  return pybind11::detail::get_local_internals().loader_life_support_tls_key;
#else
  return pybind11::detail::get_internals().loader_life_support_tls_key;
#endif
}

using LoaderFrame = pybind11::detail::loader_life_support;

// A loader's parent, the one beneath it in the slot, is private to
// pybind11; an explicit instantiation may name it.
using ParentMember = LoaderFrame* LoaderFrame::*;
ParentMember LoaderParent();
template <ParentMember member>
struct LoaderParentOf {
  friend ParentMember LoaderParent() { return member; }
};
template struct LoaderParentOf<&LoaderFrame::parent>;


// Registered under the interpreter lock, read under it.
std::array<ThreadValueExchange, 2> registered_exchanges{};
int registered_count = 0;

// How a switch of values came about.
enum class Seen {
  // greenlet called the hook for it: the origin's stack just ran.
  kFollowed,
  // The hook is installed for the first time while a stack other than the
  // thread's first runs: the values were all the first one's.
  kFirstInstall,
  // The hook catches up with switches it did not see: the origin is the
  // greenlet whose values still run, which may have ended and been freed
  // since, and keeps values only if it is alive.
  kCaughtUp,
};

// Switches this copy's values from the stack of `origin` to that of
// `target`.
using StackSwitch = void (*)(const PyObject* origin, const PyObject* target, Seen seen);

// Each extension module that links this code (orbin and the windows
// modules) has values of its own, but greenlet calls a chain of tracers: a
// hook a module would follow each switch again through the others' chain.
// So the modules share one hook a thread, the first loaded module's,
// through pybind11's shared data: it switches each module's values.
struct SwitchHub {
  void (*follow)();
  bool (*has_ended)(PyObject* greenlet);
  std::array<StackSwitch, 4> switches;
  int switch_count;
};

SwitchHub& Hub();

// Whether greenlet was seen imported (FollowGreenletSwitches): until then no
// thread has a switch to follow.
bool greenlet_imported = false;

// This thread's stacks: the running one's values, and those of each
// greenlet parked with values kept, by greenlet. A greenlet parked with
// none has no entry, so the table holds only greenlets parked inside a
// bound call or a call into Python. A greenlet of a live thread is never
// freed parked: greenlet kills it first (it unwinds and ends with no values
// kept), or keeps it for good when it will not die; so an address in the
// table is never another greenlet's.
struct ThreadStacks {
  StackState running;
  absl::flat_hash_map<const PyObject*, StackState> parked;
  // The switch hook installed on the thread, borrowed: the thread state's
  // dict holds it for as long as the thread state that installed it lives
  // (thread_state_id), and greenlet holds it while it is the thread's
  // tracer or another tracer holds it to chain it.
  PyObject* switch_hook = nullptr;
  uint64_t thread_state_id = 0;
  bool ever_followed = false;
  // The greenlet whose values run: the target of the last switch the hook
  // followed. Only compared, and used as a key only while it keeps values
  // (it is then parked or running, so alive).
  const PyObject* running_greenlet = nullptr;
  // sys.modules as last looked at for greenlet, while not yet following.
  uint64_t modules_version_seen = 0;
  // The last switch followed, from the greenlet of the values switched out
  // to running_greenlet.
  const PyObject* followed_origin = nullptr;
  // How many of the thread's stacks hand a line to a provider now
  // (ScopedDelivery), and the deliveries whose work started a greenlet: a
  // stack such a greenlet keeps refers to one only while it is here.
  int deliveries = 0;
  absl::flat_hash_set<uint64_t> open_deliveries;
  uint64_t last_delivery = kUnsharedDelivery;
};

thread_local ThreadStacks thread_stacks;

// Takes the running stack's values out, its foreign slots emptied.
StackState TakeRunning(ThreadStacks& stacks) {
  StackState taken = std::exchange(stacks.running, StackState());
  for (int i = 0; i < registered_count; ++i) taken.registered[i] = registered_exchanges[i](nullptr);
  return taken;
}

// Runs `state`.
void BringBack(ThreadStacks& stacks, StackState state) {
  for (int i = 0; i < registered_count; ++i) {
    registered_exchanges[i](std::exchange(state.registered[i], nullptr));
  }
  stacks.running = std::move(state);
}

// Drops what a stack that can never run again still holds.
void ReleaseHeld(StackState& state) {
  for (const RunningOverride& mark : std::exchange(state.running_overrides, {})) {
    ReleasePythonReference(const_cast<PyObject*>(mark.context));
  }
  ReleasePythonReference(std::exchange(state.kept_interrupt.type, nullptr));
  ReleasePythonReference(std::exchange(state.kept_interrupt.value, nullptr));
  ReleasePythonReference(std::exchange(state.kept_interrupt.trace, nullptr));
}

// greenlet's own `dead` getter, whatever a subclass (gevent's Greenlet)
// makes of the attribute; set when the hook is first installed.
PyObject* greenlet_dead_getter = nullptr;
PyTypeObject* greenlet_type = nullptr;
// greenlet's own `gettrace`, whatever the host later binds to the name.
PyObject* greenlet_gettrace = nullptr;
// functools' partial, which a tracer may be, once functools is imported:
// read from sys.modules as stored, never imported.
PyTypeObject* partial_type = nullptr;

PyTypeObject* PartialType() {
  if (partial_type != nullptr) return partial_type;
  static PyObject* const module_name = PyUnicode_InternFromString("functools");
  PyObject* const module = module_name == nullptr ? nullptr : PyImport_GetModule(module_name);
  if (module == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* const partial =
      PyModule_Check(module) ? PyDict_GetItemString(PyModule_GetDict(module), "partial") : nullptr;
  if (partial != nullptr && PyType_Check(partial)) {
    Py_INCREF(partial);  // kept for good
    partial_type = reinterpret_cast<PyTypeObject*>(partial);
  }
  Py_DECREF(module);
  return partial_type;
}

// greenlet's PyGreenlet_GetCurrent, from the C interface it exports (slot 4
// of the "greenlet._C_API" capsule): the greenlet running on this thread, as
// a new reference.
PyObject* (*get_current_greenlet)() = nullptr;
constexpr int kGetCurrentSlot = 4;

// Whether greenlet runs another greenlet than the one whose values run: a
// switch went by without the hook (the host took the hook out of greenlet's
// chain, perhaps for a while, as overlapping gevent.util.assert_switches
// blocks do while a tracer that holds it is set).
bool MissedSwitches(const ThreadStacks& stacks) {
  PyObject* const current = get_current_greenlet();
  if (current == nullptr) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(current);  // greenlet holds the running greenlet
  return current != stacks.running_greenlet;
}

// What `greenlet` holds as `name` without running host code inside the
// switch hook (a property could raise, switch or take a signal's stop): a
// compiled class's attribute, or the instance's own; a new reference, or
// null for none.
PyObject* StoredAttribute(PyObject* greenlet, PyObject* name) {
  PyObject* const descriptor = _PyType_Lookup(Py_TYPE(greenlet), name);
  if (descriptor != nullptr) {
    if (!Py_IS_TYPE(descriptor, &PyGetSetDescr_Type) &&
        !Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) {
      return nullptr;
    }
    PyObject* const value = Py_TYPE(descriptor)->tp_descr_get(
        descriptor, greenlet, reinterpret_cast<PyObject*>(Py_TYPE(greenlet)));
    if (value == nullptr) PyErr_Clear();  // an attribute never set
    return value;
  }
  PyObject** const dict = _PyObject_GetDictPtr(greenlet);
  if (dict == nullptr || *dict == nullptr) return nullptr;
  PyObject* const value = PyDict_GetItemWithError(*dict, name);
  if (value == nullptr) PyErr_Clear();
  Py_XINCREF(value);
  return value;
}

// The greenlet a gevent greenlet names as the one that spawned it (its
// parent is the hub, which runs its start): only compared; null for none,
// or for anything but a greenlet or a weak reference to one.
const PyObject* SpawnerOf(PyObject* greenlet) {
  static PyObject* const spawner_name = PyUnicode_InternFromString("spawning_greenlet");
  if (spawner_name == nullptr || greenlet_type == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* const spawner = StoredAttribute(greenlet, spawner_name);
  if (spawner == nullptr) return nullptr;
  PyObject* const starter = PyWeakref_Check(spawner) ? PyWeakref_GetObject(spawner) : spawner;
  const bool is_greenlet = starter != nullptr && PyObject_TypeCheck(starter, greenlet_type);
  Py_DECREF(spawner);
  return is_greenlet ? starter : nullptr;
}

// greenlet's PyGreenlet_GetParent, from its C interface (slot 11): this copy
// may not be the one that installed the hook.
PyObject* (*get_greenlet_parent)(PyObject*) = nullptr;
constexpr int kGetParentSlot = 11;

// Reads what this copy of the code uses of greenlet, once, from its module
// as stored (no import, no host code): its C interface, its type with its
// own `dead` getter, and its own `gettrace`. Each module's copy reads them:
// only the first loaded one's installs the hook. False until greenlet is
// wholly imported.
bool KnowGreenlet(PyObject* module) {
  if (greenlet_type != nullptr) return true;
  if (module == nullptr || !PyModule_Check(module)) return false;
  PyObject* const names = PyModule_GetDict(module);
  PyObject* const capsule = PyDict_GetItemString(names, "_C_API");
  PyObject* const type = PyDict_GetItemString(names, "greenlet");
  PyObject* const gettrace = PyDict_GetItemString(names, "gettrace");
  if (capsule == nullptr || !PyCapsule_IsValid(capsule, "greenlet._C_API") || type == nullptr ||
      !PyType_Check(type)) {
    return false;
  }
  PyObject* const dead = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(type)->tp_dict, "dead");
  if (dead == nullptr) return false;
  void** const api = static_cast<void**>(PyCapsule_GetPointer(capsule, "greenlet._C_API"));
  get_current_greenlet = reinterpret_cast<PyObject* (*)()>(api[kGetCurrentSlot]);
  get_greenlet_parent = reinterpret_cast<PyObject* (*)(PyObject*)>(api[kGetParentSlot]);
  greenlet_dead_getter = Py_NewRef(dead);
  if (gettrace != nullptr && PyCFunction_Check(gettrace)) greenlet_gettrace = Py_NewRef(gettrace);
  greenlet_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(type));
  return true;
}

// KnowGreenlet from the module in sys.modules, if any.
void KnowGreenletIfImported() {
  if (greenlet_type != nullptr) return;
  static PyObject* const module_name = PyUnicode_InternFromString("greenlet");
  PyObject* const module = module_name == nullptr ? nullptr : PyImport_GetModule(module_name);
  if (module == nullptr) PyErr_Clear();
  KnowGreenlet(module);
  Py_XDECREF(module);
}

// greenlet's parent of `greenlet`: only compared; null for none.
const PyObject* ParentOf(PyObject* greenlet) {
  PyObject* const parent = get_greenlet_parent == nullptr ? nullptr : get_greenlet_parent(greenlet);
  if (parent == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  Py_DECREF(parent);
  return parent;
}

// The open delivery the parked stack of `greenlet` hands a line in, or is
// the work of; 0 for none.
uint64_t OpenDeliveryOf(ThreadStacks& stacks, const PyObject* greenlet) {
  const auto found = stacks.parked.find(greenlet);
  if (found == stacks.parked.end()) return 0;
  StackState& stack = found->second;
  if (stack.delivery == kUnsharedDelivery) {
    stacks.open_deliveries.insert(stacks.last_delivery + 1);
    stack.delivery = ++stacks.last_delivery;
  }
  if (stack.delivery != 0) return stack.delivery;
  return stacks.open_deliveries.contains(stack.started_by_delivery) ? stack.started_by_delivery : 0;
}

// The Python code that a call of a host's tracer runs first, where it has
// any: that of a function, of the function a method, partial, static or
// class method wraps, of a class's metaclass `__call__`, `__init__` and
// `__new__`, or of an object's class `__call__`. Read as stored: no host
// code runs.
class TracerCode {
 public:
  explicit TracerCode(PyObject* tracer) { Add(tracer, /*unwrapped=*/0); }

  bool Any() const { return count_ != 0; }

  bool Is(const PyCodeObject* code) const {
    return std::find(codes_.begin(), codes_.begin() + count_, code) != codes_.begin() + count_;
  }

 private:
  void Add(PyObject* callable, int unwrapped) {
    static PyObject* const call_name = Name("__call__");
    if (callable == nullptr || unwrapped == 8) return;
    if (PyFunction_Check(callable)) {
      if (count_ < codes_.size()) {
        codes_[count_++] = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(callable));
      }
    } else if (PyMethod_Check(callable)) {
      Add(PyMethod_GET_FUNCTION(callable), unwrapped + 1);
    } else if (PyType_Check(callable)) {
      auto* const type = reinterpret_cast<PyTypeObject*>(callable);
      static PyObject* const init_name = Name("__init__");
      static PyObject* const new_name = Name("__new__");
      Add(Lookup(Py_TYPE(type), call_name), unwrapped + 1);  // its metaclass's
      Add(Lookup(type, init_name), unwrapped + 1);
      Add(Lookup(type, new_name), unwrapped + 1);
    } else if (PyObject_TypeCheck(callable, &PyStaticMethod_Type)) {
      AddWrapped(callable, &PyStaticMethod_Type, "__func__", unwrapped);
    } else if (PyObject_TypeCheck(callable, &PyClassMethod_Type)) {
      AddWrapped(callable, &PyClassMethod_Type, "__func__", unwrapped);
    } else if (PyTypeObject* const partial = PartialType();
               partial != nullptr && PyObject_TypeCheck(callable, partial)) {
      AddWrapped(callable, partial, "func", unwrapped);
    } else if (!PyCFunction_Check(callable)) {
      Add(Lookup(Py_TYPE(callable), call_name), unwrapped + 1);
    }
  }

  // Adds what `wrapper` wraps, read through `base`'s own member, whatever
  // a subclass makes of the name.
  void AddWrapped(PyObject* wrapper, PyTypeObject* base, const char* member, int unwrapped) {
    PyObject* const name = PyUnicode_FromString(member);
    PyObject* const descriptor = name == nullptr ? nullptr : _PyType_Lookup(base, name);
    Py_XDECREF(name);
    PyObject* const wrapped =
        descriptor == nullptr || Py_TYPE(descriptor)->tp_descr_get == nullptr
            ? nullptr
            : Py_TYPE(descriptor)->tp_descr_get(descriptor, wrapper,
                                                reinterpret_cast<PyObject*>(base));
    if (wrapped == nullptr) PyErr_Clear();
    Add(wrapped, unwrapped + 1);
    Py_XDECREF(wrapped);  // held by the wrapper, which greenlet holds
  }

  // Kept for good.
  static PyObject* Name(const char* name) {
    PyObject* const interned = PyUnicode_InternFromString(name);
    if (interned == nullptr) PyErr_Clear();
    return interned;
  }

  // The attribute as the type's dictionaries hold it, borrowed.
  static PyObject* Lookup(PyTypeObject* type, PyObject* name) {
    return name == nullptr ? nullptr : _PyType_Lookup(type, name);
  }

  std::array<PyCodeObject*, 3> codes_{};
  size_t count_ = 0;
};

// Whether the running stack, just switched to, runs for the first time. No
// Python frame lies on a new greenlet's stack yet, but those of a host's
// tracer that greenlet calls and that chains the hook from Python: the
// oldest of them, at the bottom of the stack, is then the tracer's own
// call, where a resumed stack has its own frames. A tracer chains within a
// few calls: past that, no bottom is looked for.
bool RunsForTheFirstTime() {
  PyFrameObject* const newest = PyEval_GetFrame();
  if (newest == nullptr) return true;
  if (greenlet_gettrace == nullptr) return false;
  PyObject* const tracer = PyObject_CallNoArgs(greenlet_gettrace);
  if (tracer == nullptr) {
    PyErr_Clear();
    return false;
  }
  const TracerCode tracer_code(tracer);
  bool first_run = false;
  if (tracer_code.Any()) {
    constexpr int kTracerDepth = 16;
    PyFrameObject* oldest = newest;
    Py_INCREF(oldest);
    int depth = 1;
    for (PyFrameObject* back; depth <= kTracerDepth && (back = PyFrame_GetBack(oldest)) != nullptr;
         ++depth) {
      Py_DECREF(oldest);
      oldest = back;
    }
    if (depth <= kTracerDepth) {
      PyCodeObject* const code = PyFrame_GetCode(oldest);
      first_run = tracer_code.Is(code);
      Py_DECREF(code);
    }
    Py_DECREF(oldest);
  }
  Py_DECREF(tracer);
  return first_run;
}

// Makes the running stack, that of `target` switched to from `origin`, the
// work of the open delivery of the greenlet that started it, when this is
// its first run: the one that spawned it, when it names one; else its
// parent, or the one whose switch runs it (a creator may set another
// parent).
void JoinItsStartersDelivery(ThreadStacks& stacks, const PyObject* origin,
                             const PyObject* target) {
  KnowGreenletIfImported();
  if (!RunsForTheFirstTime()) return;
  PyObject* const greenlet = const_cast<PyObject*>(target);
  uint64_t delivery = 0;
  if (const PyObject* const spawner = SpawnerOf(greenlet)) {
    delivery = OpenDeliveryOf(stacks, spawner);
  } else {
    delivery = OpenDeliveryOf(stacks, ParentOf(greenlet));
    if (delivery == 0) delivery = OpenDeliveryOf(stacks, origin);
  }
  stacks.running.started_by_delivery = delivery;
}

bool HasEnded(PyObject* greenlet) {
  PyObject* const dead = Py_TYPE(greenlet_dead_getter)
                             ->tp_descr_get(greenlet_dead_getter, greenlet,
                                            reinterpret_cast<PyObject*>(greenlet_type));
  if (dead == nullptr) {
    PyErr_Clear();
    return false;
  }
  const bool ended = dead == Py_True;
  Py_DECREF(dead);
  return ended;
}

// Whether the running stack keeps nothing, its foreign slots included.
bool RunningKeepsNothing(const ThreadStacks& stacks) {
  if (!stacks.running.IsEmpty()) return false;
  for (int i = 0; i < registered_count; ++i) {
    if (void* const value = registered_exchanges[i](nullptr)) {
      registered_exchanges[i](value);
      return false;
    }
  }
  return true;
}

void SwitchStacks(const PyObject* origin, const PyObject* target, Seen seen) {
  ThreadStacks& stacks = thread_stacks;
  const bool origin_may_be_gone = seen == Seen::kCaughtUp;
  stacks.followed_origin = origin;
  stacks.running_greenlet = target;
  // No stack of the thread inside a call: most switches of a host whose
  // greenlets are all outside the module's calls.
  if (stacks.parked.empty() && RunningKeepsNothing(stacks)) return;
  StackState leaving = TakeRunning(stacks);
  // Work of a delivery that has ended is work of none.
  if (leaving.started_by_delivery != 0 &&
      !stacks.open_deliveries.contains(leaving.started_by_delivery)) {
    leaving.started_by_delivery = 0;
  }
  // What a stack that ended still kept (nothing, unless it was ended in a
  // way that left our frames unwound) goes once the switch is complete.
  StackState ended;
  if (!leaving.IsEmpty()) {
    if (!origin_may_be_gone && Hub().has_ended(const_cast<PyObject*>(origin))) {
      ended = std::move(leaving);
    } else {
      stacks.parked[origin] = std::move(leaving);
    }
  }
  const auto found = stacks.parked.find(target);
  if (found == stacks.parked.end()) {
    BringBack(stacks, StackState());
    // Only the switch the hook is called for has its target running.
    if (stacks.deliveries != 0 && !origin_may_be_gone) {
      JoinItsStartersDelivery(stacks, origin, target);
    }
  } else {
    StackState entering = std::move(found->second);
    stacks.parked.erase(found);
    BringBack(stacks, std::move(entering));
  }
  ReleaseHeld(ended);
}

// Every module's values.
void SwitchAll(const PyObject* origin, const PyObject* target, Seen seen) {
  const SwitchHub& hub = Hub();
  for (int i = 0; i < hub.switch_count; ++i) hub.switches[i](origin, target, seen);
}

// greenlet's switch hook: called as tracer(event, (origin, target)) on the
// thread of the switch, once the target's stack runs. `previous` is the
// tracer it replaced (None for none), called after, with the same arguments.
PyObject* OnGreenletSwitch(PyObject* previous, PyObject* args) {
  PyObject* const pair = PyTuple_GET_SIZE(args) == 2 ? PyTuple_GET_ITEM(args, 1) : nullptr;
  const PyObject* origin = nullptr;
  const PyObject* target = nullptr;
  if (pair != nullptr && PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2) {
    origin = PyTuple_GET_ITEM(pair, 0);
    target = PyTuple_GET_ITEM(pair, 1);
  }
  // The switch just followed, met again: greenlet's chain holds the hook
  // twice (as when a host tracer chains one installed for a thread state
  // since made anew: greenlet keeps a tracer per OS thread), or a host
  // tracer calls it twice. Followed once.
  const ThreadStacks& stacks = thread_stacks;
  const bool followed = origin == stacks.followed_origin && target == stacks.running_greenlet;
  if (origin != nullptr && !followed) {
    try {
      // Switches went by without the hook, which is back: the values running
      // are still those of the greenlet it last brought in.
      if (origin != stacks.running_greenlet) {
        SwitchAll(stacks.running_greenlet, origin, Seen::kCaughtUp);
      }
      SwitchAll(origin, target, Seen::kFollowed);
    } catch (const std::bad_alloc&) {
      return PyErr_NoMemory();
    }
  }
  if (previous == Py_None) Py_RETURN_NONE;
  return PyObject_Call(previous, args, nullptr);
}

PyMethodDef switch_hook_definition = {
    "orbin_stack_switch", &OnGreenletSwitch, METH_VARARGS,
    "Switches the values orbin keeps per stack, then calls the tracer it replaced."};

// The greenlet the thread started with: where values kept before the hook
// was installed belong.
pybind11::object MainGreenletOf(pybind11::object greenlet) {
  for (pybind11::object parent = greenlet.attr("parent"); !parent.is_none();
       parent = greenlet.attr("parent")) {
    greenlet = parent;
  }
  return greenlet;
}

void InstallSwitchHook(ThreadStacks& stacks) {
  static PyObject* const module_name = PyUnicode_InternFromString("greenlet");
  if (module_name == nullptr) throw pybind11::error_already_set();
  const auto module = pybind11::reinterpret_steal<pybind11::object>(PyImport_GetModule(module_name));
  if (!module) {
    if (PyErr_Occurred() != nullptr) throw pybind11::error_already_set();
    return;
  }
  // The host blocked its import: nothing to follow until sys.modules changes.
  if (module.is_none()) return;
  // Still being imported (on another thread): looked at again next time.
  if (!pybind11::hasattr(module, "settrace")) {
    stacks.modules_version_seen = 0;
    return;
  }
  // Not greenlet's own (a host's stand-in): nothing to follow until
  // sys.modules changes.
  if (!KnowGreenlet(module.ptr())) return;
  const pybind11::object current = module.attr("getcurrent")();
  const pybind11::object previous = module.attr("gettrace")();
  // The thread's hook, still greenlet's tracer, when the thread state that
  // held it was made anew: chaining it to itself would switch twice.
  const bool ours = PyCFunction_Check(previous.ptr()) &&
                    reinterpret_cast<PyCFunctionObject*>(previous.ptr())->m_ml ==
                        &switch_hook_definition;
  const auto hook = ours ? previous
                         : pybind11::reinterpret_steal<pybind11::object>(PyCFunction_NewEx(
                               &switch_hook_definition, previous.ptr(), nullptr));
  if (!hook) throw pybind11::error_already_set();
  static PyObject* const holder_key = PyUnicode_InternFromString("orbin.stack_switch_hook");
  if (holder_key == nullptr) throw pybind11::error_already_set();
  if (PyDict_SetItem(PyThreadState_GetDict(), holder_key, hook.ptr()) != 0) {
    throw pybind11::error_already_set();
  }
  if (!ours) module.attr("settrace")(hook);
  stacks.switch_hook = hook.ptr();
  stacks.thread_state_id = PyThreadState_Get()->id;
  if (std::exchange(stacks.ever_followed, true)) {
    // Installed again: the switches made while it was out went unfollowed.
    // The values running are still those of the greenlet it last brought
    // in, as each stack that resumes comes here before it touches them.
    if (!current.is(pybind11::handle(const_cast<PyObject*>(stacks.running_greenlet)))) {
      SwitchAll(stacks.running_greenlet, current.ptr(), Seen::kCaughtUp);
    }
    return;
  }
  stacks.running_greenlet = current.ptr();
  // Until now only the thread's first stack could keep values: any other
  // one would have installed the hook on its first bound call.
  const pybind11::object main = MainGreenletOf(current);
  if (!main.is(current)) SwitchAll(main.ptr(), current.ptr(), Seen::kFirstInstall);
}

// The switches of this thread's greenlets followed from now on, by the
// shared hook (SwitchHub::follow).
void FollowOnThisThread() {
  ThreadStacks& stacks = thread_stacks;
  if (stacks.switch_hook != nullptr) {
    // Held by someone beside the thread state (greenlet, or a host tracer
    // that chains it) and no switch went by without it. Otherwise the host
    // set another tracer, or None, or its tracer raised and greenlet dropped
    // the chain, or holds the hook out of the chain for a while: installed
    // again, it chains whatever greenlet calls now.
    if (stacks.thread_state_id == PyThreadState_Get()->id && Py_REFCNT(stacks.switch_hook) > 1 &&
        !MissedSwitches(stacks)) {
      return;
    }
  } else {
    // Unchanged since the last look: greenlet is still not imported.
    const uint64_t version =
        reinterpret_cast<PyDictObject*>(PyImport_GetModuleDict())->ma_version_tag;
    if (version == stacks.modules_version_seen) return;
    stacks.modules_version_seen = version;
  }
  // Saved and restored: a bound call may begin while an error is handled.
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PythonError failed = CatchPythonError([&] { InstallSwitchHook(stacks); });
  if (failed) failed.WriteUnraisable(pybind11::none());
  PyErr_Restore(type, value, trace);
}

// Joins the modules' hub, made by the first module to come here.
SwitchHub* JoinSwitchHub() {
  void*& shared = pybind11::detail::get_internals().shared_data["orbin.stack_switch_hub.4"];
  if (shared == nullptr) shared = new SwitchHub{&FollowOnThisThread, &HasEnded, {}, 0};
  auto* const hub = static_cast<SwitchHub*>(shared);
  if (hub->switch_count == static_cast<int>(hub->switches.size())) {
    throw std::logic_error("too many modules to switch values with the stack");
  }
  hub->switches[hub->switch_count++] = &SwitchStacks;
  return hub;
}

SwitchHub& Hub() {
  static SwitchHub* const hub = JoinSwitchHub();
  return *hub;
}

PyObject* EnterFollowingSwitches(PyObject* record, PyObject* args, PyObject* kwargs) {
  FollowGreenletSwitches();
  const ScopedBoundCall call;
  return CallBoundFunction(record, args, kwargs);
}

}  // namespace

bool StackState::IsEmpty() const {
  if (innermost_bound_call != nullptr || host_entries != 0 || kept_interrupt.type != nullptr ||
      frame_python_was_called_from != nullptr || !running_overrides.empty() ||
      provider_called_by_python != nullptr || in_native_code || delivery != 0 ||
      started_by_delivery != 0) {
    return false;
  }
  for (void* value : registered) {
    if (value != nullptr) return false;
  }
  return true;
}

StackState& RunningStack() { return thread_stacks.running; }

void SwitchWithTheStack(ThreadValueExchange exchange) {
  for (int i = 0; i < registered_count; ++i) {
    if (registered_exchanges[i] == exchange) return;
  }
  if (registered_count == static_cast<int>(registered_exchanges.size())) {
    throw std::logic_error("too many thread values to switch with the stack");
  }
  registered_exchanges[registered_count++] = exchange;
}

void FollowGreenletSwitches() {
  // Until greenlet is imported no thread has a switch to follow: while
  // sys.modules is unchanged since it was last seen without it, a follow is
  // one compare. An import the host blocked (a None entry, as hosts and test
  // suites block a package) is no import.
  static uint64_t modules_version_without_greenlet = 0;
  if (!greenlet_imported) {
    const uint64_t version =
        reinterpret_cast<PyDictObject*>(PyImport_GetModuleDict())->ma_version_tag;
    if (version == modules_version_without_greenlet) return;
    // Leaves an error being handled as it is.
    PyObject* const module = PyDict_GetItemString(PyImport_GetModuleDict(), "greenlet");
    if (module == nullptr || module == Py_None) {
      modules_version_without_greenlet = version;
      return;
    }
    greenlet_imported = true;
  }
  Hub().follow();
}

void FollowSwitchesOnEntry(const pybind11::module_& module) {
  GateBoundFunctions(module, &EnterFollowingSwitches);
}

void FollowSwitchesOnEntry(pybind11::handle function) {
  GateBoundFunction(function, &EnterFollowingSwitches);
}

ScopedBoundCall::ScopedBoundCall()
    : outer_beneath_(RunningStack().loaders_beneath),
      outer_running_(RunningStack().in_native_code) {
  StackState& stack = RunningStack();
  stack.in_native_code = true;
  stack.loaders_beneath = PYBIND11_TLS_GET_VALUE(LoaderStackKey());
}

ScopedBoundCall::~ScopedBoundCall() {
  StackState& stack = RunningStack();
  stack.in_native_code = outer_running_;
  stack.loaders_beneath = outer_beneath_;
}

// Inside a bound call the slot holds, above what lay beneath when it began,
// the one loader pybind11's dispatcher pushed for it. A bound call made from
// native code without Python code between (a class's constructor called
// from it) begins over its caller's, which then stays.
// Until greenlet was seen imported (by a bound call, which every stack with
// a loader of the modules made) a thread runs one stack, whose calls end in
// order: the loader stays, at the cost of a compare. Should greenlet be
// imported by the Python code meanwhile, a greenlet it started may have
// left another extension's loader above the bound call's: the bound call's
// is then moved on top as the scope ends.
ScopedLoadersSetAside::ScopedLoadersSetAside() {
  if (!greenlet_imported) {
    before_greenlet_ = true;
    return;
  }
  Hub().follow();
  StackState& stack = RunningStack();
  outer_beneath_ = std::exchange(stack.loaders_beneath, nullptr);
  outer_running_ = std::exchange(stack.in_native_code, false);
  if (!outer_running_) return;
  auto* const top = static_cast<LoaderFrame*>(PYBIND11_TLS_GET_VALUE(LoaderStackKey()));
  if (top != nullptr && top != outer_beneath_ && top->*LoaderParent() == outer_beneath_) {
    taken_ = top;
    PYBIND11_TLS_REPLACE_VALUE(LoaderStackKey(), outer_beneath_);
  }
}

ScopedLoadersSetAside::~ScopedLoadersSetAside() {
  if (before_greenlet_) {
    // Only where Python can be asked: not before it is running, nor as the
    // finalising interpreter ends the thread.
    if (!Py_IsInitialized() || _Py_IsFinalizing() || !PyGILState_Check()) return;
    FollowGreenletSwitches();
    if (greenlet_imported) MoveBoundCallsLoaderOnTop();
    return;
  }
  if (!outer_running_) return;
  // Not while the finalising interpreter ends the thread.
  if (!_Py_IsFinalizing()) Hub().follow();
  // Loaders others pushed meanwhile and left (a greenlet waiting inside
  // another extension's call), or popped from beneath, stay as they are.
  void* const beneath = PYBIND11_TLS_GET_VALUE(LoaderStackKey());
  if (taken_ != nullptr) {
    static_cast<LoaderFrame*>(taken_)->*LoaderParent() = static_cast<LoaderFrame*>(beneath);
    PYBIND11_TLS_REPLACE_VALUE(LoaderStackKey(), taken_);
  }
  StackState& stack = RunningStack();
  stack.in_native_code = true;
  stack.loaders_beneath = beneath;
}

void ScopedLoadersSetAside::MoveBoundCallsLoaderOnTop() {
  StackState& stack = RunningStack();
  if (!stack.in_native_code) return;
  auto* const top = static_cast<LoaderFrame*>(PYBIND11_TLS_GET_VALUE(LoaderStackKey()));
  // The loader just above the one the bound call's lies on, and the bound
  // call's: unlinked from where it lies, and put back on top.
  LoaderFrame* above = nullptr;
  LoaderFrame* own = top;
  while (own != nullptr && own->*LoaderParent() != stack.loaders_beneath) {
    above = own;
    own = own->*LoaderParent();
  }
  if (own == nullptr || above == nullptr) return;
  above->*LoaderParent() = own->*LoaderParent();
  own->*LoaderParent() = top;
  PYBIND11_TLS_REPLACE_VALUE(LoaderStackKey(), own);
  stack.loaders_beneath = top;
}

ScopedDelivery::ScopedDelivery()
    : outer_(std::exchange(RunningStack().delivery, kUnsharedDelivery)) {
  ++thread_stacks.deliveries;
}

ScopedDelivery::~ScopedDelivery() {
  ThreadStacks& stacks = thread_stacks;
  --stacks.deliveries;
  const uint64_t delivery = std::exchange(stacks.running.delivery, outer_);
  if (delivery != kUnsharedDelivery) stacks.open_deliveries.erase(delivery);
}

bool StartedByADelivery() {
  ThreadStacks& stacks = thread_stacks;
  uint64_t& delivery = stacks.running.started_by_delivery;
  if (delivery == 0) return false;
  if (stacks.open_deliveries.contains(delivery)) return true;
  delivery = 0;
  return false;
}

ScopedCallIntoPython::ScopedCallIntoPython() {
  FollowGreenletSwitches();
  StackState& stack = RunningStack();
  bound_call_ = std::exchange(stack.innermost_bound_call, nullptr);
  called_from_ = std::exchange(stack.frame_python_was_called_from,
                               PyThreadState_Get()->cframe->current_frame);
  registered_count_ = registered_count;
  for (int i = 0; i < registered_count_; ++i) registered_[i] = registered_exchanges[i](nullptr);
}

ScopedCallIntoPython::~ScopedCallIntoPython() {
  // The stack may resume here after switches the hook did not follow; not
  // while the finalising interpreter ends the thread.
  if (!_Py_IsFinalizing()) FollowGreenletSwitches();
  StackState& stack = RunningStack();
  for (int i = 0; i < registered_count_; ++i) registered_exchanges[i](registered_[i]);
  stack.frame_python_was_called_from = called_from_;
  stack.innermost_bound_call = bound_call_;
}

}  // namespace bindings
}  // namespace orbin
