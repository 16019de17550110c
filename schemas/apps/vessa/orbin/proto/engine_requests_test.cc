// The engine's request, log and history records and the facts of all its
// schema files: wire layout, defaults, closed enums and the required fields
// that decide whether a record is complete.

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "apps/vessa/orbin/proto/activity_minimal.pb.h"
#include "apps/vessa/orbin/proto/content.pb.h"
#include "apps/vessa/orbin/proto/mutation.pb.h"
#include "apps/vessa/orbin/proto/operation.pb.h"
#include "apps/vessa/orbin/proto/paged_query_state.pb.h"
#include "apps/vessa/orbin/proto/structured_log.pb.h"
#include "apps/vessa/orbin/proto/sync_engine_activity_state.pb.h"
#include "apps/vessa/ulmarek/proto/item.pb.h"
#include "apps/vessa/ulmarek/proto/query.pb.h"
#include "apps/vessa/ulmarek/proto/status.pb.h"
#include "apps/vessa/ulmarek/proto/workspace.pb.h"
#include "google/protobuf/descriptor.h"
#include "gtest/gtest.h"
#include "orbin/testing/proto_wire.h"

namespace orbin {
namespace {

using ::google::protobuf::Message;
using ::orbin::testing::Build;
using ::orbin::testing::ExpectInitialized;
using ::orbin::testing::ExpectRejected;
using ::orbin::testing::ExpectWire;
using ::orbin::testing::Hex;
using ::orbin::testing::Parsed;
using ::orbin::testing::PlantMissingRequired;
using ::orbin::testing::Serialized;
using ::orbin::testing::WireBytes;

// ---------------------------------------------------------------------------
// Schema facts: import order, declaration order and the standard options.

struct FileFacts {
  // Name as the generated descriptor pool knows it, which is the path the file was compiled under.
  // A moved schema needs its new path here and in the import lists of the entries that use it.
  const char* path;
  // Kept in the order of the import statements, because the vectors are compared element by
  // element. Swapping two imports fails the test just as adding or dropping one does.
  std::vector<std::string> imports;
  // Top-level messages only, in declaration order. Nested ones such as
  // StructuredLogEntry.ChangeLogRequest do not belong here, since the file descriptor does not
  // list them among its own message types.
  std::vector<std::string> messages;
  // Top-level enums only. mutation.proto has an empty list although MutateItemRequest has its own
  // Type values, because those are declared inside the message.
  std::vector<std::string> enums;
};

// Compares the compiled descriptors with a hand-written table, so a change to the imports, or to
// the names or order of top-level declarations, has to be made in both places.
TEST(EngineSchemaFilesTest, ImportsAndDeclarationOrder) {
  const std::vector<FileFacts> files = {
      {"apps/vessa/orbin/proto/options.proto",
       {"apps/vessa/orbin/proto/vessa_api_options.proto",
        "apps/vessa/ulmarek/proto/item.proto",
        "apps/vessa/ulmarek/proto/query.proto"},
       {"TokenBucketOptions", "ContentCacheOptions", "BackfillOptions",
        "ExponentialBackoffOptions", "TestingOptions", "LocalStoreOptions",
        "InitializeOptions"},
       {"LogLevel", "SchemaGroup", "Endpoint"}},
      {"apps/vessa/orbin/proto/cache_type.proto",
       {},
       {"NullableCachedCorpusType"},
       {"CachedCorpusType"}},
      {"apps/vessa/orbin/proto/activity_minimal.proto",
       {"apps/vessa/ulmarek/proto/ulmarek_request_descriptor.proto",
        "apps/vessa/ulmarek/proto/item.proto",
        "apps/vessa/ulmarek/proto/permission.proto",
        "apps/vessa/ulmarek/proto/query.proto",
        "apps/vessa/ulmarek/proto/status.proto"},
       {"ActivityQueryRequest", "ActivityQueryResponse", "VessaActivity",
        "ActionActor", "AnonymousActor", "ActionDetail", "CreateAction",
        "EditAction", "MoveAction", "RenameAction", "DeleteAction",
        "RestoreAction", "PermissionChangeAction"},
       {}},
      {"apps/vessa/orbin/proto/content.proto",
       {"apps/vessa/ulmarek/proto/item.proto"},
       {"ContentRange", "ContentRangeList", "ContentChunkList",
        "LocalContentEntry", "LocalContentEntryList", "ThumbnailCacheIdList",
        "CacheResetOptions"},
       {"FetchContentMode", "EvictionType", "Cache"}},
      {"apps/vessa/orbin/proto/sync_engine_activity_state.proto",
       {"apps/vessa/orbin/proto/content.proto",
        "apps/vessa/ulmarek/proto/status.proto"},
       {"SyncEngineActivityState", "GetActivityStateRequest",
        "GetActivityStateResponse", "OperationModificationEvent", "ItemEvent",
        "SyncEngineActivityNotification", "RegisterActivityObserverRequest",
        "RegisterActivityObserverResponse"},
       {}},
      {"apps/vessa/orbin/proto/operation.proto",
       {"apps/vessa/orbin/proto/content.proto",
        "apps/vessa/ulmarek/proto/ulmarek_request_descriptor.proto",
        "apps/vessa/ulmarek/proto/item.proto",
        "apps/vessa/ulmarek/proto/status.proto",
        "apps/vessa/storage/api/authorized_item_id.proto"},
       {"ContentUpload", "Operation"},
       {}},
      {"apps/vessa/orbin/proto/mutation.proto",
       {"apps/vessa/ulmarek/proto/ulmarek_request_descriptor.proto",
        "apps/vessa/ulmarek/proto/item.proto",
        "apps/vessa/ulmarek/proto/workspace.proto",
        "apps/vessa/storage/api/authorized_item_id.proto"},
       {"MutateItemRequest", "MutateWorkspaceRequest"},
       {}},
      {"apps/vessa/orbin/proto/paged_query_state.proto",
       {"apps/vessa/ulmarek/proto/item.proto",
        "apps/vessa/ulmarek/proto/query.proto",
        "apps/vessa/ulmarek/proto/status.proto"},
       {"OrbinQueryState", "CloudQueryState", "SqliteQueryState"},
       {}},
      {"apps/vessa/orbin/proto/vessa_api_options.proto",
       {},
       {"VessaApiOptions"},
       {"BackendInstance", "InetFamily"}},
      {"apps/vessa/orbin/proto/structured_log.proto",
       {"apps/vessa/orbin/proto/mutation.proto",
        "apps/vessa/orbin/proto/operation.proto",
        "apps/vessa/ulmarek/proto/change.proto",
        "apps/vessa/ulmarek/proto/item.proto",
        "apps/vessa/ulmarek/proto/status.proto"},
       {"StructuredLogEntry", "PrintableStructuredLogEntry"},
       {}},
  };
  for (const FileFacts& facts : files) {
    // The generated pool holds the files whose generated code is linked into this binary. Some
    // paths in the table, such as cache_type.proto, have no header included here, so the lookup
    // for them depends on what the test target links.
    const google::protobuf::FileDescriptor* file =
        google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
            facts.path);
    // A fatal check, because the pointer is dereferenced from the next statement on. The path in
    // the message tells which table entry failed.
    ASSERT_NE(file, nullptr) << facts.path;
    // Much of what the other tests expect follows from proto2: required fields, closed enums,
    // tracked presence for scalars, and repeated numbers written unpacked unless the schema says
    // otherwise.
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
    std::vector<std::string> imports, messages, enums;
    for (int i = 0; i < file->dependency_count(); ++i) {
      imports.push_back(file->dependency(i)->name());
    }
    for (int i = 0; i < file->message_type_count(); ++i) {
      messages.push_back(file->message_type(i)->name());
    }
    for (int i = 0; i < file->enum_type_count(); ++i) {
      enums.push_back(file->enum_type(i)->name());
    }
    EXPECT_EQ(imports, facts.imports) << facts.path;
    EXPECT_EQ(messages, facts.messages) << facts.path;
    EXPECT_EQ(enums, facts.enums) << facts.path;
  }
}

TEST(EngineSchemaFilesTest, DeprecationMapsAndExtensions) {
  // The option sits on the message itself, unlike the field-level deprecations checked further
  // down.
  EXPECT_TRUE(ContentChunkList::descriptor()->options().deprecated());
  const google::protobuf::FieldDescriptor* preserve =
      CacheResetOptions::descriptor()->FindFieldByName("items_to_preserve");
  // Must hold before the entry type is inspected, since map_key() is meaningful only on the
  // message generated for a map field.
  ASSERT_TRUE(preserve->is_map());
  // For a map field the protobuf compiler creates a nested entry message, named after the field in
  // camel case plus Entry: items_to_preserve becomes ItemsToPreserveEntry. Renaming the field
  // therefore renames this type too.
  EXPECT_EQ(preserve->message_type()->full_name(),
            "orbin.CacheResetOptions.ItemsToPreserveEntry");
  EXPECT_EQ(preserve->message_type()->map_key()->type(),
            google::protobuf::FieldDescriptor::TYPE_INT64);

  for (const google::protobuf::FieldDescriptor* f :
       {MutateItemRequest::descriptor()->FindFieldByName("do_not_upload"),
        CloudQueryState::descriptor()->FindFieldByName("is_done"),
        StructuredLogEntry::descriptor()->FindFieldByName("status_code")}) {
    EXPECT_TRUE(f->options().deprecated()) << f->full_name();
  }

  const google::protobuf::Descriptor* log = StructuredLogEntry::descriptor();
  // Fatal, so that index 0 below is known to exist.
  ASSERT_EQ(log->extension_range_count(), 1);
  EXPECT_EQ(log->extension_range(0)->start, 1000);
  // The end of a range is exclusive. 536870912 is 2^29, one past the highest field number protobuf
  // permits, so the range runs from 1000 to the maximum.
  EXPECT_EQ(log->extension_range(0)->end, 536870912);
  // The descriptor indexes fields from zero in declaration order, so index 77 is the last of the
  // 78 and it carries number 78. A new field added at the end changes both expectations.
  EXPECT_EQ(log->field_count(), 78);
  EXPECT_EQ(log->field(77)->number(), 78);
  // The count is not the highest number: this message also has fields numbered 64 and 71, as the
  // wire cases below show, so its numbering has gaps.
  EXPECT_EQ(MutateItemRequest::descriptor()->field_count(), 63);
  EXPECT_EQ(Operation::descriptor()->field_count(), 26);
  // Reserved numbers keep a later field or enum value from taking a number that must not be
  // reused. The last of the three checks is on an enum's reserved value, the other two on message
  // fields.
  EXPECT_TRUE(CloudQueryState::descriptor()->IsReservedNumber(2));
  EXPECT_TRUE(ItemEvent::descriptor()->IsReservedNumber(12));
  EXPECT_TRUE(ItemEvent_State_descriptor()->IsReservedNumber(11));
}

// ---------------------------------------------------------------------------
// Local mutations.

TEST(MutationSchemaTest, WireLayout) {
  // Each row holds a label, the bytes produced and the bytes expected. A tag is the field number
  // times 8 plus the wire type, stored as a varint: 0x08 is field 1 as a varint, and 0x3A is field
  // 7 with a length.
  ExpectWire({
      {"type set to its first value",
       [] {
         // COPY_ITEM is also what the getter returns on an unset field, yet an explicit set
         // records presence, so the two bytes are still written.
         MutateItemRequest m;
         m.set_type(MutateItemRequest::COPY_ITEM);
         return Serialized(m);
       }(),
       WireBytes({0x08, 0x01})},
      {"explicitly_trashed follows version, not trashed",
       [] {
         // The setters run out of order on purpose, as output goes by field number: trashed is 6,
         // mime_type 7, version 35 and explicitly_trashed 36. The two-byte tag 0xA0 0x02 decodes
         // to 32 + 2 * 128 = 288, and 288 / 8 = 36.
         MutateItemRequest m;
         m.set_explicitly_trashed(true);
         m.set_version(2);
         m.set_mime_type("m");
         m.set_trashed(true);
         return Serialized(m);
       }(),
       WireBytes({0x30, 0x01, 0x3A, 0x01, 'm', 0x98, 0x02, 0x02, 0xA0, 0x02,
                  0x01})},
      {"parent stable ids unpacked",
       [] {
         // Field 41 repeats its tag 0xC8 0x02 before each element. A parser must also accept the
         // packed form, whose tag 0xCA 0x02 has the same number with a length, and the next row
         // shows that it is written back unpacked.
         MutateItemRequest m;
         m.add_parent_stable_id(1);
         m.add_parent_stable_id(2);
         return Serialized(m);
       }(),
       WireBytes({0xC8, 0x02, 0x01, 0xC8, 0x02, 0x02})},
      {"packed parent stable ids read to the same list",
       Serialized(Parsed<MutateItemRequest>(
           WireBytes({0xCA, 0x02, 0x02, 0x01, 0x02}))),
       WireBytes({0xC8, 0x02, 0x01, 0xC8, 0x02, 0x02})},
      {"last fields",
       [] {
         // The number decides the order again: workspace_to_remove_stable_id is 64 and comes
         // before existing_resource_key, which is 71, although it is set second.
         MutateItemRequest m;
         m.set_existing_resource_key("k");
         m.add_workspace_to_remove_stable_id(3);
         return Serialized(m);
       }(),
       WireBytes({0x80, 0x04, 0x03, 0xBA, 0x04, 0x01, 'k'})},
      {"workspace request skips number 6",
       [] {
         // The title is field 5 (0x2A) and the state is field 7 (0x38), with ARCHIVED stored as 2.
         MutateWorkspaceRequest m;
         m.set_state(vessa::lx::Workspace::ARCHIVED);
         m.set_title("t");
         return Serialized(m);
       }(),
       WireBytes({0x2A, 0x01, 't', 0x38, 0x02})},
  });
}

TEST(MutationSchemaTest, ClosedEnumsAndInitialization) {
  // A closed enum does not take a number it does not declare: the parser moves the value to the
  // unknown fields and leaves the named field unset. The default instance in each row tells which
  // message type to parse the bytes as.
  ExpectRejected({
      {"type 0", &MutateItemRequest::default_instance(), WireBytes({0x08, 0x00}),
       "type"},
      {"type 6", &MutateItemRequest::default_instance(), WireBytes({0x08, 0x06}),
       "type"},
      {"workspace type 4", &MutateWorkspaceRequest::default_instance(),
       WireBytes({0x08, 0x04}), "type"},
      {"workspace state 3", &MutateWorkspaceRequest::default_instance(),
       WireBytes({0x38, 0x03}), "state"},
  });
  // An unset type reads as the first declared value, which is a real action. Code that needs to
  // know whether a type was given has to ask has_type() and not compare the value.
  EXPECT_EQ(MutateItemRequest().type(), MutateItemRequest::COPY_ITEM);
  EXPECT_EQ(MutateWorkspaceRequest().state(), vessa::lx::Workspace::STATE_UNKNOWN);

  // The boolean is the expected result of the required-field check. An undeclared type number
  // leaves the required type unset, so a request parsed from 08 00 is as incomplete as a new one.
  ExpectInitialized({
      {"new item request", false, std::make_shared<MutateItemRequest>()},
      {"item request whose type was rejected", false,
       std::make_shared<MutateItemRequest>(
           Parsed<MutateItemRequest>(WireBytes({0x08, 0x00})))},
      {"property without key", false,
       Build<MutateItemRequest>([](MutateItemRequest* m) {
         // The type is filled in first so that the missing key of the property is the only reason
         // left for the request to be incomplete.
         m->set_type(MutateItemRequest::UPDATE_ITEM);
         m->add_property_to_set();
       })},
      {"property with key", true,
       Build<MutateItemRequest>([](MutateItemRequest* m) {
         m->set_type(MutateItemRequest::UPDATE_ITEM);
         m->add_property_to_set()->set_key("k");
         // The empty spaces and content_restrictions elements show that these lists add no
         // required field of their own, in contrast to property_to_set.
         m->add_spaces();
         m->add_content_restrictions();
       })},
      {"workspace request", true, std::make_shared<MutateWorkspaceRequest>()},
  });

  MutateItemRequest missing;
  missing.set_type(MutateItemRequest::CREATE_ITEM);
  missing.add_property_to_set();
  // The error string names the missing fields by path, with the index for repeated ones. Exact
  // equality also proves that type is no longer reported.
  EXPECT_EQ(missing.InitializationErrorString(), "property_to_set[0].key");
}

// ---------------------------------------------------------------------------
// Paged query state.

TEST(PagedQueryStateSchemaTest, DefaultsAndWireLayout) {
  const OrbinQueryState orbin_state;
  EXPECT_EQ(orbin_state.current_store(), vessa::lx::NONE);
  EXPECT_EQ(orbin_state.store_to_use(), vessa::lx::LOCAL_STORE);
  // This default is the value 59, not zero, so code must not take an unset response_status for
  // success. The presence check on the next line separates a default from a status that was really
  // stored.
  EXPECT_EQ(orbin_state.response_status(), vessa::lx::QUERY_PAGE_ERROR);
  EXPECT_FALSE(orbin_state.has_response_status());
  // Reading defaults through the getters does not mark the fields as set, so nothing is written.
  EXPECT_EQ(Serialized(orbin_state), "");
  const SqliteQueryState sqlite_state;
  EXPECT_EQ(sqlite_state.status(), vessa::lx::SUCCESS);
  EXPECT_FALSE(sqlite_state.has_status());

  ExpectWire({
      {"response status set to its default",
       [] {
         // Presence, not the value, decides what is written: 0x40 is field 8 and 0x3B is 59, the
         // same value the getter gives when the field is unset.
         OrbinQueryState m;
         m.set_response_status(vessa::lx::QUERY_PAGE_ERROR);
         return Serialized(m);
       }(),
       WireBytes({0x40, 0x3B})},
      {"store to use set to its default",
       [] {
         OrbinQueryState m;
         m.set_store_to_use(vessa::lx::LOCAL_STORE);
         return Serialized(m);
       }(),
       WireBytes({0x28, 0x01})},
      {"cloud page size and token skip reserved 2",
       [] {
         // The page size is field 3 and comes before the token, field 5. A negative number in a
         // plain integer field is sign-extended to 64 bits, so -1 takes ten varint bytes: nine
         // 0xFF and then 0x01.
         CloudQueryState m;
         m.set_next_page_token("n");
         m.set_page_size(-1);
         return Serialized(m);
       }(),
       WireBytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                  0x01, 0x2A, 0x01, 'n'})},
  });
  // The last row is not about an enum. 0x10 0x05 is number 2 with the value 5, and since that
  // number is reserved it is kept as unknown data and must not end up in page_size, which is
  // number 3.
  ExpectRejected({
      {"store to use 3", &OrbinQueryState::default_instance(),
       WireBytes({0x28, 0x03}), "store_to_use"},
      {"sqlite status 0", &SqliteQueryState::default_instance(),
       WireBytes({0x20, 0x00}), "status"},
      {"reserved 2 of the cloud state", &CloudQueryState::default_instance(),
       WireBytes({0x10, 0x05}), "page_size"},
  });
}

