// The engine's content-cache, activity-state and queued-operation records:
// wire layout, defaults, closed enums and the required fields that decide
// whether a record is complete.

#include <memory>
#include <string>
#include <vector>

#include "apps/vessa/orbin/proto/content.pb.h"
#include "apps/vessa/orbin/proto/operation.pb.h"
#include "apps/vessa/orbin/proto/sync_engine_activity_state.pb.h"
#include "apps/vessa/ulmarek/proto/item.pb.h"
#include "apps/vessa/ulmarek/proto/status.pb.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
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
using ::orbin::testing::SerializeDeterministic;
using ::orbin::testing::Serialized;
using ::orbin::testing::WireBytes;

// ---------------------------------------------------------------------------
// Content cache.

TEST(ContentCacheSchemaTest, WireLayout) {
  // Covers both repeated encodings, map entries and field order. Expected bytes are spelled out so
  // that a changed field number or type shows up as a different tag.
  ExpectWire({
      {"thumbnail ids unpacked, duplicates kept",
       [] {
         ThumbnailCacheIdList m;
         // An id is written with its own tag 0x08 (field 1, varint). The list is not a set: the
         // repeated 5 is kept, and so is the order.
         for (int id : {5, 5, 7}) m.add_id(id);
         return Serialized(m);
       }(),
       WireBytes({0x08, 0x05, 0x08, 0x05, 0x08, 0x07})},
      {"packed thumbnail ids read to the same list",
       Serialized(Parsed<ThumbnailCacheIdList>(
           WireBytes({0x0A, 0x03, 0x05, 0x05, 0x07}))),
       WireBytes({0x08, 0x05, 0x08, 0x05, 0x08, 0x07})},
      {"two entries under key 9 keep the one read last",
       Serialized(Parsed<CacheResetOptions>(WireBytes(
           {0x22, 0x07, 0x08, 0x09, 0x12, 0x03, 0x0A, 0x01, 'a',
            0x22, 0x07, 0x08, 0x09, 0x12, 0x03, 0x0A, 0x01, 'b'}))),
       WireBytes({0x22, 0x07, 0x08, 0x09, 0x12, 0x03, 0x0A, 0x01, 'b'})},
      {"deterministic map order compares keys as signed",
       [] {
         CacheResetOptions m;
         // operator[] inserts an entry with an empty value, written as 0x12 0x00. The entry for -1
         // is 13 bytes long (0x0D): one tag, ten varint bytes and those two.
         for (int64_t key : {3, -1, 2}) (*m.mutable_items_to_preserve())[key];
         // Ordinary serialization promises no map order, so bytes can be compared only in
         // deterministic mode. Keys sort as signed numbers, which puts -1 first; compared as
         // unsigned it would come last.
         return SerializeDeterministic(m);
       }(),
       WireBytes({0x22, 0x0D, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                  0xFF, 0xFF, 0x01, 0x12, 0x00,              // -1
                  0x22, 0x04, 0x08, 0x02, 0x12, 0x00,        // 2
                  0x22, 0x04, 0x08, 0x03, 0x12, 0x00})},     // 3
      {"local content entry in number order",
       [] {
         LocalContentEntry m;
         // revision_size is field 4 (0x20) and is set first, yet id, field 1, leads the output.
         m.set_revision_size(9);
         m.set_id(1);
         return Serialized(m);
       }(),
       WireBytes({0x08, 0x01, 0x20, 0x09})},
  });
}

TEST(ContentCacheSchemaTest, MapEntryWithoutKeyOrValue) {
  // The first entry has length 0, so its key defaults to 0. The second has only the key 4. Both
  // still count as entries, with empty values.
  const CacheResetOptions m = Parsed<CacheResetOptions>(
      WireBytes({0x22, 0x00, 0x22, 0x02, 0x08, 0x04}));
  // Asserted because at(4) below is fatal when the key does not exist.
  ASSERT_EQ(m.items_to_preserve_size(), 2);
  EXPECT_EQ(m.items_to_preserve().count(0), 1u);
  EXPECT_FALSE(m.items_to_preserve().at(4).has_id());
  // The values lack their required id, and a map is searched for incomplete values just as a
  // repeated field is.
  EXPECT_FALSE(m.IsInitialized());
}

