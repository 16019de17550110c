/*
 * Checks which interpreter version texts are accepted, and how an import ends when a binder raises
 * a Python error, throws a C++ exception or succeeds. The import tests go through one helper that
 * runs InitModule and turns its outcome into text; two of them then look at sys.modules and at a
 * flag the tests share. Each starts an embedded interpreter first, because the helper and the
 * lookups call into Python.
 */
#include "orbin/bindings/module.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbin/testing/embedded_python.h"

namespace py = pybind11;

namespace orbin {
namespace bindings {
namespace {

struct VersionCase {
  const char* version;
  bool accepted;
};

TEST(InterpreterVersionTest, AcceptsOnlyTheBuiltForMajorMinor) {
  // "3.110" starts with "3.11" but goes on with a digit, so it is another minor version; "3.11rc1"
  // goes on with a letter and passes.
  const VersionCase cases[] = {
      {"3.11", true},         {"3.11.2 (main, ...)", true}, {"3.11+", true},
      {"3.11rc1", true},      {"3.110", false},             {"3.1", false},
      {"2.7.18", false},      {"3.12.0", false},            {"", false},
  };
  for (const VersionCase& c : cases) {
    EXPECT_EQ(IsCompatibleInterpreterVersion(c.version, "3.11"), c.accepted)
        << c.version;
  }
}

void RaiseValueError(const py::module_&) {
  py::exec("raise ValueError('binder broke')");
}

void ThrowStdException(const py::module_&) {
  throw std::runtime_error("plain failure");
}

// Shared by the tests, so each test that reads it sets it to false first.
bool later_binder_ran = false;
void RecordRun(const py::module_& module) {
  later_binder_ran = true;
  module.doc() = "filled";
}

// Builds a throwaway module tree named `name` with the given steps and
// returns the ImportError's text, or "" when the import worked.
std::string ImportErrorOf(const char* name, std::vector<BinderStep> steps) {
  // InitModule returns the module an earlier import made with the same definition, so each call
  // needs a new one. They are kept for good, and growing the vector does not move them.
  static std::vector<std::unique_ptr<PyModuleDef>> defs;
  defs.push_back(std::make_unique<PyModuleDef>());
  defs.back()->m_name = name;
  const char* const tree[] = {"leaf", "other"};
  PyObject* module = InitModule(defs.back().get(), tree, steps);
  if (module != nullptr) {
    Py_DECREF(module);
    return "";
  }
  // Takes over the pending error, which leaves none set for the Python calls that follow.
  py::error_already_set error;
  EXPECT_TRUE(error.matches(PyExc_ImportError));
  return py::str(error.value()).cast<std::string>();
}

TEST(ModuleEntryTest, BinderPythonErrorBecomesImportErrorAndStopsTheRest) {
  testing::EmbeddedPython python;
  later_binder_ran = false;
  const std::string text = ImportErrorOf(
      "probe_python_error", {{"leaf", RaiseValueError}, {"other", RecordRun}});
  EXPECT_THAT(text, ::testing::StartsWith("ValueError: binder broke"));
  EXPECT_FALSE(later_binder_ran);
  // The refused import's tree is reachable from nowhere.
  py::dict modules = py::module_::import("sys").attr("modules");
  EXPECT_FALSE(modules.contains("probe_python_error.leaf"));
}

TEST(ModuleEntryTest, BinderStdExceptionBecomesImportErrorWithItsText) {
  testing::EmbeddedPython python;
  EXPECT_EQ(ImportErrorOf("probe_std_error", {{"leaf", ThrowStdException}}),
            "plain failure");
}

TEST(ModuleEntryTest, SubmodulesAreImportableAndFilledInOrder) {
  testing::EmbeddedPython python;
  later_binder_ran = false;
  // No step names "leaf", so it exists only through the tree and its doc stays None.
  EXPECT_EQ(ImportErrorOf("probe_ok", {{"other", RecordRun}}), "");
  EXPECT_TRUE(later_binder_ran);
  py::dict modules = py::module_::import("sys").attr("modules");
  py::object other = modules["probe_ok.other"];
  EXPECT_EQ(py::str(other.attr("__doc__")).cast<std::string>(), "filled");
  EXPECT_TRUE(modules["probe_ok.leaf"].attr("__doc__").is_none());
}

}  // namespace
}  // namespace bindings
}  // namespace orbin