TEST(PagedQueryStateSchemaTest, Initialization) {
  // Completeness is checked recursively: merely creating a submessage with a mutable accessor
  // makes it present, and from then on its own required fields count against the parent.
  ExpectInitialized({
      {"offset item without id", false,
       Build<SqliteQueryState>(
           [](SqliteQueryState* m) { m->mutable_offset_item(); })},
      {"sqlite query with a missing required field", false,
       Build<SqliteQueryState>([](SqliteQueryState* m) {
         // A fatal assertion returns only from the lambda, not from the test, and it needs a
         // function returning void, as this one does. It guards against a row that passes without
         // a required field having been left out.
         ASSERT_TRUE(PlantMissingRequired(m->mutable_query()));
       })},
      {"orbin query with a missing required field", false,
       Build<OrbinQueryState>([](OrbinQueryState* m) {
         ASSERT_TRUE(PlantMissingRequired(m->mutable_query()));
       })},
      {"cloud query with a missing required field", false,
       Build<CloudQueryState>([](CloudQueryState* m) {
         ASSERT_TRUE(PlantMissingRequired(m->mutable_query()));
       })},
      {"complete states", true, Build<OrbinQueryState>([](OrbinQueryState* m) {
         // Empty but present submessages are complete here, so the failures above come from what
         // was planted inside the query, not from the query being there.
         m->mutable_query();
         m->mutable_query_options();
       })},
  });
}