TEST(ContentCacheSchemaTest, ClosedEnums) {
  // A case names a message type, the bytes to parse and the field that must not take the value.
  // Here 0x08 is field 1 and 0x10 is field 2, both given the first number past their enum.
  ExpectRejected({
      {"cache 4", &CacheResetOptions::default_instance(),
       WireBytes({0x08, 0x04}), "cache"},
      {"eviction type 3", &CacheResetOptions::default_instance(),
       WireBytes({0x10, 0x03}), "eviction_type"},
  });
  EXPECT_TRUE(FetchContentMode_IsValid(4));
  EXPECT_FALSE(FetchContentMode_IsValid(5));
  EXPECT_FALSE(EvictionType_IsValid(3));
  EXPECT_TRUE(Cache_IsValid(3));
  EXPECT_FALSE(Cache_IsValid(4));
}

TEST(ContentCacheSchemaTest, Initialization) {
  // A case gives a label, the expected answer and a message. The messages are held by shared
  // pointer so that different types fit in one list.
  ExpectInitialized({
      {"new range", false, std::make_shared<ContentRange>()},
      {"range with begin only", false,
       Build<ContentRange>([](ContentRange* m) { m->set_begin(0); })},
      {"range with both at 0", true, Build<ContentRange>([](ContentRange* m) {
         // Zeros satisfy the required fields, since completeness depends on presence and not on
         // the value.
         m->set_begin(0);
         m->set_end(0);
       })},
      {"empty range list", true, std::make_shared<ContentRangeList>()},
      {"range list holding a range without end", false,
       Build<ContentRangeList>(
           [](ContentRangeList* m) { m->add_range()->set_begin(1); })},
      {"chunk without end", false, Build<ContentChunkList>([](ContentChunkList* m) {
         // The chunk has only a begin and the hole below only an end, so the two cases together
         // show that both lists are searched and both bounds are needed.
         m->add_chunk()->set_begin(1);
       })},
      {"hole without begin", false, Build<ContentChunkList>([](ContentChunkList* m) {
         m->add_hole()->set_end(1);
       })},
      {"evicted item without id", false,
       Build<CacheResetOptions>(
           [](CacheResetOptions* m) { m->add_items_to_evict(); })},
      {"preserved item without id", false,
       Build<CacheResetOptions>([](CacheResetOptions* m) {
         (*m->mutable_items_to_preserve())[1];
       })},
      {"items with ids", true, Build<CacheResetOptions>([](CacheResetOptions* m) {
         // The counterpart to the two cases before it: once the listed item and the map value have
         // ids, the record is complete.
         m->add_items_to_evict()->set_id("a");
         (*m->mutable_items_to_preserve())[1].set_id("b");
       })},
  });
}

TEST(ContentCacheSchemaTest, ClearEmptiesListsAndMap) {
  CacheResetOptions m;
  m.set_cache(CONTENT);
  m.set_eviction_type(PINNED);
  m.set_gradual_update(true);
  // This item has no id, so the record is incomplete when Clear runs; Clear has no need of a
  // complete message.
  m.add_items_to_evict();
  (*m.mutable_items_to_preserve())[1];
  m.Clear();
  EXPECT_EQ(Serialized(m), "");
  // With presence gone, the enum getters return their defaults again instead of CONTENT and
  // PINNED.
  EXPECT_EQ(m.cache(), CACHE_UNSPECIFIED);
  EXPECT_EQ(m.eviction_type(), EVICTION_TYPE_UNSPECIFIED);
  EXPECT_EQ(m.items_to_preserve_size(), 0);
}

