// The schema files compiled into the module, each with its package, as the
// build read them from the schema tree. Code can tell a file's package from
// here without building the file's descriptors, which costs about a quarter
// of a millisecond a file.

#ifndef ORBIN_BINDINGS_SCHEMA_FILES_H_
#define ORBIN_BINDINGS_SCHEMA_FILES_H_

#include "absl/types/span.h"

namespace orbin {
namespace bindings {

struct SchemaFile {
  const char* path;     // below the schema root: the name it is registered under
  const char* package;  // "" for a file that declares none
};

// Every compiled schema file, sorted by path.
absl::Span<const SchemaFile> CompiledSchemaFiles();

}  // namespace bindings
}  // namespace orbin

#endif  // ORBIN_BINDINGS_SCHEMA_FILES_H_