// ---------------------------------------------------------------------------
// Structured log.

TEST(StructuredLogSchemaTest, DefaultsAndClear) {
  StructuredLogEntry m;
  // The first pass checks a new entry and the second checks the same object after Clear(), so both
  // must give the same defaults and an empty serialization.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(Serialized(m), "");
    EXPECT_EQ(m.status(), vessa::lx::SUCCESS);
    EXPECT_EQ(m.type(), StructuredLogEntry::UNKNOWN);
    EXPECT_EQ(m.download_event_source(),
              StructuredLogEntry::UNKNOWN_DOWNLOAD_EVENT_SOURCE);
    EXPECT_EQ(m.parent_stable_id_size(), 0);
    // SUCCESS is not stored as 0, a number this enum rejects, so Clear() has to restore the proper
    // default and not just zero the field. The statements around this one also dirty a repeated
    // message, a submessage and a repeated string.
    m.set_status(vessa::lx::GENERIC_ERROR);
    m.add_changelog_request()->set_response_status(vessa::lx::AUTH_ERROR);
    m.mutable_operation()->set_id(1);
    m.add_dirty_paths("p");
    m.Clear();
  }
  // Tested on its own because clearing the parent empties the list, which leaves no element whose
  // reset status could be read.
  StructuredLogEntry::ChangeLogRequest request;
  request.set_response_status(vessa::lx::AUTH_ERROR);
  request.Clear();
  EXPECT_EQ(request.response_status(), vessa::lx::SUCCESS);
  // Tied to the closed-enum test below, which expects the number 11 to be rejected. Adding a
  // source under that number means changing both.
  EXPECT_EQ(StructuredLogEntry::MirrorDownloadEventSource_descriptor()->value_count(),
            11);
}