// ---------------------------------------------------------------------------
// Activity state.

TEST(ActivityStateSchemaTest, Defaults) {
  SyncEngineActivityState state;
  // The first pass reads a new message, the second the same message after it was changed and
  // cleared at the end of the first.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(Serialized(state), "");
    // The sizes and the change id default to -1, so a reader can tell a value not reported from a
    // real 0. active_downloads defaults to plain 0 and gives no such hint.
    EXPECT_EQ(state.operation_queue_size(), -1);
    EXPECT_EQ(state.operation_queue_unique_size(), -1);
    EXPECT_EQ(state.largest_local_change_id(), -1);
    EXPECT_EQ(state.active_downloads(), 0);
    EXPECT_EQ(state.mirror_merge_queue_size(), 0u);
    EXPECT_FALSE(state.doing_backfill());
    state.set_operation_queue_size(5);
    state.set_largest_local_change_id(6);
    state.set_active_downloads(1);
    state.set_fetching_changes(true);
    state.Clear();
  }

  const OperationModificationEvent event;
  // The one flag here that defaults to true: an event that leaves it out counts as requested by
  // the user.
  EXPECT_TRUE(event.user_requested());
  EXPECT_FALSE(event.was_trashed());
  EXPECT_EQ(event.failed_status(), vessa::lx::SUCCESS);
  // Operation type 0 is rejected in the closed-enum test below, so an unset type cannot read as
  // zero and shows this value instead.
  EXPECT_EQ(event.operation_type(),
            OperationModificationEvent::METADATA_CREATE_OR_COPY);
  EXPECT_EQ(event.modification_type(), OperationModificationEvent::MOVE_TO_ROOT);
  EXPECT_EQ(Serialized(event), "");

  const ItemEvent item;
  // Reading the state does not make it present. The field is required, so a record that shows this
  // value may still be incomplete, as the initialization test confirms.
  EXPECT_EQ(item.state(), ItemEvent::CONTENT_UPLOAD_QUEUED);
  EXPECT_EQ(item.download_reason(), UNKNOWN);
  EXPECT_EQ(item.status(), vessa::lx::SUCCESS);
}

TEST(ActivityStateSchemaTest, WireLayout) {
  ExpectWire({
      {"a -1 set explicitly is written",
       [] {
         SyncEngineActivityState m;
         // An unset size reads -1 too, but an explicit -1 is present and takes eleven bytes: tag
         // 0x20 (field 4) and a ten-byte varint.
         m.set_operation_queue_size(-1);
         return Serialized(m);
       }(),
       WireBytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                  0x01})},
      {"negative int32 sign-extended",
       [] {
         SyncEngineActivityState m;
         // Sign extension turns -2 into 64 bits with only the lowest one clear, so the first group
         // is 0xFE and the rest match the encoding of -1.
         m.set_active_downloads(-2);
         return Serialized(m);
       }(),
       WireBytes({0x08, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                  0x01})},
      {"requests without fields", Serialized(GetActivityStateRequest()) +
                                      Serialized(RegisterActivityObserverRequest()),
       ""},
      {"item event skips reserved 12",
       [] {
         ItemEvent m;
         // Set from the highest number down and written from the lowest up: state (field 1, value
         // 34 or 0x22), then fields 11, 13 and 14.
         m.set_head_revision_id("r");
         m.set_initial_upload(true);
         m.set_thumbnail_cache_id(3);
         m.set_state(ItemEvent::CREATE_SHORTCUT_SUCCESS);
         return Serialized(m);
       }(),
       WireBytes({0x08, 0x22, 0x58, 0x03, 0x68, 0x01, 0x72, 0x01, 'r'})},
      {"observer handle",
       [] {
         RegisterActivityObserverResponse m;
         // 300 is 2 * 128 + 44, so it is written as 44 | 0x80 = 0xAC and then 0x02. Tag 0x10 is
         // field 2.
         m.set_handle(300);
         return Serialized(m);
       }(),
       WireBytes({0x10, 0xAC, 0x02})},
  });
}

