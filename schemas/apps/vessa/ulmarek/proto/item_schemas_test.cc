// Wire behaviour of the sharing, approval, suggestion, item, change-feed and
// related schemas: encodings, closed enums, unknown fields, declaration versus
// number order, packed input, maps, oneofs, defaults and required fields.

#include <memory>
#include <string>
#include <vector>

#include "apps/vessa/ulmarek/proto/approval.pb.h"
#include "apps/vessa/ulmarek/proto/capability_checking.pb.h"
#include "apps/vessa/ulmarek/proto/change.pb.h"
#include "apps/vessa/ulmarek/proto/item.pb.h"
#include "apps/vessa/ulmarek/proto/item_suggest.pb.h"
#include "apps/vessa/ulmarek/proto/local_property.pb.h"
#include "apps/vessa/ulmarek/proto/permission.pb.h"
#include "apps/vessa/ulmarek/proto/reset_cache.pb.h"
#include "apps/vessa/ulmarek/proto/revision.pb.h"
#include "apps/vessa/ulmarek/proto/user_pref.pb.h"
#include "apps/framework/data/caching_annotations.pb.h"
#include "frameworks/client/data/data_annotation.pb.h"
#include "java/com/varnel/apps/lattix/lattix.pb.h"
#include "storage/stelvar/annotations/proto/semantic_annotations.pb.h"
#include "google/protobuf/arena.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/message.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "orbin/testing/proto_wire.h"

