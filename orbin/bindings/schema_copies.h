// Types of the compiled schemas that files of the host's define again in
// Python's protocol-buffer pool. Python's pool finds its own files before
// the compiled ones beneath it, so each such type then exists twice:
// lookups by name give the host's copy, the module's other files refer to
// the compiled one, and messages of one copy do not mix with the other's.
// A type is told by its full name, whatever file defined it: a module
// generated under another include root registers the same types under
// another file name.

#ifndef ORBIN_BINDINGS_SCHEMA_COPIES_H_
#define ORBIN_BINDINGS_SCHEMA_COPIES_H_

#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"

namespace orbin {
namespace bindings {

// A type of the compiled schemas that a file of the pool's own defines, or
// hides: a package of the file's has the type's name, so lookups by that
// name find the package and not the type.
struct TypeCopy {
  std::string host_file;  // the file's name, bytes as registered
  std::string type;       // the full name
  bool hidden = false;
};

// Every type (message, enum, service, extension) of the compiled schema
// files whose name `python_pool` finds in a file of its own, sorted with
// the copies first, then by file, then type. A type defined again stands
// for the types nested in it; where a package of the host's takes a type's
// name, the type is hidden, and those nested in it are named alone where
// the package defines them again. Builds the compiled files of only those
// packages that a file of the pool's own uses. REQUIRES: what
// PythonDefaultPool requires.
std::vector<TypeCopy> FindTypeCopies(const google::protobuf::DescriptorPool& python_pool);

// Issues one RuntimeWarning, at the importer's place, naming the types that
// files registered so far define again or hide, with their files (the first
// few of a long list, and how many more). Only the C++
// implementation of Python's protobuf shares the compiled schemas; with
// another one, or before protobuf is imported, there is nothing to find.
// Looks at the pool's files, not at modules, so a module that another
// thread is importing at that moment counts, and no name of the host's
// needs to be text. Returns false, with the Python error pending, where the
// host made the warning an error. REQUIRES: the interpreter lock is held.
bool WarnOfSchemaTypesDefinedTwice();

}  // namespace bindings
}  // namespace orbin

#endif  // ORBIN_BINDINGS_SCHEMA_COPIES_H_