TEST(ActivityStateSchemaTest, ClosedEnums) {
  // The item states have a hole at 11 as well as limits at both ends: 34 is used in the wire test
  // above and 35 is refused. 0x8B 0x02 is 11 + 2 * 128 = 267. The last case sends a whole field
  // under number 12, which must not land in its neighbour thumbnail_cache_id.
  ExpectRejected({
      {"item state 11 is reserved", &ItemEvent::default_instance(),
       WireBytes({0x08, 0x0B}), "state"},
      {"item state 0", &ItemEvent::default_instance(), WireBytes({0x08, 0x00}),
       "state"},
      {"item state 35", &ItemEvent::default_instance(), WireBytes({0x08, 0x23}),
       "state"},
      {"download reason 5", &ItemEvent::default_instance(),
       WireBytes({0x20, 0x05}), "download_reason"},
      {"response status 0", &GetActivityStateResponse::default_instance(),
       WireBytes({0x08, 0x00}), "status"},
      {"response status 267", &GetActivityStateResponse::default_instance(),
       WireBytes({0x08, 0x8B, 0x02}), "status"},
      {"operation type 0", &OperationModificationEvent::default_instance(),
       WireBytes({0x18, 0x00}), "operation_type"},
      {"modification type 5", &OperationModificationEvent::default_instance(),
       WireBytes({0x20, 0x05}), "modification_type"},
      {"field 12 of an item event", &ItemEvent::default_instance(),
       WireBytes({0x60, 0x01}), "thumbnail_cache_id"},
  });
}

TEST(ActivityStateSchemaTest, Initialization) {
  // The state is what an item event must have. A rejected state goes to the unknown fields and
  // leaves the required field unset, so a record whose bytes did carry a state can still be
  // incomplete.
  ExpectInitialized({
      {"new item event", false, std::make_shared<ItemEvent>()},
      {"item event with a state", true, Build<ItemEvent>([](ItemEvent* m) {
         m->set_state(ItemEvent::DOWNLOAD_END);
       })},
      {"item event whose state was rejected", false,
       std::make_shared<ItemEvent>(Parsed<ItemEvent>(WireBytes({0x08, 0x0B})))},
      {"notification with modifications but no event", true,
       Build<SyncEngineActivityNotification>(
           [](SyncEngineActivityNotification* m) {
             // Modifications and the activity state have nothing required, so empty ones are fine.
             // An event that is present must carry its state, while one left out is not checked.
             m->add_operation_modification();
             m->mutable_state();
           })},
      {"notification whose event lacks its state", false,
       Build<SyncEngineActivityNotification>(
           [](SyncEngineActivityNotification* m) { m->mutable_event(); })},
  });
}

// ---------------------------------------------------------------------------
// Queued operations.

TEST(OperationSchemaTest, Defaults) {
  // The message is changed and cleared, then compared with the default instance, so both are held
  // to the same expectations.
  Operation m;
  m.set_state(Operation::FAILED);
  // SUCCESS is not the default for this field, which makes it a useful value to clear.
  m.set_failed_status(vessa::lx::SUCCESS);
  m.set_failure_source(Operation::CLOUD_FAILURE);
  m.add_predecessor(1);
  m.Clear();
  const Operation* all[] = {&Operation::default_instance(), &m};
  for (const Operation* op : all) {
    EXPECT_EQ(op->state(), Operation::QUEUED);
    // The default differs from the two event records above, which read SUCCESS. An operation
    // without a status reads as an error, so check has_failed_status() before treating the value
    // as an outcome.
    EXPECT_EQ(op->failed_status(), vessa::lx::GENERIC_ERROR);
    EXPECT_EQ(op->failure_source(), Operation::NO_FAILURE);
    EXPECT_FALSE(op->has_state());
    EXPECT_FALSE(op->has_failed_status());
    EXPECT_EQ(Serialized(*op), "");
  }
  EXPECT_FALSE(Operation_State_IsValid(0));
  // This constant belongs to Operation's own State enum. The unqualified UNKNOWN compared with
  // download_reason earlier is a different one.
  EXPECT_EQ(Operation::UNKNOWN, 4);
}