namespace vessa {
namespace lx {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using orbin::testing::Hex;
using orbin::testing::HexBytes;
using orbin::testing::SerializeDeterministic;

// Builds an empty message from its schema name at run time, which lets one parameterised test
// cover many types. The name is relative to vessa.lx, and a nested type is written with dots, as
// in "UserPref.Key" or "ApprovalEvent.DecisionEvent". The prototype stays with the factory, while
// the message made by New() is on the heap and belongs to the caller. The result is null when the
// pool has no such type.
std::unique_ptr<Message> NewMessage(const std::string& name) {
  const Descriptor* descriptor =
      DescriptorPool::generated_pool()->FindMessageTypeByName("vessa.lx." +
                                                              name);
  // GetPrototype needs a real descriptor, so a mistyped name has to stop here. WireTest and
  // DefaultTest then report the null through ASSERT_NE.
  if (descriptor == nullptr) return nullptr;
  return std::unique_ptr<Message>(
      MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

// Writes the message without requiring its required fields. Many cases leave such fields unset on
// purpose, and the checking serialisers treat that as an error. If writing fails, the failure is
// recorded and the test goes on with what is in the string.
std::string Serialize(const Message& message) {
  std::string out;
  EXPECT_TRUE(message.SerializePartialToString(&out));
  return out;
}

// ---------------------------------------------------------------------------
// Parse then serialise: what a message keeps, where it writes it back, and
// whether its required fields are all there.

struct WireCase {
  // Type name as NewMessage takes it, without the vessa.lx prefix.
  const char* type;
  // Wire bytes as hex pairs. A tag is the field number times 8 plus the wire type, so 08 is field
  // 1 as a varint and 1a is field 3 as a length-delimited value.
  const char* input;
  // Bytes expected after one parse and one write. They equal the input when it is already in the
  // form the serialiser produces, and differ when fields are reordered, merged, normalised or
  // moved to the unknown fields.
  const char* output;
  // True when the required fields are set, in the message itself and in the sub-messages present.
  // It doubles as the expected result of ParseFromString.
  bool initialized;
};

// Lets GoogleTest name the failing case by its type and input. It is found by argument-dependent
// lookup, so it has to stay in the same namespace as WireCase.
void PrintTo(const WireCase& c, std::ostream* os) {
  *os << c.type << " [" << c.input << "]";
}

class WireTest : public testing::TestWithParam<WireCase> {};

// Runs one row in two steps: a lenient parse whose result is written back and compared, then a
// strict parse into a second message. A row therefore pins down both the bytes that survive and
// the state of the required fields.
TEST_P(WireTest, ParsesAndWritesBack) {
  const WireCase& c = GetParam();
  std::unique_ptr<Message> message = NewMessage(c.type);
  ASSERT_NE(message, nullptr) << c.type;
  // The partial parse accepts input that lacks required fields, so a failure here means malformed
  // bytes. It must succeed before the written form says anything about the row.
  ASSERT_TRUE(message->ParsePartialFromString(HexBytes(c.input)));
  // Both sides go through Hex, so the spacing used in the table has no effect. Serialize does not
  // ask for deterministic map order. The rows with map fields therefore end up with a single
  // entry; a row with two different keys could come out in either order.
  EXPECT_EQ(Hex(Serialize(*message)), Hex(HexBytes(c.output)));
  EXPECT_EQ(message->IsInitialized(), c.initialized);
  // The checking parse agrees with the initialisation check.
  std::unique_ptr<Message> checked = NewMessage(c.type);
  // The same bytes have already parsed leniently, so a false result here can come only from a
  // missing required field.
  EXPECT_EQ(checked->ParseFromString(HexBytes(c.input)), c.initialized);
}

// A closed enum does not take an undeclared number: the value goes to the unknown fields, which
// are written after the known ones. In the first row, 08 00 carries status 0, so 1a 01 78 comes
// out first and the required status stays unset, hence false. The same happens with 8b 02, which
// is 11 + 2 * 128 = 267. The tag 80 01 is 128, so field 16 as a varint.
INSTANTIATE_TEST_SUITE_P(
    Sharing, WireTest,
    testing::Values(
        // Out-of-range status: unknown field 1, written after the rest.
        WireCase{"ListPermissionsResponse", "08 00 1a 01 78", "1a 01 78 08 00",
                 false},
        WireCase{"ListPermissionsResponse", "08 8b 02", "08 8b 02", false},
        WireCase{"ListPermissionsResponse", "08 01 12 00", "08 01 12 00", true},
        WireCase{"Permission", "30 09 08 01", "08 01 30 09", true},
        // Type 3 is a grantee kind; 0 and 6 are not.
        WireCase{"Permission", "08 03 12 01 61", "08 03 12 01 61", true},
        WireCase{"Permission", "08 06 12 01 61", "12 01 61 08 06", true},
        WireCase{"Permission", "08 00 12 01 61", "12 01 61 08 00", true},
        WireCase{"Permission", "80 01 00", "80 01 00", true},
        WireCase{"Permission", "80 01 04 08 01", "08 01 80 01 04", true},
        WireCase{"Permission", "", "", true},
        WireCase{"InsertPermissionRequest", "0a 01 61 10 01", "0a 01 61 10 01",
                 false},
        WireCase{"InsertPermissionRequest", "0a 01 61 10 01 18 08",
                 "0a 01 61 10 01 18 08", false},
        WireCase{"InsertPermissionRequest", "0a 00 10 07 18 05",
                 "0a 00 10 07 18 05", true},
        WireCase{"ListPermissionsWithOptions", "08 05", "08 05", true},
        WireCase{"ListPermissionsWithOptions", "1a 00", "1a 00", false},
        WireCase{"ListPermissionsWithOptions", "1a 02 0a 00", "1a 02 0a 00",
                 true},
        WireCase{"ListPermissionsDeltaResponse", "08 01 12 02 18 01",
                 "08 01 12 02 18 01", false},
        WireCase{"ListPermissionsDeltaResponse", "08 01 12 02 08 04",
                 "08 01 12 02 08 04", true},
        WireCase{"DeltaPermission", "08 05", "08 05", false},
        WireCase{"ListPermissionsResponseInternal", "12 01 61", "12 01 61",
                 true},
        WireCase{"ListPermissionsResponseInternal", "0a 00", "0a 00", false},
        WireCase{"DeletePermissionRequest", "0a 01 61", "0a 01 61", false},
        WireCase{"MutatePermissionResponse", "12 00 08 02", "08 02 12 00",
                 true}));

// The rows cover merging, normalising and repetition. For ApprovalEvent, three copies of field 4
// become one: the first sets subfield 2 to 61, the second adds an empty subfield 3, and the third
// overwrites subfield 2 with 62, giving five bytes. The enum varint 82 80 80 80 10 is 2^32 + 2,
// which is cut to 32 bits and read as 2. A bool sent as 2 is written as 1. A map entry that lacks
// its key or value is written back with both, using empty defaults.
INSTANTIATE_TEST_SUITE_P(
    Approval, WireTest,
    testing::Values(
        WireCase{"Approval", "38 09 0a 01 61", "0a 01 61 38 09", true},
        // 4 is DECLINED for an approval but no decision of a reviewer.
        WireCase{"Approval", "38 04 40 01", "38 04 40 01", true},
        WireCase{"ReviewerDecision", "10 04 1a 00", "1a 00 10 04", true},
        WireCase{"ReviewerDecision", "10 03 1a 00", "10 03 1a 00", true},
        // The decision out of range stays with its reviewer decision.
        WireCase{"Approval", "1a 02 10 04 38 01", "1a 02 10 04 38 01", true},
        // Declared out of number order, written in number order.
        WireCase{"Approval", "62 01 61 58 01", "58 01 62 01 61", true},
        WireCase{"ReviewerDecision", "22 00 1a 00", "1a 00 22 00", true},
        WireCase{"ApprovalEvent.DecisionEvent", "1a 00 12 01 61 0a 00",
                 "0a 00 12 01 61 1a 00", true},
        // Not a oneof: both events are kept.
        WireCase{"ApprovalEvent", "42 00 2a 00", "2a 00 42 00", true},
        // A second decision event merges into the first.
        WireCase{"ApprovalEvent", "22 03 12 01 61 22 02 1a 00 22 03 12 01 62",
                 "22 05 12 01 62 1a 00", true},
        WireCase{"Approval", "30 02", "30 01", true},
        WireCase{"ApprovalEvent.CreateEvent", "1a 01 61 1a 01 61 1a 00",
                 "1a 01 61 1a 01 61 1a 00", true},
        WireCase{"ApprovalEvent.CommentEvent", "0a 02 ff fe", "0a 02 ff fe",
                 true},
        WireCase{"ApprovalQueryResponse", "08 8b 02 1a 01 61", "1a 01 61 08 8b 02",
                 true},
        WireCase{"ApprovalQueryResponse", "1a 01 61 08 8a 02", "08 8a 02 1a 01 61",
                 true},
        // Map entries: the later value for a key replaces the earlier one.
        WireCase{"ApprovalFindByIdsResponse",
                 "12 08 0a 01 61 12 03 0a 01 78 12 08 0a 01 61 12 03 12 01 79",
                 "12 08 0a 01 61 12 03 12 01 79", true},
        WireCase{"ApprovalFindByIdsResponse", "12 02 12 00",
                 "12 04 0a 00 12 00", true},
        WireCase{"ApprovalFindByIdsResponse", "12 03 0a 01 61",
                 "12 05 0a 01 61 12 00", true},
        WireCase{"ApprovalFindByIdsRequest", "12 01 61 12 01 62",
                 "12 01 61 12 01 62", true},
        WireCase{"ApprovalEventQueryRequest", "12 01 61 12 01 62", "12 01 62",
                 true},
        WireCase{"CreateApprovalRequest", "42 00 3a 01 62 2a 01 63 0a 01 61",
                 "0a 01 61 2a 01 63 3a 01 62 42 00", true},
        WireCase{"CreateApprovalRequest", "22 01 61 3a 01 63 22 01 62",
                 "22 01 61 22 01 62 3a 01 63", true},
        WireCase{"MutateApprovalResponse", "08 00 22 01 61", "22 01 61 08 00",
                 true},
        WireCase{"RecordApprovalDecisionRequest", "28 04 3a 00", "3a 00 28 04",
                 true},
        WireCase{"RecordApprovalDecisionRequest", "28 82 80 80 80 10", "28 02",
                 true},
        WireCase{"CancelApprovalRequest", "20 ff ff ff ff ff ff ff ff ff 01",
                 "20 ff ff ff ff ff ff ff ff ff 01", true},
        WireCase{"ChangeApprovalReviewersRequest", "32 00 32 02 0a 00",
                 "32 00 32 02 0a 00", true},
        // A known number with the wrong wire type is an unknown field.
        WireCase{"CancelApprovalRequest", "08 01 12 01 61", "12 01 61 08 01",
                 true}));

// A repeated oneof member is merged, while a different member replaces the earlier one: two copies
// of Justification field 3 join into 1a 05, but field 4 after field 3 leaves just 22 00. Scenario
// numbers show the closed enum at work. 2b is 43, which is declared, so field 3 stays ahead of
// field 5; 03 and 27 (39) are not, so they move behind it. Unknown values keep their order of
// arrival, as 18 03 18 00 shows.
INSTANTIATE_TEST_SUITE_P(
    Suggestion, WireTest,
    testing::Values(
        // Of two members, the later one is kept.
        WireCase{"Justification", "1a 00 22 00", "22 00", true},
        WireCase{"Justification", "1a 02 08 01 1a 03 12 01 61",
                 "1a 05 08 01 12 01 61", true},
        WireCase{"Justification", "28 ff ff ff ff ff ff ff ff ff 01",
                 "28 ff ff ff ff ff ff ff ff ff 01", true},
        WireCase{"Justification", "12 00 12 02 08 02", "12 00 12 02 08 02",
                 true},
        WireCase{"Justification", "3a 00 32 00", "32 00 3a 00", true},
        WireCase{"Justification", "2a 00", "2a 00", true},
        WireCase{"Action", "", "", true},
        WireCase{"Action", "1a 00 2a 00", "2a 00", true},
        WireCase{"Action", "12 02 0a 00 12 04 0a 02 0a 00",
                 "12 06 0a 00 0a 02 0a 00", true},
        WireCase{"Action", "08 01 1a 00", "1a 00 08 01", true},
        WireCase{"Action.Open", "08 01 12 00", "08 01 12 00", true},
        WireCase{"DocumentViewAction", "12 02 0a 00", "12 02 0a 00", true},
        WireCase{"DocumentViewAction", "12 04 0a 02 08 01", "12 04 0a 02 08 01",
                 true},
        WireCase{"DocumentViewAction", "08 01 12 00", "12 00 08 01", true},
        WireCase{"DocumentShareAction", "18 09 2a 00", "2a 00 18 09", true},
        WireCase{"DocumentShareAction", "18 03 18 00 12 00",
                 "12 00 18 03 18 00", true},
        WireCase{"DocumentNotavoAction.DocumentNotavoSubAction", "0a 00 12 00",
                 "12 00", true},
        WireCase{"CalendarEventAction", "20 ff ff ff ff ff ff ff ff ff 01",
                 "20 ff ff ff ff ff ff ff ff ff 01", true},
        WireCase{"ClientInfo", "08 09 40 02", "40 02 08 09", true},
        WireCase{"ClientInfo", "18 2b 2a 01 61", "18 2b 2a 01 61", true},
        WireCase{"ClientInfo", "18 03 2a 01 61", "2a 01 61 18 03", true},
        WireCase{"ClientInfo", "18 27 2a 01 61", "2a 01 61 18 27", true},
        WireCase{"ClientInfo", "10 01 2a 01 61", "2a 01 61 10 01", true},
        WireCase{"FeedbackItem", "08 82 80 80 80 10", "08 02", true},
        WireCase{"FeedbackItem", "08 ff ff ff ff ff ff ff ff ff 01",
                 "08 ff ff ff ff ff ff ff ff ff 01", true},
        WireCase{"FeedbackItem", "1a 06 1a 04 1a 02 08 01",
                 "1a 06 1a 04 1a 02 08 01", true},
        WireCase{"CreateUserFeedbackResponse", "08 01", "08 01", true}));

// Presence is what satisfies a required field, not content: LocalOnlyProperty accepts an empty
// field 1 (0a 00) but not its absence. Negative integers take ten bytes, since they are
// sign-extended to 64 bits; the Image value starting with a6 is -90. The QuickAccess bytes are a
// little-endian double, 0.5. In ApprovalSummary the outer 10 04 is written first, and the inner 10
// 04 stays inside its own sub-message.
INSTANTIATE_TEST_SUITE_P(
    ItemRecords, WireTest,
    testing::Values(
        WireCase{"Capabilities", "b8 03 01", "b8 03 01", true},
        WireCase{"Capabilities", "9a 01 00", "9a 01 00", true},
        WireCase{"Capabilities", "30 05", "30 01", true},
        WireCase{"Capabilities", "c0 03 01 b8 03 01", "b8 03 01 c0 03 01",
                 true},
        WireCase{"Capabilities", "32 00", "32 00", true},
        WireCase{"Capabilities", "98 01 01", "98 01 01", true},
        WireCase{"ContentRestriction", "1a 00", "1a 00", true},
        WireCase{"LocalOnlyProperty", "0a 00", "0a 00", true},
        WireCase{"LocalOnlyProperty", "10 01", "10 01", false},
        WireCase{"LocalOnlyProperty", "18 05 0a 01 61 10 01",
                 "0a 01 61 10 01 18 05", true},
        WireCase{"Property", "12 01 61", "12 01 61", false},
        WireCase{"TemplateData", "18 00", "18 00", true},
        WireCase{"ApprovalSummary", "10 09 20 07", "20 07 10 09", true},
        WireCase{"ApprovalSummary", "1a 02 10 04 10 04", "10 04 1a 02 10 04",
                 true},
        WireCase{"SpaceSpec", "08 05", "08 05", true},
        WireCase{"Image", "20 a6 ff ff ff ff ff ff ff ff 01",
                 "20 a6 ff ff ff ff ff ff ff ff 01", true},
        WireCase{"QuickAccess", "09 00 00 00 00 00 00 e0 3f",
                 "09 00 00 00 00 00 00 e0 3f", true},
        WireCase{"ClientEncryptionDetails", "12 00", "12 00", true},
        WireCase{"ClientEncryptionDetails.DecryptionMetadata", "30 03 10 05",
                 "10 05 30 03", true},
        WireCase{"ClientEncryptionDetails.DecryptionMetadata", "18 04", "18 04",
                 true},
        WireCase{"LinkShareMetadata", "08 01", "08 01", true},
        WireCase{"LinkShareMetadata", "20 07 10 01", "10 01 20 07", true},
        WireCase{"LinkShareMetadata", "20 06 18 01", "18 01 20 06", true}));

// Item tags past 15 take two bytes: 52 is a0 03, 76 is e0 04, 89 is c8 05 as a
// varint and ca 05 as a packed run, 132 is a2 08, 136 is c2 08.
INSTANTIATE_TEST_SUITE_P(
    Item, WireTest,
    testing::Values(
        WireCase{"Item", "", "", false},
        WireCase{"Item", "0a 01 61", "0a 01 61", true},
        WireCase{"Item", "0a 01 61 a0 03 09 a8 03 01", "0a 01 61 a8 03 01 a0 03 09",
                 true},
        WireCase{"Item", "a0 03 02 a0 03 09 0a 01 61",
                 "0a 01 61 a0 03 02 a0 03 09", true},
        WireCase{"Item", "c8 01 00 0a 01 61", "0a 01 61 c8 01 00", true},
        WireCase{"Item", "c8 01 07 0a 01 61", "0a 01 61 c8 01 07", true},
        WireCase{"Item", "0a 01 61 ca 05 02 01 02 c8 05 03",
                 "0a 01 61 c8 05 01 c8 05 02 c8 05 03", true},
        WireCase{"Item", "0a 01 61 80 01 01", "0a 01 61 80 01 01", true},
        WireCase{"Item", "10 01 0a 01 61", "0a 01 61 10 01", true},
        WireCase{"Item", "c8 08 01 d2 08 00 c2 08 01 61 e0 04 01 0a 01 61",
                 "0a 01 61 e0 04 01 c2 08 01 61 c8 08 01 d2 08 00", true},
        WireCase{"Item", "0a 01 61 a2 08 02 2a 00", "0a 01 61 a2 08 02 2a 00",
                 false},
        WireCase{"Item", "0a 01 61 a2 08 05 2a 03 0a 01 62",
                 "0a 01 61 a2 08 05 2a 03 0a 01 62", true},
        WireCase{"Item", "0a 01 61 a2 08 03 0a 01 62", "0a 01 61 a2 08 03 0a 01 62",
                 true},
        // The second property lacks its key.
        WireCase{"Item", "0a 01 61 ba 03 03 0a 01 6b ba 03 02 10 01",
                 "0a 01 61 ba 03 03 0a 01 6b ba 03 02 10 01", false},
        WireCase{"Item", "0a 01 61 da 07 02 10 01", "0a 01 61 da 07 02 10 01",
                 false},
        WireCase{"Item", "0a 01 61 80 08 03", "0a 01 61 80 08 03", true},
        WireCase{"ShortcutDetails", "20 05 30 01", "30 01 20 05", true},
        WireCase{"ShortcutDetails", "2a 00", "2a 00", false}));

// A repeated field is read packed or unpacked, whichever way it was declared, and is written as
// declared. ListChangesRequest field 5 is unpacked: the run ea 07 0f holds 1002 and 15. 1002 is a
// declared Field and comes out as 28 ea 07, while 15 is not and follows as an unknown 28 0f. Map
// entries are rebuilt from key and value alone, so the extra 18 01 inside a PollForChangesResponse
// entry is dropped, unlike an unknown field in an ordinary message.
INSTANTIATE_TEST_SUITE_P(
    ChangeFeed, WireTest,
    testing::Values(
        WireCase{"ListChangesRequest", "08 05", "08 05", true},
        WireCase{"ListChangesRequest", "10 64", "10 64", false},
        WireCase{"ListChangesRequest", "08 01 28 00 28 02", "08 01 28 02 28 00",
                 true},
        WireCase{"ListChangesRequest", "08 01 2a 02 00 02", "08 01 28 02 28 00",
                 true},
        WireCase{"ListChangesRequest", "08 01 2a 03 ea 07 0f 28 0f",
                 "08 01 28 ea 07 28 0f 28 0f", true},
        WireCase{"ListChangesRequest", "10 ff ff ff ff ff ff ff ff ff 01 08 00",
                 "08 00 10 ff ff ff ff ff ff ff ff ff 01", true},
        WireCase{"ListChangesResponse", "08 00", "08 00", false},
        WireCase{"ListChangesResponse", "08 8b 02", "08 8b 02", false},
        WireCase{"ListChangesResponse", "08 01 4a 02 01 02",
                 "08 01 48 01 48 02", true},
        WireCase{"ListChangesResponse", "08 01 28 03 40 01",
                 "08 01 40 01 28 03", true},
        WireCase{"ListChangesResponse", "38 01 08 01", "08 01 38 01", true},
        WireCase{"ListChangesResponse", "08 01 22 04 22 02 1a 00",
                 "08 01 22 04 22 02 1a 00", false},
        WireCase{"ListChangesResponse", "08 01 22 04 42 02 10 01",
                 "08 01 22 04 42 02 10 01", false},
        WireCase{"ListChangesResponse", "08 01 22 07 22 03 0a 01 61 28 01",
                 "08 01 22 07 22 03 0a 01 61 28 01", true},
        WireCase{"ItemChange", "3a 01 71 28 01 08 07", "08 07 28 01 3a 01 71",
                 true},
        WireCase{"ItemChange", "30 01 08 07", "08 07 30 01", true},
        WireCase{"ItemChange", "62 00", "62 00", false},
        WireCase{"ItemChange", "8a 01 01 05 88 01 06", "88 01 05 88 01 06",
                 true},
        WireCase{"PollForChangesOptions", "28 07 30 01", "28 07 30 01", true},
        WireCase{"PollForChangesOptions", "28 08 30 01", "30 01 28 08", true},
        WireCase{"PollForChangesResponse",
                 "2a 05 0a 01 61 10 01 2a 05 0a 01 61 10 02",
                 "2a 05 0a 01 61 10 02", true},
        WireCase{"PollForChangesResponse", "2a 00", "2a 04 0a 00 10 00", true},
        WireCase{"PollForChangesResponse", "2a 07 0a 01 61 18 01 10 03",
                 "2a 05 0a 01 61 10 03", true},
        WireCase{"RegisterChangeNotifyObserverRequest", "08 01 12 00",
                 "08 01 12 00", true},
        WireCase{"UnregisterChangeNotifyObserverResponse", "08 00", "08 00",
                 true}));

// An absent sub-message is no problem, but a present one must be complete. The empty request is
// therefore initialised, while 0a 00, 22 00 or an empty second element in field 2 makes it
// incomplete. In the response, status 7 is declared and 8 is not, so 08 08 is kept as an unknown
// field and leaves the required status unset.
INSTANTIATE_TEST_SUITE_P(
    CapabilityCheck, WireTest,
    testing::Values(
        WireCase{"CapabilityCheckRequest", "", "", true},
        WireCase{"CapabilityCheckRequest", "0a 00", "0a 00", false},
        WireCase{"CapabilityCheckRequest", "12 03 0a 01 61 12 00",
                 "12 03 0a 01 61 12 00", false},
        WireCase{"CapabilityCheckRequest", "22 00", "22 00", false},
        WireCase{"CapabilityCheckRequest", "28 01", "28 01", true},
        WireCase{"CapabilityCheckResponse", "08 00", "08 00", true},
        WireCase{"CapabilityCheckResponse", "08 07", "08 07", true},
        WireCase{"CapabilityCheckResponse", "08 08", "08 08", false},
        WireCase{"CapabilityCheckResponse", "", "", false}));

// ListUserPrefsRequest field 3 is declared packed, so the separate values 18 03 18 08 are written
// as one run, 1a 02 03 08. From the run 03 0b 0c, the undeclared 0b (11) is taken out and written
// afterwards as a lone varint, 18 0b. An empty run writes nothing. UserPrefList field 2 goes the
// other way, from packed to unpacked. The revision rows show that a nested Revision without field
// 9, or without field 2, makes the outer message incomplete.
INSTANTIATE_TEST_SUITE_P(
    RevisionsAndPreferences, WireTest,
    testing::Values(
        WireCase{"ListRevisionsRequest", "", "", false},
        WireCase{"ListRevisionsRequest", "0a 00", "0a 00", true},
        WireCase{"ListRevisionsResponse", "08 01 12 07 0a 01 61 12 00 18 00",
                 "08 01 12 07 0a 01 61 12 00 18 00", false},
        WireCase{"ListRevisionsResponse", "08 01 12 09 0a 01 61 12 00 18 00 4a 00",
                 "08 01 12 09 0a 01 61 12 00 18 00 4a 00", true},
        WireCase{"ListRevisionsResponse", "08 00 1a 01 61", "1a 01 61 08 00",
                 false},
        WireCase{"GetRevisionRequest", "0a 01 61", "0a 01 61", false},
        WireCase{"GetRevisionResponse", "08 01", "08 01", true},
        WireCase{"GetRevisionResponse", "08 01 12 07 0a 01 61 18 00 4a 00",
                 "08 01 12 07 0a 01 61 18 00 4a 00", false},
        WireCase{"Revision", "30 01 0a 01 61 12 00 18 00 4a 00 52 00",
                 "0a 01 61 12 00 18 00 4a 00 52 00 30 01", true},
        WireCase{"Revision",
                 "0a 00 12 00 18 ff ff ff ff ff ff ff ff ff 01 4a 00",
                 "0a 00 12 00 18 ff ff ff ff ff ff ff ff ff 01 4a 00", true},
        WireCase{"ListUserPrefsRequest", "18 03 18 08", "1a 02 03 08", true},
        WireCase{"ListUserPrefsRequest", "1a 03 03 0b 0c", "1a 02 03 0c 18 0b",
                 true},
        WireCase{"ListUserPrefsRequest", "1a 00 10 00", "10 00", true},
        WireCase{"UserPrefList", "12 02 03 08", "10 03 10 08", true},
        WireCase{"UserPref.Key", "08 0d 12 01 61", "12 01 61 08 0d", true},
        WireCase{"UserPref.Key", "08 0c", "08 0c", true},
        WireCase{"ListUserPrefsResponse", "12 01 61", "12 01 61", false},
        WireCase{"MutateUserPrefResponse", "08 01 1a 00 22 00",
                 "08 01 1a 00 22 00", true},
        WireCase{"ResetCacheRequest", "08 02", "08 01", true},
        WireCase{"ResetCacheResponse", "08 8b 02 12 01 61", "12 01 61 08 8b 02",
                 true},
        WireCase{"LocalPropertyMigrateResponse", "08 00", "08 00", true},
        WireCase{"LocalPropertyMigrateRequest", "1a 01 61 1a 00 1a 01 61",
                 "1a 01 61 1a 00 1a 01 61", true}));

// Malformed input fails the parse whatever the message.
TEST(MalformedInputTest, FailsTheParse) {
  // Pairs of type name and hex input. In the packed case the run holds the one byte 80, whose high
  // bit promises another byte that the run's length excludes. In the map case the lengths are
  // right, but the value's own varint, ff, is cut off in the same way.
  const std::pair<const char*, const char*> cases[] = {
      {"Item", "0a 05 61"},                      // length past the end
      {"Permission", "08"},                      // truncated varint
      {"Action", "00"},                          // zero tag
      {"ListChangesRequest", "08 01 2a 01 80"},  // packed run ends in a varint
      {"Approval", "0c"},                        // end-group closing nothing
      {"ApprovalFindByIdsResponse", "12 04 12 02 08 ff"},  // bad map value
  };
  for (const auto& c : cases) {
    std::unique_ptr<Message> message = NewMessage(c.first);
    // The partial parse is used so that a missing required field cannot be the cause: for example,
    // the Item here would lack one in any case. A false result then shows that the bytes
    // themselves were rejected.
    EXPECT_FALSE(message->ParsePartialFromString(HexBytes(c.second)))
        << c.first << " " << c.second;
  }
}

// ---------------------------------------------------------------------------
// Values of unset fields, on a new message and again after Clear.

struct DefaultCase {
  const char* type;
  // Field name as spelled in the schema, which is what FindFieldByName looks up.
  const char* field;
  // Enum defaults are given by name, so a row still holds if two enums use the same number for
  // different names.
  const char* value;  // as the text format prints it
};

class DefaultTest : public testing::TestWithParam<DefaultCase> {};

// Checks that reading an unset field yields its schema default without making it present, and that
// Clear brings back the same state after a different value was set. Everything goes through
// descriptors and reflection, so a new default needs just one more table row.
TEST_P(DefaultTest, ReadsDefaultWhileUnsetAndAfterClear) {
  const DefaultCase& c = GetParam();
  std::unique_ptr<Message> message = NewMessage(c.type);
  ASSERT_NE(message, nullptr);
  const FieldDescriptor* field =
      message->GetDescriptor()->FindFieldByName(c.field);
  ASSERT_NE(field, nullptr) << c.field;
  const auto* reflection = message->GetReflection();
  std::string text;
  // The index -1 stands for a singular field; the fields in the table are not repeated. Printing
  // through the text format gives one string form for enums, integers and bools alike.
  google::protobuf::TextFormat::PrintFieldValueToString(*message, field, -1,
                                                        &text);
  EXPECT_EQ(text, c.value);
  // The default printed above comes from the schema. The field is still absent, so it must not be
  // reported as set or take up bytes on the wire.
  EXPECT_FALSE(reflection->HasField(*message, field));
  EXPECT_EQ(Serialize(*message), "");

  // Set to something else, then clear.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFieldValueFromString(
      field->type() == FieldDescriptor::TYPE_BOOL ? "false" : "2", field,
      message.get()));
  // Presence is checked rather than value, because the text just parsed can equal the default:
  // "false" does for fields such as efficient. Fields that are not bools get "2", which the text
  // format accepts as an integer or as an enum number, so an enum added to the table needs a value
  // numbered 2.
  EXPECT_TRUE(reflection->HasField(*message, field));
  message->Clear();
  text.clear();
  google::protobuf::TextFormat::PrintFieldValueToString(*message, field, -1,
                                                        &text);
  // Clear must return to the declared default rather than to zero. For instance max_results goes
  // from 2 back to 100, and notified_change_id from 2 back to -1.
  EXPECT_EQ(text, c.value);
  EXPECT_FALSE(reflection->HasField(*message, field));
}

// Several defaults are not zero values, which is where a plain zero-fill would show up. Role is
// one example: EnumTest shows that 0 is not a declared Role, yet an unset role reads as OWNER. The
// numeric limits 100 and 1000 and the bools that start as true are others.
INSTANTIATE_TEST_SUITE_P(
    All, DefaultTest,
    testing::Values(
        DefaultCase{"Permission", "type", "USER"},
        DefaultCase{"Permission", "role", "OWNER"},
        DefaultCase{"Permission", "people_data_status",
                    "UNKNOWN_PEOPLE_DATA_STATUS"},
        DefaultCase{"InsertPermissionRequest", "type", "USER"},
        DefaultCase{"InsertPermissionRequest", "skip_notification_email",
                    "false"},
        DefaultCase{"ListPermissionsResponse", "status", "SUCCESS"},
        DefaultCase{"DeltaPermission", "type", "INSERT"},
        DefaultCase{"Approval", "status", "STATUS_UNSPECIFIED"},
        DefaultCase{"ReviewerDecision", "decision", "DECISION_UNSPECIFIED"},
        DefaultCase{"MutateApprovalResponse", "status", "SUCCESS"},
        DefaultCase{"ApprovalFindByIdsResponse", "status", "SUCCESS"},
        DefaultCase{"DocumentShareAction", "sharee_role", "OWNER"},
        DefaultCase{"ClientInfo", "platform_type", "UNSPECIFIED_PLATFORM"},
        DefaultCase{"ClientInfo", "scenario_type", "UNSPECIFIED_SCENARIO"},
        DefaultCase{"ClientInfo", "request_type", "UNSPECIFIED_REQUEST_TYPE"},
        DefaultCase{"Item", "user_role", "OWNER"},
        DefaultCase{"Item", "partial", "FULL"},
        DefaultCase{"Item", "recency_date_reason", "UNKNOWN"},
        DefaultCase{"Item", "orbin_item_origin", "ORIGIN_UNKNOWN"},
        DefaultCase{"Item", "paired_doc_type", "DOC_TYPE_UNKNOWN"},
        DefaultCase{"ShortcutDetails", "target_lookup_status", "UNKNOWN"},
        DefaultCase{"TemplateData", "gallery_state", "UNAVAILABLE"},
        DefaultCase{"SpaceSpec", "space", "UNKNOWN"},
        DefaultCase{"ClientEncryptionDetails", "encryption_state", "UNKNOWN"},
        DefaultCase{"LinkShareMetadata",
                    "security_update_change_disabled_reason",
                    "UNKNOWN_REASON"},
        DefaultCase{"ListChangesRequest", "max_results", "100"},
        DefaultCase{"ListChangesRequest", "include_deleted", "true"},
        DefaultCase{"ListChangesRequest", "include_subscribed", "true"},
        DefaultCase{"ListChangesRequest", "efficient", "false"},
        DefaultCase{"ListChangesResponse", "status", "SUCCESS"},
        DefaultCase{"ListChangesResponse", "change_type", "UPDATE_ITEMS"},
        DefaultCase{"ListChangesResponse", "client_initiated", "true"},
        DefaultCase{"PollForChangesOptions", "notified_change_id", "-1"},
        DefaultCase{"PollForChangesOptions", "poll_reason", "UNKNOWN"},
        DefaultCase{"PollForChangesResponse", "status", "SUCCESS"},
        DefaultCase{"RegisterChangeNotifyObserverResponse", "status",
                    "SUCCESS"},
        DefaultCase{"CapabilityCheckResponse", "status", "UNKNOWN_RESULT"},
        DefaultCase{"ListRevisionsRequest", "limit", "1000"},
        DefaultCase{"GetRevisionResponse", "status", "SUCCESS"},
        DefaultCase{"UserPref.Key", "namespace", "INTERNAL"},
        DefaultCase{"ListUserPrefsRequest", "skip_localstore", "false"},
        DefaultCase{"ListUserPrefsResponse", "status", "SUCCESS"},
        DefaultCase{"ResetCacheRequest", "skip_poll_for_changes", "false"},
        DefaultCase{"LocalPropertyMigrateResponse", "status", "SUCCESS"}));

// Presence is tracked apart from value, so setting a field to its own default still puts it on the
// wire. This is the counterpart of the parameterised test, where unset fields write nothing.
TEST(DefaultTest, ExplicitValuesEqualToDefaultsAreWritten) {
  ListChangesRequest request;
  request.set_start_change_id(5);
  EXPECT_EQ(Hex(Serialize(request)), Hex(HexBytes("08 05")));
  // 100 is the default of max_results. The setter adds 10 64, field 2 with the value 0x64,
  // although reading the field gives the same result before and after.
  request.set_max_results(100);
  EXPECT_EQ(Hex(Serialize(request)), Hex(HexBytes("08 05 10 64")));

  ApprovalQueryResponse response;
  // SUCCESS has the number 1, and it appears as 08 01 once it has been set explicitly.
  response.set_status(SUCCESS);
  EXPECT_EQ(Hex(Serialize(response)), Hex(HexBytes("08 01")));

  ListRevisionsRequest revisions;
  // 1000 takes two varint bytes: e8 gives 104 and 07 gives 7 * 128 = 896.
  revisions.set_limit(1000);
  EXPECT_EQ(Hex(Serialize(revisions)), Hex(HexBytes("18 e8 07")));

  ResetCacheRequest reset;
  reset.set_skip_poll_for_changes(false);
  EXPECT_EQ(Hex(Serialize(reset)), Hex(HexBytes("08 00")));

  CapabilityCheckResponse check;
  // The status is required, and the empty response in the wire cases is incomplete. Setting it to
  // its default, number 0, is enough to complete the message, since what counts is that it was
  // set.
  check.set_status(CapabilityCheckResponse::UNKNOWN_RESULT);
  EXPECT_TRUE(check.IsInitialized());
  EXPECT_EQ(Hex(Serialize(check)), Hex(HexBytes("08 00")));
}

// ---------------------------------------------------------------------------
// Oneofs.

TEST(OneofTest, MutableAccessSwitchesTheMember) {
  Action action;
  EXPECT_EQ(action.action_detail_case(), Action::ACTION_DETAIL_NOT_SET);
  // Calling the mutable accessor is enough to select the member; writing a value inside it is not
  // needed for that.
  action.mutable_document_notavo_action()->set_discussion_id("d");
  EXPECT_EQ(action.action_detail_case(), Action::kDocumentNotavoAction);
  // Selecting another member destroys the current one, so a pointer or reference to the notavo
  // action must not be used after this line.
  action.mutable_calendar_event_action()->set_guest_count(3);
  // The case value is the field number of the member, so calendar_event_action is field 6. An
  // empty oneof has the case 0.
  EXPECT_EQ(action.action_detail_case(), 6);
  EXPECT_FALSE(action.has_document_notavo_action());
  // Reading a member that is not selected returns its default instance. It neither brings back the
  // old "d" nor changes which member is selected.
  EXPECT_EQ(action.document_notavo_action().discussion_id(), "");
  action.Clear();
  EXPECT_EQ(action.action_detail_case(), 0);
  // The getter can be called after Clear as well, and gives the default count 0 instead of the 3
  // set above.
  EXPECT_EQ(action.calendar_event_action().guest_count(), 0);
}

// Walks one target through the three outcomes of merging a oneof, in order; each step starts from
// the state the previous one left.
TEST(OneofTest, MergeKeepsOrReplacesTheMember) {
  Action target;
  target.mutable_document_share_action()->set_sharee_role(WRITER);

  target.MergeFrom(Action());  // no member: unchanged
  ASSERT_EQ(target.action_detail_case(), Action::kDocumentShareAction);
  EXPECT_EQ(target.document_share_action().sharee_role(), WRITER);

  Action same;
  same.mutable_document_share_action()->add_sharee()->set_id("p");
  target.MergeFrom(same);  // same member: merged into it
  // The source did not set its own sharee_role. Merging goes by presence, so the source's default
  // OWNER does not overwrite WRITER.
  EXPECT_EQ(target.document_share_action().sharee_role(), WRITER);
  EXPECT_EQ(target.document_share_action().sharee_size(), 1);

  Action other;
  other.mutable_calendar_event_action()->set_event_id("e");
  target.MergeFrom(other);  // another member: replaced by a copy
  EXPECT_EQ(target.action_detail_case(), Action::kCalendarEventAction);
  EXPECT_EQ(target.calendar_event_action().event_id(), "e");
  // The target received its own copy, so the source still holds its member and can go on being
  // used.
  EXPECT_EQ(other.calendar_event_action().event_id(), "e");
}

// Repeats the oneof merge rules on Justification, where an empty source leaves the member alone
// and a different member replaces it, then checks that a oneof with one member in use behaves the
// same way.
TEST(OneofTest, JustificationMergeAndSingleMemberSubActions) {
  Justification target;
  target.mutable_primary_person()->set_id("p");
  target.MergeFrom(Justification());
  EXPECT_EQ(target.person_info_case(), Justification::kPrimaryPerson);

  Justification source;
  source.mutable_all_people()->add_permission()->set_id("q");
  target.MergeFrom(source);
  EXPECT_EQ(target.person_info_case(), Justification::kAllPeople);
  EXPECT_EQ(target.all_people().permission(0).id(), "q");
  // The bytes nest as field 4 with length 5, then permission field 1 with length 3, then id field
  // 2 holding 71, which is "q". Nothing is left of the primary person, and the permission's unset
  // type is not written even though it reads as USER.
  EXPECT_EQ(Hex(Serialize(target)), Hex(HexBytes("22 05 0a 03 12 01 71")));

  EmailViewAction::EmailViewSubAction sub_action;
  // The returned pointer is not needed. The call alone selects the member, and an empty selected
  // member still writes its tag and a zero length, 0a 00.
  sub_action.mutable_open();
  EXPECT_EQ(sub_action.action_case(), 1);
  EXPECT_EQ(Hex(Serialize(sub_action)), Hex(HexBytes("0a 00")));
  sub_action.Clear();
  EXPECT_EQ(sub_action.action_case(), 0);
}

// Covers who owns a record handed to set_allocated when the receiving message lives on an arena.
// The two cases differ in where the record was allocated, and a null pointer ends the sequence.
TEST(OneofTest, SetAllocatedOnAnArena) {
  google::protobuf::Arena arena;
  // The message lives as long as the arena and is released with it, so it must not be deleted
  // here.
  Action* on_arena = google::protobuf::Arena::CreateMessage<Action>(&arena);

  // A heap record handed to an arena-owned action is owned by the arena.
  auto* heap_record = new PopularDocumentAction;
  // The record is filled through the raw pointer before it is handed over. After the hand-over the
  // test does not delete it, since that would free it twice.
  heap_record->add_sub_action()->mutable_open_document();
  on_arena->set_allocated_popular_document_action(heap_record);
  EXPECT_EQ(on_arena->action_detail_case(), Action::kPopularDocumentAction);
  EXPECT_EQ(on_arena->popular_document_action().sub_action_size(), 1);

  // A record on the same arena is stored as it is.
  auto* local =
      google::protobuf::Arena::CreateMessage<DocumentTopicAction>(&arena);
  local->add_sub_action();
  // Storing a different member also deselects the popular document action set above, as a oneof
  // holds one member at a time.
  on_arena->set_allocated_document_topic_action(local);
  EXPECT_EQ(on_arena->action_detail_case(), Action::kDocumentTopicAction);
  // Comparing addresses shows that the record was adopted and not copied. That works because both
  // objects share the arena and therefore the same lifetime.
  EXPECT_EQ(&on_arena->document_topic_action(), local);

  // A null pointer clears the oneof and leaves no member selected, rather than selecting an empty
  // one.
  on_arena->set_allocated_document_topic_action(nullptr);
  EXPECT_EQ(on_arena->action_detail_case(), 0);
}

// ---------------------------------------------------------------------------
// Maps.

TEST(MapTest, DeterministicOutputSortsKeysBytewise) {
  ApprovalFindByIdsResponse response;
  // Keys go in out of order, and one is a prefix of another, so neither insertion order nor key
  // length can produce the expected result by chance.
  for (const char* key : {"b", "a", "ab"}) {
    (*response.mutable_approval())[key].set_id(key);
  }
  // Ordinary serialisation leaves map order unspecified, so a comparison of several entries needs
  // the deterministic form. Bytewise order gives "a", "ab", "b": a prefix sorts ahead of the
  // longer key, and 61 62 ahead of 62. The "ab" entry is 0a (10) bytes long, four for the key and
  // six for the value.
  EXPECT_EQ(Hex(SerializeDeterministic(response)),
            Hex(HexBytes("12 08 0a 01 61 12 03 0a 01 61 "
                      "12 0a 0a 02 61 62 12 04 0a 02 61 62 "
                      "12 08 0a 01 62 12 03 0a 01 62")));

  PollForChangesResponse poll;
  (*poll.mutable_largest_team_vessa_change_ids())["b"] = 2;
  (*poll.mutable_largest_team_vessa_change_ids())["a"] = 1;
  // "b" was inserted first, yet "a" is written first, so the sorting also holds for a map with
  // integer values.
  EXPECT_EQ(Hex(SerializeDeterministic(poll)),
            Hex(HexBytes("2a 05 0a 01 61 10 01 2a 05 0a 01 62 10 02")));
}

// Merging maps works per key: a key in the source replaces the whole value in the target, and
// other keys stay. This differs from a singular sub-message, whose fields are merged one by one.
TEST(MapTest, MergeReplacesValuesByKey) {
  ApprovalFindByIdsResponse target;
  Approval& y = (*target.mutable_approval())["a"];
  y.set_id("y");
  y.set_latest(true);
  (*target.mutable_approval())["b"].set_id("z");
  ApprovalFindByIdsResponse source;
  (*source.mutable_approval())["a"].set_revision_id("x");
  target.MergeFrom(source);
  ASSERT_EQ(target.approval().size(), 2u);
  // The source entry has just a revision_id. Equal bytes show that the target's earlier id "y" and
  // latest flag are gone, which checking revision_id alone would not prove.
  EXPECT_EQ(target.approval().at("a").SerializeAsString(),
            source.approval().at("a").SerializeAsString());
  EXPECT_EQ(target.approval().at("b").id(), "z");

  PollForChangesResponse poll;
  (*poll.mutable_largest_team_vessa_change_ids())["a"] = 1;
  (*poll.mutable_largest_team_vessa_change_ids())["b"] = 2;
  PollForChangesResponse update;
  (*update.mutable_largest_team_vessa_change_ids())["a"] = 5;
  poll.MergeFrom(update);
  // An integer value is replaced too, not added: 5 after the merge, not 6.
  EXPECT_EQ(poll.largest_team_vessa_change_ids().at("a"), 5);
  EXPECT_EQ(poll.largest_team_vessa_change_ids().at("b"), 2);

  // A non-default status is set first, so that the check after Clear can tell a reset from a field
  // that was left untouched.
  target.set_status(INVALID_ARGUMENT);
  target.set_error_message("e");
  target.Clear();
  EXPECT_TRUE(target.approval().empty());
  EXPECT_EQ(target.status(), SUCCESS);
  EXPECT_FALSE(target.has_error_message());
}

// ---------------------------------------------------------------------------
// Merging records.

TEST(MergeTest, ItemAppendsListsAndMergesShortcutTargets) {
  // Brings three merge rules together: a repeated field is appended to, a singular field changes
  // only if the source has it set, and a sub-message is merged at depth.
  Item target;
  target.add_parent("a");
  target.set_partial(PARTIAL_OFFLINE);
  target.mutable_shortcut_details()->mutable_target_item()->set_id("t");
  Item source;
  source.add_parent("b");
  source.mutable_shortcut_details()->mutable_target_item()->set_title("T");
  target.MergeFrom(source);
  EXPECT_EQ(target.parent_size(), 2);
  EXPECT_EQ(target.parent(1), "b");
  // The source leaves partial unset. It reads as FULL there, but the merge looks at presence, so
  // the target keeps PARTIAL_OFFLINE.
  EXPECT_EQ(target.partial(), PARTIAL_OFFLINE);
  // The id came from the target and the title from the source. Both survive because the merge goes
  // down through shortcut_details into target_item instead of replacing either one.
  EXPECT_EQ(target.shortcut_details().target_item().id(), "t");
  EXPECT_EQ(target.shortcut_details().target_item().title(), "T");

  Item copy(target);
  // The partial form is needed because the target itself was given no id, and the wire cases show
  // that an Item without field 1 is not initialised.
  EXPECT_EQ(copy.SerializePartialAsString(), target.SerializePartialAsString());
}

// Repeats the merge rules on other records, with singular sub-messages, lists of sub-messages and
// lists of strings, and adds copying a message onto itself.
TEST(MergeTest, NestedRecordsMergeFieldByField) {
  Capabilities capabilities;
  capabilities.mutable_can_share_as()->set_writer(true);
  Capabilities reader;
  reader.mutable_can_share_as()->set_reader(true);
  capabilities.MergeFrom(reader);
  EXPECT_TRUE(capabilities.can_share_as().writer());
  EXPECT_TRUE(capabilities.can_share_as().reader());

  UserFeedback feedback;
  feedback.mutable_feedback_item()->set_type(FeedbackItem::IMPLICIT_REJECT);
  UserFeedback named;
  named.mutable_feedback_item()->set_item_id("i");
  feedback.MergeFrom(named);
  // The type was set by the first record alone and the item_id by the second alone, so finding
  // both proves that neither side replaced the other.
  EXPECT_TRUE(feedback.feedback_item().has_type());
  EXPECT_EQ(feedback.feedback_item().item_id(), "i");

  FeedbackItem parent;
  parent.add_child_item()->set_item_id("1");
  parent.add_child_item()->set_item_id("2");
  FeedbackItem more;
  more.add_child_item()->set_item_id("3");
  parent.MergeFrom(more);
  // List elements are not matched by position or by id. The source's one child becomes the third
  // element, and it is not merged into the first.
  ASSERT_EQ(parent.child_item_size(), 3);
  EXPECT_EQ(parent.child_item(2).item_id(), "3");

  ChangeApprovalReviewersRequest reviewers;
  reviewers.add_reviewer_email_addresses_to_add("r@x");
  reviewers.CopyFrom(reviewers);  // onto itself: no change
  // CopyFrom clears its target before it merges, so copying a message onto itself would empty the
  // list if that case were not recognised.
  EXPECT_EQ(reviewers.reviewer_email_addresses_to_add_size(), 1);
  // Merging needs a separate source object, because MergeFrom must not be given the message it is
  // called on. Merging equal content then doubles the list to 2, as repeated fields are appended
  // without removing duplicates.
  ChangeApprovalReviewersRequest again(reviewers);
  reviewers.MergeFrom(again);
  EXPECT_EQ(reviewers.reviewer_email_addresses_to_add_size(), 2);
}

// Clear has to reach into the sub-message as well as reset the outer fields. A reused message
// would otherwise still expose the old jwt through its getter.
TEST(ClearTest, KeepsSubMessagesAllocatedButUnset) {
  ClientEncryptionDetails details;
  details.set_encryption_state(ClientEncryptionDetails::ENCRYPTED);
  details.mutable_decryption_metadata()->set_jwt("token");
  EXPECT_EQ(Hex(Serialize(ClientEncryptionDetails())), "");
  details.Clear();
  EXPECT_FALSE(details.has_decryption_metadata());
  // With the sub-message unset, the getter falls back to defaults, so this read is valid and must
  // give an empty string instead of "token".
  EXPECT_EQ(details.decryption_metadata().jwt(), "");
  EXPECT_EQ(details.encryption_state(), ClientEncryptionDetails::UNKNOWN);

  TemplateData data;
  data.set_gallery_state(TemplateData::PENDING);
  data.Clear();
  EXPECT_EQ(data.gallery_state(), TemplateData::UNAVAILABLE);
}

// ---------------------------------------------------------------------------
// Enum validity and names.

TEST(EnumTest, ValidityFollowsDeclaredNumbers) {
  // Numbers in the gaps of the enum and just outside its ends. The wire cases depend on these
  // answers: 15 and 0 are the values that ListChangesRequest field 5 moves to the unknown fields.
  for (int n : {15, 17, 22, 23, 36, 37, 60, 0, 225, 1001, 1006}) {
    EXPECT_FALSE(Field_IsValid(n)) << n;
  }
  // Declared numbers at both ends and next to gaps, such as 14 and 16 around the missing 15.
  for (int n : {1, 14, 16, 122, 164, 224, 1002, 1005}) {
    EXPECT_TRUE(Field_IsValid(n)) << n;
  }
  EXPECT_EQ(Field_Name(RESTRICTIONS), "RESTRICTIONS");
  EXPECT_EQ(Field_Name(static_cast<Field>(122)), "RESTRICTIONS");
  Field parsed;
  ASSERT_TRUE(Field_Parse("VESSA_PRIORITY", &parsed));
  EXPECT_EQ(parsed, 1005);
  // MIN and MAX are the outer bounds and do not make a range check: 1001 lies between them and is
  // still invalid.
  EXPECT_EQ(Field_MIN, 1);
  EXPECT_EQ(Field_MAX, 1005);

  // Zero is undeclared here, so the unset default FULL is not simply a zeroed field.
  EXPECT_FALSE(PartialState_IsValid(0));
  EXPECT_TRUE(OrbinItemOrigin_IsValid(6));
  EXPECT_TRUE(OrbinItemOrigin_IsValid(8));
  EXPECT_FALSE(OrbinItemOrigin_IsValid(10));
  EXPECT_TRUE(PairedDocType_IsValid(3));
  EXPECT_FALSE(Role_IsValid(0));
  // Agrees with the wire case where a Permission of type 3 stays in field order while types 0 and
  // 6 move to the end.
  EXPECT_TRUE(Permission_Type_IsValid(3));
  EXPECT_TRUE(PollForChangesOptions_PollReason_IsValid(7));
  // Number 3 is the change type that the ListChangesResponse wire case writes after field 8 as an
  // unknown field.
  EXPECT_FALSE(ChangeType_IsValid(3));
  // Undeclared scenario numbers. Of these, 3 and 39 appear in the ClientInfo wire cases, where
  // they end up behind field 5.
  for (int n : {3, 6, 7, 10, 39, 40, 41, 42, 44}) {
    EXPECT_FALSE(ClientInfo_ScenarioType_IsValid(n)) << n;
  }
  for (int n : {0, 1, 2, 4, 5, 8, 9, 11, 38, 43}) {
    EXPECT_TRUE(ClientInfo_ScenarioType_IsValid(n)) << n;
  }
  // 11 and 12 are the values 0b and 0c in the packed ListUserPrefsRequest case, which is why one
  // leaves the run and the other stays.
  EXPECT_FALSE(UserPref_Namespace_IsValid(11));
  EXPECT_TRUE(UserPref_Namespace_IsValid(12));
}

// ---------------------------------------------------------------------------
// Option values carried in the descriptors.

TEST(OptionsTest, AnnotationsAreRegistered) {
  // Custom options are extensions of the standard option messages, and their values are stored in
  // the descriptors. Reading them through typed identifiers requires the generated headers of the
  // annotation schemas, which is what those includes are for.
  EXPECT_TRUE(Item::descriptor()->options().GetExtension(lattix::generate_xid));
  EXPECT_TRUE(
      UserPref::descriptor()->options().GetExtension(lattix::generate_xid));
  EXPECT_TRUE(Item::descriptor()
                  ->FindFieldByName("id")
                  ->options()
                  .GetExtension(frameworks::client::data::key));
  const auto& shortcut =
      Item::descriptor()->FindFieldByName("shortcut_details")->options();
  // The option is set explicitly to false. GetExtension alone would also return false for an
  // option left out, if that is its default, so presence is checked first.
  EXPECT_TRUE(shortcut.HasExtension(af::data::traversable));
  EXPECT_FALSE(shortcut.GetExtension(af::data::traversable));
  EXPECT_EQ(Item::descriptor()
                ->FindFieldByName("resource_key")
                ->options()
                .GetExtension(stelvar::semantic_type),
            stelvar::ST_SPII_ID);
  EXPECT_EQ(ShortcutDetails::descriptor()
                ->FindFieldByName("target_resource_key")
                ->options()
                .GetExtension(stelvar::semantic_type),
            stelvar::ST_SPII_ID);
  // js_namespace is an option of the schema file, so a message serves here just as a way to reach
  // its file. A new schema file can be covered by adding the descriptor of one of its messages.
  for (const Descriptor* d :
       {Permission::descriptor(), Approval::descriptor(), Action::descriptor(),
        Item::descriptor(), ItemChange::descriptor(),
        CapabilityCheckRequest::descriptor(), Revision::descriptor(),
        UserPref::descriptor(), ResetCacheRequest::descriptor(),
        LocalPropertyMigrateRequest::descriptor()}) {
    EXPECT_EQ(d->file()->options().GetExtension(lattix::js_namespace),
              "vessa.lx")
        << d->file()->name();
  }
}

}  // namespace
}  // namespace lx
}  // namespace vessa
