#include "orbin/bindings/schema_copies.h"

#include <Python.h>

#include <algorithm>
#include <exception>
#include <tuple>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "orbin/bindings/import_warning.h"
#include "orbin/bindings/python_descriptor_pool.h"
#include "orbin/bindings/schema_files.h"

namespace orbin {
namespace bindings {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// The file of `pool`'s own that defines `name` (a type or a package), or
// null where the name is nowhere or only in a pool beneath. Asking about a
// package builds no file beneath: the generated pool finds files by the
// types they define, not by their packages.
const FileDescriptor* OwnFileDefining(const DescriptorPool& pool, const std::string& name) {
  const FileDescriptor* const found = pool.FindFileContainingSymbol(name);
  return found != nullptr && found->pool() == &pool ? found : nullptr;
}

// Whether `name`, found in `file`, is the file's package or one enclosing
// it rather than a type: a type's name is longer than its file's package.
bool IsPackageOf(const FileDescriptor& file, absl::string_view name) {
  const absl::string_view package = file.package();
  return absl::StartsWith(package, name) &&
         (package.size() == name.size() || package[name.size()] == '.');
}

std::vector<std::string> NestedTypes(const Descriptor& message) {
  std::vector<std::string> types;
  for (int i = 0; i < message.nested_type_count(); ++i) {
    types.push_back(message.nested_type(i)->full_name());
  }
  for (int i = 0; i < message.enum_type_count(); ++i) {
    types.push_back(message.enum_type(i)->full_name());
  }
  for (int i = 0; i < message.extension_count(); ++i) {
    types.push_back(message.extension(i)->full_name());
  }
  return types;
}

std::vector<std::string> TopLevelTypes(const FileDescriptor& file) {
  std::vector<std::string> types;
  for (int i = 0; i < file.message_type_count(); ++i) {
    types.push_back(file.message_type(i)->full_name());
  }
  for (int i = 0; i < file.enum_type_count(); ++i) types.push_back(file.enum_type(i)->full_name());
  for (int i = 0; i < file.service_count(); ++i) types.push_back(file.service(i)->full_name());
  for (int i = 0; i < file.extension_count(); ++i) {
    types.push_back(file.extension(i)->full_name());
  }
  return types;
}

// A warning names this many files, and this many types of each, at most:
// a host that copied every schema file would get a line of pages.
constexpr size_t kFilesNamed = 5;
constexpr size_t kTypesNamedPerFile = 5;

// The first `shown` of `names`, then "and N more", joined by `separator`.
std::string FirstOf(const std::vector<std::string>& names, size_t shown,
                    absl::string_view separator) {
  if (names.size() <= shown) return absl::StrJoin(names, separator);
  return absl::StrCat(absl::StrJoin(names.begin(), names.begin() + shown, separator),
                      separator, "and ", names.size() - shown, " more");
}

// "\"date.proto\" (varnel.type.Date); \"other.proto\" (a.B, a.C)", from
// copies sorted by file. Quoted, so that an empty name shows.
std::string CopiesByFile(std::vector<TypeCopy>::const_iterator copy,
                         std::vector<TypeCopy>::const_iterator end) {
  std::vector<std::string> files;
  while (copy != end) {
    std::vector<std::string> types;
    const std::string& file = copy->host_file;
    for (; copy != end && copy->host_file == file; ++copy) types.push_back(copy->type);
    files.push_back(
        absl::StrCat("\"", file, "\" (", FirstOf(types, kTypesNamedPerFile, ", "), ")"));
  }
  return FirstOf(files, kFilesNamed, "; ");
}

// The warning: what the copies do, then what the hidden types do, from
// copies sorted with the hidden types last.
std::string CopiesText(const std::vector<TypeCopy>& copies) {
  const auto first_hidden = std::find_if(copies.begin(), copies.end(),
                                         [](const TypeCopy& copy) { return copy.hidden; });
  std::vector<std::string> parts;
  if (first_hidden != copies.begin()) {
    parts.push_back(absl::StrCat(
        "files registered by the time orbin was imported define types of its schemas again: ",
        CopiesByFile(copies.begin(), first_hidden),
        ". Python's protocol-buffer pool now holds each of these types twice, and messages of "
        "the two copies do not mix; use orbin's schemas alone, or import modules generated from "
        "its schema root only after orbin."));
  }
  if (first_hidden != copies.end()) {
    parts.push_back(absl::StrCat(
        "files registered by the time orbin was imported declare packages named as types of its "
        "schemas: ",
        CopiesByFile(first_hidden, copies.end()),
        ". Python's protocol-buffer pool finds the package by each of these names, never the "
        "type; rename the packages."));
  }
  return absl::StrJoin(parts, " Also, ");
}

bool WarnOfCopies() {
  const DescriptorPool* const python_pool = PythonDefaultPool();
  if (python_pool == nullptr) return true;
  const std::vector<TypeCopy> copies = FindTypeCopies(*python_pool);
  if (copies.empty()) return true;
  return WarnImporter(PyExc_RuntimeWarning, "orbin", CopiesText(copies));
}

// Adds each of the compiled `types` that a file of `python_pool`'s own
// defines or hides. Where a package of the host's has a compiled type's
// name, the type's own members may be defined there again: looks at those
// too.
void AddCopies(const DescriptorPool& python_pool, const std::vector<std::string>& types,
               std::vector<TypeCopy>& copies) {
  for (const std::string& type : types) {
    const FileDescriptor* const own = OwnFileDefining(python_pool, type);
    if (own == nullptr) continue;
    const bool hidden = IsPackageOf(*own, type);
    copies.push_back({own->name(), type, hidden});
    if (!hidden) continue;
    if (const Descriptor* const message =
            DescriptorPool::generated_pool()->FindMessageTypeByName(type)) {
      AddCopies(python_pool, NestedTypes(*message), copies);
    }
  }
}

}  // namespace

std::vector<TypeCopy> FindTypeCopies(const DescriptorPool& python_pool) {
  std::vector<TypeCopy> copies;
  for (const SchemaFile& schema : CompiledSchemaFiles()) {
    // Only a package that a file of the pool's own declares (or one within
    // it) can hold a copy; asking first spares building the compiled files
    // of every other package.
    if (*schema.package != '\0' && OwnFileDefining(python_pool, schema.package) == nullptr) {
      continue;
    }
    const FileDescriptor* const compiled =
        DescriptorPool::generated_pool()->FindFileByName(schema.path);
    if (compiled != nullptr) AddCopies(python_pool, TopLevelTypes(*compiled), copies);
  }
  std::sort(copies.begin(), copies.end(), [](const TypeCopy& a, const TypeCopy& b) {
    return std::tie(a.hidden, a.host_file, a.type) < std::tie(b.hidden, b.host_file, b.type);
  });
  return copies;
}

bool WarnOfSchemaTypesDefinedTwice() {
  // The warning's display may import orbin itself (a hook that forwards it
  // somewhere): that import, inside this one, does not warn again, which
  // would call the hook again without end.
  static bool warning = false;  // guarded by the interpreter lock
  if (warning) return true;
  struct Warning {
    Warning() { warning = true; }
    ~Warning() { warning = false; }
  } in_warning;
  std::string failure;
  try {
    return WarnOfCopies();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  PyErr_SetString(PyExc_ImportError, failure.c_str());
  return false;
}

}  // namespace bindings
}  // namespace orbin
