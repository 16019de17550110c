/*
 * Checks the build's schema list against the source tree for names and order, and against the
 * generated pool for packages.
 */
#include "orbin/bindings/schema_files.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "gtest/gtest.h"

namespace orbin {
namespace bindings {
namespace {

using google::protobuf::DescriptorPool;

// The build reads packages from the files' text: it must agree with protoc.
TEST(CompiledSchemaFilesTest, ListEveryFileOfTheTreeWithItsPackage) {
  const std::filesystem::path root = std::filesystem::path(ORBIN_SOURCE_DIR) / "schemas";
  std::vector<std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() == ".proto") {
      // Registered names are relative to the root with forward slashes: root/a/b.proto gives
      // "a/b.proto".
      tree.push_back(entry.path().lexically_relative(root).generic_string());
    }
  }
  // Directory iteration has no specified order, while the list is sorted by path.
  std::sort(tree.begin(), tree.end());
  std::vector<std::string> listed;
  for (const SchemaFile& file : CompiledSchemaFiles()) {
    listed.push_back(file.path);
    const auto* compiled = DescriptorPool::generated_pool()->FindFileByName(file.path);
    // Stops here on null, since the next line dereferences it.
    ASSERT_NE(compiled, nullptr) << file.path;
    EXPECT_EQ(compiled->package(), file.package) << file.path;
  }
  // Compares whole sequences, so a missing, extra, repeated or misplaced entry fails.
  EXPECT_EQ(listed, tree);
}

}  // namespace
}  // namespace bindings
}  // namespace orbin
