#include "orbin/bindings/schema_files.h"

namespace orbin {
namespace bindings {

absl::Span<const SchemaFile> CompiledSchemaFiles() {
  static constexpr SchemaFile kFiles[] = {
// Written by the build (cmake/SchemaPackages.cmake).
#include "orbin_schema_packages.inc"
  };
  return kFiles;
}

}  // namespace bindings
}  // namespace orbin