TEST(StructuredLogSchemaTest, WireLayout) {
  ExpectWire({
      {"parent stable ids unpacked",
       [] {
         // Field 24, whose tag 192 becomes the varint 0xC0 0x01. The row after this one feeds the
         // packed tag 0xC2 0x01 and expects the same unpacked output.
         StructuredLogEntry m;
         m.add_parent_stable_id(1);
         m.add_parent_stable_id(2);
         return Serialized(m);
       }(),
       WireBytes({0xC0, 0x01, 0x01, 0xC0, 0x01, 0x02})},
      {"packed parent stable ids read to the same list",
       Serialized(Parsed<StructuredLogEntry>(
           WireBytes({0xC2, 0x01, 0x02, 0x01, 0x02}))),
       WireBytes({0xC0, 0x01, 0x01, 0xC0, 0x01, 0x02})},
      {"session id is fixed 32-bit; shared is last",
       [] {
         // The session id is field 73 with wire type 5, so 1 takes four little-endian bytes
         // whatever its size. Changing it to a varint type would keep the number but break the
         // reading of stored data. The shared flag is field 78 and follows it.
         StructuredLogEntry m;
         m.set_shared(true);
         m.set_session_id(1);
         return Serialized(m);
       }(),
       WireBytes({0xCD, 0x04, 0x01, 0x00, 0x00, 0x00, 0xF0, 0x04, 0x01})},
      {"cloud merge counters with declared zero defaults",
       [] {
         StructuredLogEntry m;
         StructuredLogEntry::CloudMerge* merge = m.mutable_cloud_merge();
         // Storing zero still marks the counter as set, hence the closing 0x30 0x00. The outer
         // length 7 is five bytes for the change id element (0x0A 0x03 and its three bytes) plus
         // these two.
         merge->set_items_deleted(0);
         merge->add_largest_change_id()->set_team_vessa_id("v");
         return Serialized(m);
       }(),
       WireBytes({0xF2, 0x03, 0x07, 0x0A, 0x03, 0x1A, 0x01, 'v', 0x30, 0x00})},
      {"printable entry",
       [] {
         PrintableStructuredLogEntry m;
         // Output order is latency 4, entry 5, user id 6. The double 1.0 is eight little-endian
         // bytes ending in 0xF0 0x3F, and the nested entry is 0x08 0x42, which is type 66.
         m.set_user_id("u");
         m.mutable_entry()->set_type(StructuredLogEntry::EXTENDED);
         m.set_latency_ms(1.0);
         return Serialized(m);
       }(),
       WireBytes({0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F, 0x2A,
                  0x02, 0x08, 0x42, 0x32, 0x01, 'u'})},
  });
  // No extension is registered, so field 1000 is kept as unknown data.
  StructuredLogEntry extended;
  // The tag 0xC0 0x3E decodes to 64 + 62 * 128 = 8000, which is field 1000 as a varint.
  // Serializing must give the same three bytes back, so data for an unregistered extension
  // survives a read and write.
  ASSERT_TRUE(extended.ParsePartialFromString(WireBytes({0xC0, 0x3E, 0x01})));
  EXPECT_EQ(Hex(Serialized(extended)), "C0 3E 01");
}

