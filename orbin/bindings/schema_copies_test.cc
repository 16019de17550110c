#include "orbin/bindings/schema_copies.h"

#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace orbin {
namespace bindings {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptorProto;
using ::testing::ElementsAreArray;
using ::testing::FieldsAre;

struct CopiesCase {
  const char* name;
  std::vector<const char*> host_files;  // text FileDescriptorProtos, built in order
  std::vector<TypeCopy> copies;
};

class FindTypeCopiesTest : public ::testing::TestWithParam<CopiesCase> {};

// A pool over the generated one, as Python's default pool is.
TEST_P(FindTypeCopiesTest, NamesTheSchemaTypesOfTheHostsFiles) {
  DescriptorPool python_pool(DescriptorPool::generated_pool());
  for (const char* text : GetParam().host_files) {
    FileDescriptorProto proto;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &proto));
    ASSERT_NE(python_pool.BuildFile(proto), nullptr) << text;
  }
  std::vector<::testing::Matcher<const TypeCopy&>> expected;
  for (const TypeCopy& copy : GetParam().copies) {
    expected.push_back(FieldsAre(copy.host_file, copy.type, copy.hidden));
  }
  EXPECT_THAT(FindTypeCopies(python_pool), ElementsAreArray(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Pools, FindTypeCopiesTest,
    ::testing::Values(
        CopiesCase{"None", {}, {}},
        CopiesCase{"OtherRoot",
                   {R"(name: "date.proto" package: "varnel.type" message_type { name: "Date" })"},
                   {{"date.proto", "varnel.type.Date"}}},
        CopiesCase{"SameNameBesideOwnTypes",
                   {R"(name: "apps/vessa/orbin/proto/invalidations.proto" package: "orbin"
                       message_type { name: "TellanToken" } message_type { name: "Own" }
                       enum_type { name: "OwnKind" value { name: "OWN_KIND" number: 0 } })"},
                   {{"apps/vessa/orbin/proto/invalidations.proto", "orbin.TellanToken"}}},
        // Types of the host's own in a schema package, or in one within it.
        CopiesCase{"OwnTypesInASchemaPackage",
                   {R"(name: "mine.proto" package: "varnel.type" message_type { name: "Mine" })",
                    R"(name: "sub.proto" package: "orbin.sub" message_type { name: "Date" })"},
                   {}},
        // A message whose full name is a schema package's: beneath it,
        // a schema type's name.
        CopiesCase{"MessageNamedAsAPackage",
                   {R"(name: "nest.proto" package: "varnel"
                       message_type { name: "type" nested_type { name: "Date" } })"},
                   {{"nest.proto", "varnel.type.Date"}}},
        // A package named as a schema message (or within one so named)
        // hides it from lookups by name, and may define its nested types
        // again.
        CopiesCase{"PackageNamedAsAMessage",
                   {R"(name: "details.proto" package: "logs_proto.MessageDetails"
                       message_type { name: "Type" })",
                    R"(name: "empty.proto" package: "varnel.type.Date")",
                    R"(name: "inner.proto" package: "vessa.lx.Item.inner"
                       message_type { name: "Own" })"},
                   {{"details.proto", "logs_proto.MessageDetails.Type"},
                    {"details.proto", "logs_proto.MessageDetails", true},
                    {"empty.proto", "varnel.type.Date", true},
                    {"inner.proto", "vessa.lx.Item", true}}}),
    [](const ::testing::TestParamInfo<CopiesCase>& info) { return info.param.name; });

}  // namespace
}  // namespace bindings
}  // namespace orbin