TEST(OperationSchemaTest, WireLayout) {
  ExpectWire({
      {"state set to its default",
       [] {
         Operation m;
         // QUEUED is number 1 and the default, but setting it writes tag 0x28 (field 5) and 0x01.
         m.set_state(Operation::QUEUED);
         return Serialized(m);
       }(),
       WireBytes({0x28, 0x01})},
      {"predecessors unpacked",
       [] {
         Operation m;
         // Predecessors repeat tag 0x30 (field 6). The packed form in the next case uses 0x32, the
         // same field with wire type 2, and reads to the same list.
         m.add_predecessor(5);
         m.add_predecessor(7);
         return Serialized(m);
       }(),
       WireBytes({0x30, 0x05, 0x30, 0x07})},
      {"packed predecessors read to the same list",
       Serialized(Parsed<Operation>(WireBytes({0x32, 0x02, 0x05, 0x07}))),
       WireBytes({0x30, 0x05, 0x30, 0x07})},
      {"content upload with a title only",
       [] {
         ContentUpload m;
         m.set_title("t");
         return Serialized(m);
       }(),
       WireBytes({0x62, 0x01, 't'})},
      {"content upload entry and the operation's later fields",
       [] {
         Operation m;
         // The calls are out of number order again; the output runs 14, 19, 28, 29. An element
         // added without content is written as its tag and length 0.
         m.add_authorized_item_id();
         m.set_user_requested(false);
         // Creating the entry makes the upload around it present as well. The lengths nest: the
         // entry is two bytes (08 02), and with its own tag and length the upload is four.
         m.mutable_content_upload()->mutable_content_entry()->set_id(2);
         m.set_failed_status(vessa::lx::GENERIC_ERROR);
         return Serialized(m);
       }(),
       WireBytes({0x72, 0x04, 0x5A, 0x02, 0x08, 0x02,  // 14 { 11 { id } }
                  0x98, 0x01, 0x03,                    // 19
                  0xE0, 0x01, 0x00,                    // 28
                  0xEA, 0x01, 0x00})},                 // 29
  });
}

TEST(OperationSchemaTest, ClosedEnumsAndInitialization) {
  // The states are refused at 0 and at 6. 0xB8 0x01 is 184, field 23, and 0x98 0x01 is 152, field
  // 19, the failed_status written as 3 in the wire test above.
  ExpectRejected({
      {"state 0", &Operation::default_instance(), WireBytes({0x28, 0x00}),
       "state"},
      {"state 6", &Operation::default_instance(), WireBytes({0x28, 0x06}),
       "state"},
      {"failure source 3", &Operation::default_instance(),
       WireBytes({0xB8, 0x01, 0x03}), "failure_source"},
      {"failed status 0", &Operation::default_instance(),
       WireBytes({0x98, 0x01, 0x00}), "failed_status"},
  });
  // An operation requires nothing itself. An initial or final item may be left out, but one that
  // is present must have an id.
  ExpectInitialized({
      {"operation without items", true, std::make_shared<Operation>()},
      {"final item without id", false,
       Build<Operation>([](Operation* m) { m->mutable_final_item(); })},
      {"initial item without id", false,
       Build<Operation>([](Operation* m) { m->mutable_initial_item(); })},
      {"items with ids", true, Build<Operation>([](Operation* m) {
         m->mutable_initial_item()->set_id("a");
         m->mutable_final_item()->set_id("a");
         // An empty content entry does not stand in the way of completeness, unlike an item
         // without an id.
         m->mutable_content_upload()->mutable_content_entry();
       })},
  });
}

}  // namespace
}  // namespace orbin
