/*
 * Wraps CPython and pybind11 calls so that a Python failure reaches C++ as an exception and, when
 * a module is created, goes back to Python as the error indicator. Attribute access, truth tests
 * and number conversions pass through bindings::RunPython, since they may run the host's code.
 * MakeModule lets init fill the new module and calls reset if that fails. The interpreter lock
 * must be held on entry, as the functions touch Python objects directly.
 */
#include "windows/host_calls.h"

#include <pybind11/eval.h>

#include "orbin/bindings/main_interpreter.h"
#include "port/c_locale.h"

namespace py = pybind11;

namespace orbin {
namespace windows {

py::object BindRaiseWindowsError() {
  const py::module_ winwrap = py::module_::import("windows.winwrap");
  if (!py::hasattr(winwrap, "RaiseWindowsError")) {
    throw py::import_error("windows.winwrap has no function RaiseWindowsError");
  }
  py::object raiser = winwrap.attr("RaiseWindowsError");
  if (!PyCallable_Check(raiser.ptr())) {
    throw py::type_error("windows.winwrap.RaiseWindowsError is not callable");
  }
  return raiser;
}

void RaiseWindowsError(const py::object& raiser, int error) {
  // An exception from the raiser leaves here; the lines below run only if it returned normally.
  Discard(bindings::CallPython(raiser, error));
  // The tuple becomes the constructor's arguments, so OSError picks its subclass from the number:
  // ENOENT gives FileNotFoundError.
  PyErr_SetObject(PyExc_OSError,
                  py::make_tuple(error, py::str(port::CLocaleStrerror(error))).ptr());
  throw py::error_already_set();
}

bindings::PythonError TranslatedError(std::exception_ptr exception) {
  // pybind11's default translator sets the error indicator (it runs no
  // Python code); taking it back out normalises it, which may.
  py::detail::translate_exception(std::move(exception));
  return bindings::PythonError::Fetch();
}

py::object GetAttr(py::handle object, const char* name) {
  PyObject* value =
      bindings::RunPython([&] { return PyObject_GetAttrString(object.ptr(), name); });
  // Taking the error normalises it, which may run Python code.
  if (value == nullptr) throw bindings::RunPython([] { return py::error_already_set(); });
  return py::reinterpret_steal<py::object>(value);
}

void SetAttr(py::handle object, const char* name, py::handle value) {
  const int failed =
      bindings::RunPython([&] { return PyObject_SetAttrString(object.ptr(), name, value.ptr()); });
  if (failed != 0) throw bindings::RunPython([] { return py::error_already_set(); });
}

py::object ForwardingFunction(const char* module_name, const char* qualified_name,
                              const char* name, py::cpp_function native) {
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  // The def statement copies this name into the function's __module__.
  scope["__name__"] = module_name;
  // Must come before the move below, which leaves native empty.
  bindings::FollowSwitchesOnEntry(native);
  // The function finds _native in its globals, which are this dict, so the function keeps the
  // native callable alive.
  scope["_native"] = std::move(native);
  py::exec(std::string("def ") + name + "(*args, **kwargs):\n    return _native(*args, **kwargs)\n",
           scope);
  py::object function = scope[name];
  function.attr("__qualname__") = qualified_name;
  return function;
}

PyObject* MakeModule(const char* name, const char* doc, PyModuleDef* def,
                     void (*init)(py::module_&), void (*reset)()) {
  const std::string qualified_name = std::string("windows.") + name;
  return bindings::MainInterpreterModule(qualified_name.c_str(), def, [&]() -> PyObject* {
    try {
      py::module_ module = py::module_::create_extension_module(name, doc, def);
      init(module);
      bindings::FollowSwitchesOnEntry(module);
      return module.release().ptr();
    } catch (py::error_already_set& error) {
      // Runs before the error is restored, so cleanup does not work with an error already pending.
      reset();
      error.restore();
    } catch (py::builtin_exception& error) {
      reset();
      error.set_error();
    } catch (const std::exception& error) {
      reset();
      // The two types caught above also derive from std::exception, so this handler has to stay
      // last or they would lose their Python type.
      PyErr_SetString(PyExc_ImportError, error.what());
    }
    return nullptr;
  });
}

std::string FsEncode(py::handle text) {
  PyObject* encoded = nullptr;
  // A path-like object's __fspath__ is Python code.
  if (bindings::RunPython([&] { return PyUnicode_FSConverter(text.ptr(), &encoded); }) == 0) {
    throw py::error_already_set();
  }
  // The converter returned a new bytes reference, which is taken over here and freed after the
  // copy.
  return std::string(py::reinterpret_steal<py::bytes>(encoded));
}

py::str FsDecode(std::string_view bytes) {
  PyObject* decoded =
      PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

bool TruthOf(py::handle value) {
  const int truth = bindings::RunPython([&] { return PyObject_IsTrue(value.ptr()); });
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

int64_t HandleValue(py::handle value) {
  PyObject* number = nullptr;
  PyNumberMethods* methods = Py_TYPE(value.ptr())->tp_as_number;
  if (PyLong_Check(value.ptr()) || PyIndex_Check(value.ptr())) {
    // __index__ is preferred because it is exact; __int__ may drop a fraction.
    number = bindings::RunPython([&] { return PyNumber_Index(value.ptr()); });
  } else if (methods != nullptr && methods->nb_int != nullptr) {
    // A float comes here and is truncated, 3.7 to 3. A str has no nb_int, so "12" is refused
    // although int("12") would work.
    number = bindings::RunPython([&] { return PyNumber_Long(value.ptr()); });
  } else {
    throw py::type_error("an integer is required");
  }
  if (number == nullptr) throw py::error_already_set();
  const py::object owned = py::reinterpret_steal<py::object>(number);
  const long long result = PyLong_AsLongLong(owned.ptr());
  // -1 is also a valid value, so only the error indicator tells it from an overflow.
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

}  // namespace windows
}  // namespace orbin
