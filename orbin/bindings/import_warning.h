// Warnings issued while a module initialises, placed where warnings.warn
// would place a warning of the code that ran the import: its file, line and
// module, so that the host sees where it came from and can filter it by
// module. Frames of the standard library are passed over: the import
// machinery's own (importlib, frozen or not, including import_module and
// reload), and those of helpers that run an import for the host's code (a
// thread's bootstrap, an executor's worker, pkgutil).

#ifndef ORBIN_BINDINGS_IMPORT_WARNING_H_
#define ORBIN_BINDINGS_IMPORT_WARNING_H_

#include <Python.h>

#include <string_view>

namespace orbin {
namespace bindings {

// Issues `text` (UTF-8; other bytes show escaped) as a warning of `category`
// at the importer's place, or as module `imported`'s own (its name as file
// and module, no line) where no Python code outside the standard library
// runs the import. Returns false,
// with the Python error pending, where the host made the warning an error.
// REQUIRES: the interpreter lock is held.
bool WarnImporter(PyObject* category, const char* imported, std::string_view text);

}  // namespace bindings
}  // namespace orbin

#endif  // ORBIN_BINDINGS_IMPORT_WARNING_H_