TEST(StructuredLogSchemaTest, ClosedEnums) {
  // The types 17 and 60 are holes inside the enum and not its ends, since 65 and 66 are accepted
  // below. A range check could not replace the generated validity test. Numbers above 127 need two
  // bytes: 0x8B 0x02 is 11 + 2 * 128 = 267.
  ExpectRejected({
      {"type 17", &StructuredLogEntry::default_instance(),
       WireBytes({0x08, 0x11}), "type"},
      {"type 60", &StructuredLogEntry::default_instance(),
       WireBytes({0x08, 0x3C}), "type"},
      {"status 0", &StructuredLogEntry::default_instance(),
       WireBytes({0xD0, 0x03, 0x00}), "status"},
      {"fs handler 10", &StructuredLogEntry::default_instance(),
       WireBytes({0x98, 0x04, 0x0A}), "fs_handler_type"},
      {"download source 11", &StructuredLogEntry::default_instance(),
       WireBytes({0xE0, 0x04, 0x0B}), "download_event_source"},
      {"change-log response status 267",
       &StructuredLogEntry::ChangeLogRequest::default_instance(),
       WireBytes({0x20, 0x8B, 0x02}), "response_status"},
  });
  // Both numbers are below 128, so each fits in one varint byte and can be placed directly after
  // the tag.
  for (int accepted : {65, 66}) {
    StructuredLogEntry m;
    ASSERT_TRUE(m.ParsePartialFromString(WireBytes({0x08, accepted})));
    EXPECT_EQ(m.type(), accepted);
  }
}

