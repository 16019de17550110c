// Schema files that the host's own generated modules put into Python's
// protocol-buffer pool before the module loaded. Python's pool looks at its
// own files before the compiled ones beneath it, so each type of such a file
// then exists twice: lookups by name give the host's copy, the module's other
// files refer to the compiled one, and messages of one copy do not mix with
// the other's.

#ifndef ORBIN_BINDINGS_SCHEMA_COPIES_H_
#define ORBIN_BINDINGS_SCHEMA_COPIES_H_

namespace orbin {
namespace bindings {

// Issues one RuntimeWarning naming every compiled schema file that a module
// in sys.modules registered as a copy of its own. Only the C++
// implementation of Python's protobuf shares the compiled schemas; with
// another one, or before protobuf is imported, there is nothing to find.
// Costs a look at each module's namespace when protobuf is imported.
// Returns false, with the Python error pending, where the host made the
// warning an error. REQUIRES: the interpreter lock is held.
bool WarnOfSchemaFilesRegisteredTwice();

}  // namespace bindings
}  // namespace orbin

#endif  // ORBIN_BINDINGS_SCHEMA_COPIES_H_