TEST(StructuredLogSchemaTest, Initialization) {
  // The log entry embeds records from other schemas and takes over their required fields, so an
  // entry can be incomplete although only a nested item or mutation lacks something.
  ExpectInitialized({
      {"item without id", false, Build<StructuredLogEntry>([](StructuredLogEntry* m) {
         m->mutable_item();
       })},
      {"mutation without type", false,
       Build<StructuredLogEntry>(
           [](StructuredLogEntry* m) { m->mutable_mutate_item_request(); })},
      {"operation with an item without id", false,
       Build<StructuredLogEntry>([](StructuredLogEntry* m) {
         // The gap lies two levels down: the operation itself needs nothing, but the final item
         // inside it needs an id.
         m->mutable_operation()->mutable_final_item();
       })},
      {"printable entry holding an incomplete entry", false,
       Build<PrintableStructuredLogEntry>([](PrintableStructuredLogEntry* m) {
         m->mutable_entry()->mutable_item();
       })},
      {"complete entry", true, Build<StructuredLogEntry>([](StructuredLogEntry* m) {
         // Only the item id and the mutation type have to be filled in. The operation, item
         // change, change-log request and cloud merge may be present and empty.
         m->mutable_item()->set_id("a");
         m->mutable_mutate_item_request()->set_type(MutateItemRequest::REMOVE_ITEM);
         m->mutable_operation();
         m->mutable_item_change();
         m->add_changelog_request();
         m->mutable_cloud_merge()->add_largest_change_id();
       })},
  });
}

// ---------------------------------------------------------------------------
// Activity history.

TEST(ActivitySchemaTest, Defaults) {
  ActivityQueryResponse response;
  EXPECT_EQ(response.status(), vessa::lx::SUCCESS);
  EXPECT_FALSE(response.has_status());
  EXPECT_EQ(Serialized(response), "");
  // Moves the status off its default first, as otherwise Clear() would have nothing to restore.
  response.set_status(vessa::lx::GENERIC_ERROR);
  response.Clear();
  EXPECT_EQ(response.status(), vessa::lx::SUCCESS);

  const ActivityQueryRequest request;
  EXPECT_FALSE(request.recursive());
  EXPECT_EQ(request.consolidation_strategy(), ActivityQueryRequest::NONE);
  // The values on both sides of the limit are checked: 7 is the last valid action, while 8 and -1
  // fall outside.
  EXPECT_TRUE(ActivityQueryRequest_ActionType_IsValid(7));
  EXPECT_FALSE(ActivityQueryRequest_ActionType_IsValid(8));
  EXPECT_FALSE(ActivityQueryRequest_ActionType_IsValid(-1));
  EXPECT_FALSE(ActivityQueryRequest_ConsolidationStrategy_IsValid(2));

  // Each action kind's member number is its ActionType value.
  const google::protobuf::Descriptor* detail = ActionDetail::descriptor();
  // Keeps the action detail and the ActionType enum in step. The member move, for example, has
  // field number 3, and the enum value MOVE is 3 as well. A new action kind has to be added to
  // both under one number.
  ASSERT_EQ(detail->field_count(), 7);
  for (int i = 0; i < detail->field_count(); ++i) {
    const google::protobuf::EnumValueDescriptor* type =
        ActivityQueryRequest_ActionType_descriptor()->FindValueByNumber(
            detail->field(i)->number());
    // Fatal because the name is read next. It fails when a member's number has no matching enum
    // value.
    ASSERT_NE(type, nullptr);
    std::string lower = type->name();
    // Enum names are upper case and field names lower case with the same underscores, so lowering
    // the letters is enough to compare PERMISSION_CHANGE with permission_change.
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(detail->field(i)->name(), lower);
  }
}

TEST(ActivitySchemaTest, WireLayout) {
  // Several rows concern members of a oneof. When parsed bytes hold two different members the
  // later one wins, but the same member seen twice is merged, which is how two renames end up with
  // both the old and the new part.
  ExpectWire({
      {"recursive set to false",
       [] {
         // An explicit false differs from an unset field and is written as 0x10 0x00.
         ActivityQueryRequest m;
         m.set_recursive(false);
         return Serialized(m);
       }(),
       WireBytes({0x10, 0x00})},
      {"included actions unpacked",
       [] {
         ActivityQueryRequest m;
         m.add_included_actions(ActivityQueryRequest::CREATE);
         m.add_included_actions(ActivityQueryRequest::MOVE);
         return Serialized(m);
       }(),
       WireBytes({0x28, 0x01, 0x28, 0x03})},
      {"packed run: rejected value goes after the known fields",
       [] {
         // In the packed run 1, 9, 3 the undeclared 9 is taken out, while 1 and 3 stay in the list
         // in order. The 9 becomes unknown data for field 5 and is written last, after page_token
         // in field 8, so its position among the actions is lost.
         ActivityQueryRequest m = Parsed<ActivityQueryRequest>(
             WireBytes({0x2A, 0x03, 0x01, 0x09, 0x03}));
         m.set_page_token("p");
         return Serialized(m);
       }(),
       WireBytes({0x28, 0x01, 0x28, 0x03, 0x42, 0x01, 'p', 0x28, 0x09})},
      {"empty time range set",
       Serialized(Parsed<VessaActivity>(WireBytes({0x2A, 0x00, 0x32, 0x00}))),
       WireBytes({0x32, 0x00})},
      {"time range then timestamp keeps the timestamp",
       Serialized(Parsed<VessaActivity>(
           WireBytes({0x32, 0x03, 0x0A, 0x01, 's', 0x2A, 0x01, 't'}))),
       WireBytes({0x2A, 0x01, 't'})},
      {"empty action detail", Serialized(ActionDetail()), ""},
      {"edit action",
       [] {
         // Calling the mutable accessor is enough to select the member. An empty message is
         // written as its tag and length 0, and that alone tells the reader which action it was.
         ActionDetail m;
         m.mutable_edit();
         return Serialized(m);
       }(),
       WireBytes({0x12, 0x00})},
      {"anonymous actor",
       [] {
         ActionActor m;
         m.mutable_anonymous();
         return Serialized(m);
       }(),
       WireBytes({0x0A, 0x00})},
      {"copy origin",
       [] {
         CreateAction m;
         m.mutable_copy();
         return Serialized(m);
       }(),
       WireBytes({0x1A, 0x00})},
      {"new then copy keeps copy",
       Serialized(Parsed<CreateAction>(WireBytes({0x0A, 0x00, 0x1A, 0x00}))),
       WireBytes({0x1A, 0x00})},
      {"create then rename keeps rename",
       Serialized(Parsed<ActionDetail>(
           WireBytes({0x0A, 0x02, 0x0A, 0x00, 0x22, 0x03, 0x0A, 0x01, 'o'}))),
       WireBytes({0x22, 0x03, 0x0A, 0x01, 'o'})},
      {"two renames merge",
       Serialized(Parsed<ActionDetail>(WireBytes(
           {0x22, 0x03, 0x0A, 0x01, 'o', 0x22, 0x03, 0x12, 0x01, 'n'}))),
       WireBytes({0x22, 0x06, 0x0A, 0x01, 'o', 0x12, 0x01, 'n'})},
      {"setting move discards create",
       [] {
         ActionDetail m;
         // The trailing underscore in mutable_new_ comes from the generator, as new is a C++
         // keyword. Selecting move on the next line destroys the create message, so a pointer
         // obtained from mutable_create() must not be used after that.
         m.mutable_create()->mutable_new_();
         m.mutable_move();
         return Serialized(m);
       }(),
       WireBytes({0x1A, 0x00})},
      {"unknown field of a message without fields",
       Serialized(Parsed<EditAction>(WireBytes({0x08, 0x01}))),
       WireBytes({0x08, 0x01})},
      {"activity fields in number order",
       [] {
         // The fields are set in a mixed order but written by number: primary_action 1, actions 2,
         // actors 3, targets 4, timestamp 5. The inner tags show the member chosen: 0x3A
         // permission_change, 0x32 restore and 0x12 user.
         VessaActivity m;
         m.set_timestamp("t");
         m.add_targets();
         m.add_actors()->mutable_user();
         m.add_actions()->mutable_restore();
         m.mutable_primary_action()->mutable_permission_change();
         return Serialized(m);
       }(),
       WireBytes({0x0A, 0x02, 0x3A, 0x00, 0x12, 0x02, 0x32, 0x00, 0x1A, 0x02,
                  0x12, 0x00, 0x22, 0x00, 0x2A, 0x01, 't'})},
  });
}

TEST(ActivitySchemaTest, ClosedEnums) {
  // An undeclared number in a repeated enum such as excluded_actions is not added to the list,
  // just as a singular field stays unset.
  ExpectRejected({
      {"consolidation 2", &ActivityQueryRequest::default_instance(),
       WireBytes({0x38, 0x02}), "consolidation_strategy"},
      {"excluded action 8", &ActivityQueryRequest::default_instance(),
       WireBytes({0x30, 0x08}), "excluded_actions"},
      {"status 0", &ActivityQueryResponse::default_instance(),
       WireBytes({0x08, 0x00}), "status"},
      {"status 267", &ActivityQueryResponse::default_instance(),
       WireBytes({0x08, 0x8B, 0x02}), "status"},
  });
}

TEST(ActivitySchemaTest, Initialization) {
  ExpectInitialized({
      {"DateSpec without date", false,
       Build<ActivityQueryRequest>([](ActivityQueryRequest* m) {
         // Setting the operator alone does not complete the date condition, and the request takes
         // over that gap.
         m->add_times()->set_operator_(vessa::lx::DateSpec::EQUALS);
       })},
      {"complete DateSpec", true,
       Build<ActivityQueryRequest>([](ActivityQueryRequest* m) {
         vessa::lx::DateSpec* date = m->add_times();
         date->set_operator_(vessa::lx::DateSpec::EQUALS);
         // Zero counts as a date, because the required check asks whether the field was set and
         // not what it holds.
         date->set_date_millis(0);
         m->mutable_request_descriptor();
       })},
      {"response with a target item without id", false,
       Build<ActivityQueryResponse>([](ActivityQueryResponse* m) {
         m->add_activities()->add_targets();
       })},
      {"primary move with an incomplete removed parent", false,
       Build<VessaActivity>([](VessaActivity* m) {
         // The same action type is reachable through primary_action and through the actions list.
         // This row and the next cover both routes, one with a removed parent and the other with
         // an added one.
         m->mutable_primary_action()->mutable_move()->add_removed_parents();
       })},
      {"listed move with an incomplete added parent", false,
       Build<VessaActivity>([](VessaActivity* m) {
         m->add_actions()->mutable_move()->add_added_parents();
       })},
      {"actors, permissions and time are not consulted", true,
       Build<VessaActivity>([](VessaActivity* m) {
         // These parts are left empty to show that none of them brings in a required field. The
         // target does need its id, which is why it is the only one filled in.
         m->add_actors()->mutable_user();
         m->add_actions()->mutable_permission_change()->add_added_permissions();
         m->mutable_time_range();
         m->add_targets()->set_id("a");
       })},
  });
}

}  // namespace
}  // namespace orbin
