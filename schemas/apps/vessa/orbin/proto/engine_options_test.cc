// The engine's option records: declared defaults, presence, wire layout and
// closed enums of the options, API-options and cached-corpus schemas.

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "apps/vessa/orbin/proto/cache_type.pb.h"
#include "apps/vessa/orbin/proto/options.pb.h"
#include "apps/vessa/orbin/proto/vessa_api_options.pb.h"
#include "apps/vessa/ulmarek/proto/item.pb.h"
#include "apps/vessa/ulmarek/proto/query.pb.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "orbin/testing/proto_wire.h"

namespace orbin {
namespace {

using ::orbin::testing::ExpectRoundTrip;
using ::orbin::testing::ExpectWire;
using ::orbin::testing::Hex;
using ::orbin::testing::PlantMissingRequired;
using ::orbin::testing::Serialized;
using ::orbin::testing::Tag;
using ::orbin::testing::Varint;
using ::orbin::testing::WireBytes;

// Three InitializeOptions fields declare this as their default, so reading one that was not set
// gives the largest int64 instead of zero.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// Runs the same checks on an untouched message, on one that has been through Clear and on the
// shared default instance, since the three must look alike to a reader. Reading a default must
// leave no trace: presence stays false and the message still serializes to nothing.
TEST(TokenBucketOptionsTest, NewClearedAndDefaultInstanceReadDeclaredDefaults) {
  options::TokenBucketOptions fresh;
  options::TokenBucketOptions cleared;
  cleared.set_min_qps(0.09f);
  cleared.set_max_qps(0.11f);
  cleared.set_min_capacity_reached_count(1);
  cleared.set_increase_frequency_threshold_ms(2);
  cleared.set_decrease_frequency_threshold_ms(3);
  // 0x30 is 6 << 3 | 0, so these bytes carry field 6 as a varint. Whatever they leave in the
  // message has to be gone after Clear, or the empty-bytes check in the loop fails.
  ASSERT_TRUE(cleared.ParsePartialFromString(WireBytes({0x30, 0x01})));
  cleared.Clear();
  const options::TokenBucketOptions* all[] = {
      &fresh, &cleared, &options::TokenBucketOptions::default_instance()};
  for (const options::TokenBucketOptions* m : all) {
    // The f suffix matters: 0.1 has no exact binary form, so the float from the getter would not
    // equal the double 0.1.
    EXPECT_EQ(m->min_qps(), 0.1f);
    EXPECT_EQ(m->max_qps(), 30.0f);
    EXPECT_EQ(m->min_capacity_reached_count(), 10);
    EXPECT_EQ(m->increase_frequency_threshold_ms(), 60000);
    EXPECT_EQ(m->decrease_frequency_threshold_ms(), 5000);
    EXPECT_FALSE(m->has_min_qps());
    EXPECT_EQ(Serialized(*m), "");
  }
}

TEST(TokenBucketOptionsTest, WireLayout) {
  // A case holds a label, the bytes a message produces and the bytes expected. The lambdas are
  // called on the spot, so a message can be built inside the initializer list.
  ExpectWire({
      {"a value equal to its default is present and written",
       [] {
         options::TokenBucketOptions m;
         // 0.1f has the bits 0x3DCCCCCD, written low byte first as CD CC CC 3D after tag 0x0D,
         // which is field 1 with the fixed 32-bit wire type 5. Presence, not a difference from the
         // default, decides whether the field is written.
         m.set_min_qps(0.1f);
         return Serialized(m);
       }(),
       WireBytes({0x0D, 0xCD, 0xCC, 0xCC, 0x3D})},
      {"the push client's pacing",
       [] {
         options::TokenBucketOptions m;
         // 0.09f is 0x3DB851EC and 0.11f is 0x3DE147AE, again low byte first. The tags 0x0D and
         // 0x15 are fields 1 and 2.
         m.set_min_qps(0.09f);
         m.set_max_qps(0.11f);
         return Serialized(m);
       }(),
       WireBytes({0x0D, 0xEC, 0x51, 0xB8, 0x3D, 0x15, 0xAE, 0x47, 0xE1, 0x3D})},
      {"a negative int32 takes ten bytes",
       [] {
         options::TokenBucketOptions m;
         // An int32 is sign-extended to 64 bits before varint encoding. Those 64 one-bits split
         // into groups of seven, giving nine bytes of 0xFF and a last 0x01 after tag 0x28 (field
         // 5).
         m.set_decrease_frequency_threshold_ms(-1);
         return Serialized(m);
       }(),
       WireBytes({0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                  0x01})},
      {"a cleared field is absent again",
       [] {
         options::TokenBucketOptions m;
         // Setting 30, the declared default, still makes the field present. clear_max_qps then
         // takes the presence away, so not even a tag is written.
         m.set_max_qps(30);
         m.clear_max_qps();
         return Serialized(m);
       }(),
       ""},
  });
}

TEST(TokenBucketOptionsTest, ForeignWireTypeStaysUnknown) {
  // min_qps sent as a varint is not a float: it is kept, not read.
  options::TokenBucketOptions m;
  // Tag 0x08 names field 1 with wire type 0, while a float needs wire type 5. The parser neither
  // fails nor converts the 5; it files the pair with the unknown fields, so the bytes survive a
  // parse and a write.
  ExpectRoundTrip(&m, WireBytes({0x08, 0x05, 0x30, 0x07}));
  // The 5 must not show through the typed accessors: presence is false and the getter falls back
  // to the declared default.
  EXPECT_FALSE(m.has_min_qps());
  EXPECT_EQ(m.min_qps(), 0.1f);
}

TEST(EngineComponentOptionsTest, DeclaredDefaults) {
  // The records are const, so what is read here can only come from the schema. Units are in the
  // field names: 1048576 kbytes is 1024 * 1024, and 120000 ms is two minutes.
  const options::ContentCacheOptions cache;
  EXPECT_EQ(cache.capacity_kbytes(), 1048576);
  EXPECT_EQ(cache.min_duration_msec_between_evictions(), 1000);
  EXPECT_EQ(cache.primary_folder_count(), 11);
  EXPECT_EQ(cache.secondary_folder_count(), 17);
  EXPECT_EQ(cache.get_free_space_interval_msec(), 500);
  EXPECT_EQ(cache.min_free_space_for_writes_kbytes(), 512000);
  EXPECT_EQ(cache.min_delay_before_initial_scan_ms(), 120000);
  EXPECT_FALSE(cache.flag_evictable_files());
  EXPECT_EQ(cache.initial_disk_scan_retry_limit(), 10);

  const options::BackfillOptions backfill;
  EXPECT_EQ(backfill.max_initial_cached_items(), 10000);
  EXPECT_TRUE(backfill.allow_backfill());
  EXPECT_TRUE(backfill.allow_linked_backfill());
  EXPECT_FALSE(backfill.skip_shared_vessas_with_missing_stats());
  EXPECT_EQ(backfill.backfill_queries_size(), 0);

  const options::ExponentialBackoffOptions backoff;
  EXPECT_EQ(backoff.start_ms(), 200);
  EXPECT_EQ(backoff.limit_ms(), 3600000);
  EXPECT_EQ(backoff.multiplier(), 2);

  const options::LocalStoreOptions store;
  EXPECT_TRUE(store.enable_write_ahead_log());
  EXPECT_FALSE(store.use_exclusive_transactions());
  // The getter returns false whether the schema declares false or declares nothing. The descriptor
  // tells the two apart, and here it must report that no default was declared.
  EXPECT_FALSE(store.GetDescriptor()
                   ->FindFieldByName("use_exclusive_transactions")
                   ->has_default_value());
  EXPECT_EQ(store.sqlite_autocheckpoint_page_count(), 1000);

  // The fields changed here get values that differ from their defaults, so a Clear that skipped
  // one would show up in the checks that follow.
  options::BackfillOptions cleared;
  cleared.add_backfill_queries();
  cleared.set_max_initial_cached_items(1);
  cleared.set_allow_backfill(false);
  cleared.set_skip_shared_vessas_with_missing_stats(true);
  cleared.Clear();
  EXPECT_EQ(cleared.backfill_queries_size(), 0);
  EXPECT_EQ(cleared.max_initial_cached_items(), 10000);
  EXPECT_TRUE(cleared.allow_backfill());
  EXPECT_FALSE(cleared.skip_shared_vessas_with_missing_stats());

  const options::TestingOptions testing;
  const google::protobuf::Descriptor* d = testing.GetDescriptor();
  // GetBool is fatal on a field of another type, so this loop also relies on TestingOptions
  // holding nothing but singular bools. A new switch is covered automatically, provided it
  // defaults to false.
  for (int i = 0; i < d->field_count(); ++i) {
    EXPECT_FALSE(testing.GetReflection()->GetBool(testing, d->field(i)))
        << d->field(i)->name();
  }
}

TEST(EngineComponentOptionsTest, ReservedNumbersStayUnknown) {
  options::ContentCacheOptions cache;
  // 0x50 is field 10 as a varint. A round trip alone would also succeed for a declared field, so
  // the unknown-field count that follows is what shows the number is not in use.
  ExpectRoundTrip(&cache, WireBytes({0x50, 0x01}));
  EXPECT_EQ(cache.GetReflection()->GetUnknownFields(cache).field_count(), 1);

  options::BackfillOptions backfill;
  // The tags 0x10, 0x18, 0x20 and 0x30 are fields 2, 3, 4 and 6, hence the four unknown fields
  // expected below. Giving one of these numbers to a new field would lower the count.
  ExpectRoundTrip(&backfill, WireBytes({0x10, 0x01, 0x18, 0x02, 0x20, 0x03,
                                        0x30, 0x04}));
  EXPECT_EQ(backfill.GetReflection()->GetUnknownFields(backfill).field_count(),
            4);

  options::TestingOptions testing;
  // 0x28 is field 5 as a varint.
  ExpectRoundTrip(&testing, WireBytes({0x28, 0x01}));
  EXPECT_EQ(testing.GetReflection()->GetUnknownFields(testing).field_count(),
            1);
}

TEST(EngineComponentOptionsTest, WireLayout) {
  ExpectWire({
      {"back-off multiplier set to its default",
       [] {
         options::ExponentialBackoffOptions m;
         // Tag 0x18 is field 3. As with the token bucket, a value equal to the default is written
         // once it has been set explicitly.
         m.set_multiplier(2);
         return Serialized(m);
       }(),
       WireBytes({0x18, 0x02})},
      {"empty back-off",
       Serialized(options::ExponentialBackoffOptions()), ""},
      {"content cache, last field",
       [] {
         options::ContentCacheOptions m;
         // Set in the order 12, 11 but written as 11 (0x58), then 12 (0x60): output follows field
         // numbers, not the order of the calls.
         m.set_initial_disk_scan_retry_limit(3);
         m.set_flag_evictable_files(true);
         return Serialized(m);
       }(),
       WireBytes({0x58, 0x01, 0x60, 0x03})},
      {"local store, last field",
       [] {
         options::LocalStoreOptions m;
         // 1000 is 7 * 128 + 104, so the low group goes out first as 104 | 0x80 = 0xE8, followed
         // by 0x07. Tag 0x68 is field 13.
         m.set_sqlite_autocheckpoint_page_count(1000);
         return Serialized(m);
       }(),
       WireBytes({0x68, 0xE8, 0x07})},
      {"backfill queries come first, then the switches",
       [] {
         options::BackfillOptions m;
         // The switch is field 8 (0x40) and the queries are field 1, so the query comes first
         // although it is added second. An empty query still costs a tag and a zero length, 0x0A
         // 0x00.
         m.set_allow_linked_backfill(true);
         m.add_backfill_queries();
         return Serialized(m);
       }(),
       WireBytes({0x0A, 0x00, 0x40, 0x01})},
  });
}

// IsInitialized descends into repeated messages. An empty query is complete, and one incomplete
// query next to it is enough to make the whole record incomplete.
TEST(EngineComponentOptionsTest, BackfillNeedsEveryQueryInitialized) {
  options::BackfillOptions m;
  m.add_backfill_queries();
  EXPECT_TRUE(m.IsInitialized());
  // Asserted, because if nothing could be planted the next check would say nothing about how the
  // query's state reaches its parent.
  ASSERT_TRUE(PlantMissingRequired(m.add_backfill_queries()));
  EXPECT_FALSE(m.IsInitialized());
}

// Every InitializeOptions field whose declared default is not its type's zero.
TEST(InitializeOptionsTest, NonZeroDefaults) {
  const options::InitializeOptions m;
  // LogLevel has no value 0, as the closed-enum test below confirms, so this default cannot be a
  // zero.
  EXPECT_EQ(m.log_level(), options::LOG_INFO);
  EXPECT_EQ(m.schema_group(), options::IOS);
  EXPECT_EQ(m.changelog_too_deep_threshold(), 2000);
  EXPECT_TRUE(m.enable_varnel_lumara());
  EXPECT_EQ(m.changelog_too_deep_for_team_vessa(), 1000);
  EXPECT_EQ(m.max_concurrent_downloads(), 10);
  EXPECT_EQ(m.max_thumbnail_concurrent_downloads(), 30);
  // 104857600 is 100 * 1024 * 1024, that is 100 MiB.
  EXPECT_EQ(m.resumable_upload_minimum_size_bytes(), 104857600);
  EXPECT_EQ(m.max_operation_batch_size(), 64);
  EXPECT_EQ(m.max_changelog_result_size(), 1000);
  // Counted in kbytes: 204800 is 200 * 1024.
  EXPECT_EQ(m.max_kbytes_per_push_task_instance(), 204800);
  EXPECT_EQ(m.max_query_page_size(), 1000);
  EXPECT_TRUE(m.allow_pessimistic_task());
  EXPECT_EQ(m.max_parallel_downloads_per_file(), 1);
  EXPECT_EQ(m.fetch_content_bytes_before_cancel_multiplier(), 1.0f);
  EXPECT_EQ(m.stale_fetch_threshold_msec(), 2500);
  EXPECT_EQ(m.max_parallel_push_task_instances(), 1);
  EXPECT_EQ(m.capability_propagation_page_size(), 1000);
  EXPECT_EQ(m.min_bytes_saved_to_split_request(), kInt64Max);
  EXPECT_EQ(m.initialization_cloud_queries_max_retry_count(), 1);
  EXPECT_TRUE(m.enable_periodic_account_settings_fetch());
  EXPECT_EQ(m.resubscribe_retry_interval_msec(), 3600000);
  EXPECT_TRUE(m.reset_zeroes_largest_change_id());
  EXPECT_EQ(m.account_update_sec(), kInt64Max);
  EXPECT_EQ(m.max_parallel_resumable_uploads(), 65535);
  EXPECT_TRUE(m.fetch_shared_vessa_roots_on_init());
  EXPECT_EQ(m.max_bytes_per_fetch_content_request(), kInt64Max);
  EXPECT_EQ(m.label_store_capacity(), 512);
  EXPECT_EQ(m.label_store_ttl_seconds(), 3600);
  EXPECT_TRUE(m.fetch_root_item_id_on_init());
  EXPECT_TRUE(m.fetch_subscribed_change_id_on_init());
  EXPECT_EQ(m.search_endpoint(), options::DEFAULT);
  // None of the reads above may set presence, so the record is still empty on the wire.
  EXPECT_EQ(Serialized(m), "");
}

// The shape of the record: 107 fields, 27 retired numbers, and every field
// not listed above reading zero, false or empty.
TEST(InitializeOptionsTest, FieldsReservedNumbersAndZeroDefaults) {
  // Names the loop below must skip, matching the previous test. A new field with a non-zero
  // default belongs in both places. search_endpoint is checked above but not listed here, so the
  // loop requires its default to have enum number 0.
  const std::set<std::string> non_zero = {
      "log_level", "schema_group", "changelog_too_deep_threshold",
      "enable_varnel_lumara", "changelog_too_deep_for_team_vessa",
      "max_concurrent_downloads", "max_thumbnail_concurrent_downloads",
      "resumable_upload_minimum_size_bytes", "max_operation_batch_size",
      "max_changelog_result_size", "max_kbytes_per_push_task_instance",
      "max_query_page_size", "allow_pessimistic_task",
      "max_parallel_downloads_per_file",
      "fetch_content_bytes_before_cancel_multiplier",
      "stale_fetch_threshold_msec", "max_parallel_push_task_instances",
      "capability_propagation_page_size", "min_bytes_saved_to_split_request",
      "initialization_cloud_queries_max_retry_count",
      "enable_periodic_account_settings_fetch",
      "resubscribe_retry_interval_msec", "reset_zeroes_largest_change_id",
      "account_update_sec", "max_parallel_resumable_uploads",
      "fetch_shared_vessa_roots_on_init", "max_bytes_per_fetch_content_request",
      "label_store_capacity", "label_store_ttl_seconds",
      "fetch_root_item_id_on_init", "fetch_subscribed_change_id_on_init"};
  // A set drops repeated names, so the size check catches a name entered twice as well as one
  // added or removed.
  ASSERT_EQ(non_zero.size(), 31u);

  const options::InitializeOptions m;
  const google::protobuf::Descriptor* d = m.GetDescriptor();
  EXPECT_EQ(d->field_count(), 107);
  // Together the count and the lookups pin the reserved set exactly: 27 numbers are reserved in
  // total and these 27 are among them, so no other number can be.
  const std::vector<int> reserved = {4,  8,  9,  17,  22,  34,  52,
                                     56, 57, 60, 64,  68,  73,  78,
                                     85, 86, 88, 89,  90,  99,  100,
                                     104, 105, 113, 114, 122, 140};
  int reserved_count = 0;
  for (int i = 0; i < d->reserved_range_count(); ++i) {
    // The end of a reserved range is exclusive, so a range covering 8 and 9 has start 8 and end 10
    // and adds 2.
    reserved_count += d->reserved_range(i)->end - d->reserved_range(i)->start;
  }
  EXPECT_EQ(reserved_count, 27);
  for (int number : reserved) EXPECT_TRUE(d->IsReservedNumber(number)) << number;

  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    // With no required field of its own, the record can be incomplete only through a sub-message.
    EXPECT_FALSE(f->is_required()) << f->name();
    // Repeated and message fields have no scalar default to print, and the listed names are known
    // not to read zero.
    if (f->is_repeated() || non_zero.count(f->name()) ||
        f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      continue;
    }
    std::string text;
    // Index -1 is the form for a singular field. As the message is empty, the text printed is the
    // field's default.
    google::protobuf::TextFormat::PrintFieldValueToString(m, f, -1, &text);
    // Enums print as a name rather than a number, so they are judged by the number of their
    // default value. enum_type() is null for other types, which keeps default_value_enum() from
    // being called on them.
    const bool zero = text == "0" || text == "false" || text == "\"\"" ||
                      (f->enum_type() && f->default_value_enum()->number() == 0);
    EXPECT_TRUE(zero) << f->name() << " reads " << text;
  }
}

TEST(InitializeOptionsTest, ClosedEnumsKeepRejectedNumbersUnknown) {
  // The tags are field 3 (0x18), field 15 (0x78) and field 120: 0xC0 0x07 decodes to 64 + 7 * 128
  // = 960, and 960 / 8 is 120.
  const std::string cases[] = {
      WireBytes({0x18, 0x00}),        // log_level 0
      WireBytes({0x18, 0x04}),        // log_level 4
      WireBytes({0x78, 0x03}),        // schema_group 3
      WireBytes({0xC0, 0x07, 0x05}),  // search_endpoint 5
  };
  for (const std::string& input : cases) {
    options::InitializeOptions m;
    // A number outside a proto2 enum does not fail the parse. It moves to the unknown fields and
    // is written back, while the typed field stays unset and reads its default.
    ExpectRoundTrip(&m, input);
    EXPECT_FALSE(m.has_log_level());
    EXPECT_FALSE(m.has_schema_group());
    EXPECT_FALSE(m.has_search_endpoint());
    EXPECT_EQ(m.log_level(), options::LOG_INFO);
    EXPECT_EQ(m.schema_group(), options::IOS);
  }
  EXPECT_FALSE(options::LogLevel_IsValid(0));
  EXPECT_TRUE(options::LogLevel_IsValid(3));
  // 3 is a gap, with 4 valid above it, so comparing against the highest number would not be enough
  // to validate a schema group.
  EXPECT_FALSE(options::SchemaGroup_IsValid(3));
  EXPECT_TRUE(options::SchemaGroup_IsValid(4));
  EXPECT_TRUE(options::Endpoint_IsValid(4));
  EXPECT_FALSE(options::Endpoint_IsValid(5));
}

TEST(InitializeOptionsTest, ItemFieldListsAreCheckedWrittenUnpackedAndReadPacked) {
  // Both numbers are taken from the enum itself, so the test does not depend on which values it
  // declares: the first listed one is accepted, and the search from 1 upward ends at the first
  // number that is not.
  const int valid = vessa::lx::Field_descriptor()->value(0)->number();
  int invalid = 1;
  while (vessa::lx::Field_IsValid(invalid)) ++invalid;

  // Field 2 is default_field and field 87 is default_team_vessa_field; both must treat their
  // elements alike.
  for (int number : {2, 87}) {
    // Unpacked: one rejected value among two accepted ones.
    std::string unpacked = Tag(number, 0) + Varint(valid) + Tag(number, 0) +
                           Varint(invalid) + Tag(number, 0) + Varint(valid);
    options::InitializeOptions m;
    ASSERT_TRUE(m.ParsePartialFromString(unpacked));
    const auto& list = number == 2 ? m.default_field()
                                   : m.default_team_vessa_field();
    EXPECT_EQ(list.size(), 2);
    // Known fields are written before unknown ones, so the rejected value loses its place in the
    // middle: valid, invalid, valid comes back as valid, valid, invalid.
    EXPECT_EQ(Hex(Serialized(m)),
              Hex(Tag(number, 0) + Varint(valid) + Tag(number, 0) +
                  Varint(valid) + Tag(number, 0) + Varint(invalid)));

    // Packed input is accepted and written back unpacked.
    const std::string run = Varint(valid) + Varint(invalid) + Varint(valid);
    options::InitializeOptions packed;
    // A packed run is a single record with wire type 2, a byte length and the bare varints. Its
    // rejected element becomes an unknown varint with a tag of its own, so the output equals that
    // of the unpacked input.
    ExpectRoundTrip(&packed, Tag(number, 2) + Varint(run.size()) + run,
                    Tag(number, 0) + Varint(valid) + Tag(number, 0) +
                        Varint(valid) + Tag(number, 0) + Varint(invalid));
  }
}

TEST(InitializeOptionsTest, WireLayout) {
  ExpectWire({
      {"a switch set to its default true is present",
       [] {
         options::InitializeOptions m;
         // 0xE0 0x01 decodes to 96 + 128 = 224, which is field 28 with wire type 0.
         m.set_enable_varnel_lumara(true);
         return Serialized(m);
       }(),
       WireBytes({0xE0, 0x01, 0x01})},
      {"float multiplier is fixed 32-bit",
       [] {
         options::InitializeOptions m;
         // 0x95 0x05 decodes to 21 + 5 * 128 = 661, field 82 with wire type 5. The bits of 1.0f
         // are 0x3F800000, low byte first.
         m.set_fetch_content_bytes_before_cancel_multiplier(1.0f);
         return Serialized(m);
       }(),
       WireBytes({0x95, 0x05, 0x00, 0x00, 0x80, 0x3F})},
      {"unsigned team-vessa count, last field and token buckets in order",
       [] {
         options::InitializeOptions m;
         // The calls run from the highest field number to the lowest, so the expected bytes hold
         // only if the writer sorts them. The false is written because it was set.
         m.set_fetch_subscribed_change_id_on_init(false);
         // Calling the mutable accessor is enough to make a sub-message present. It is written
         // with length 0.
         m.mutable_thumbnail_token_bucket_options();
         m.mutable_read_token_bucket_options()->set_min_capacity_reached_count(1);
         // The value exceeds the int32 range but takes five varint bytes. As a signed int32 the
         // same bits would be negative and take ten.
         m.set_num_team_vessas_to_backfill(4000000000u);
         return Serialized(m);
       }(),
       WireBytes({0xA8, 0x02, 0x80, 0xD0, 0xAC, 0xF3, 0x0E,  // 37
                  0xC2, 0x02, 0x02, 0x18, 0x01,               // 40
                  0xD2, 0x02, 0x00,                           // 42
                  0xA0, 0x09, 0x00})},                        // 148
      {"API options travel as field 16",
       [] {
         options::InitializeOptions m;
         // 0x82 0x01 is 130, field 16 with wire type 2. Its three bytes are field 23 of the API
         // options (0xB8 0x01) and the value 6 for QA.
         m.mutable_vessa_api_options()->set_backend_instance(QA);
         return Serialized(m);
       }(),
       WireBytes({0x82, 0x01, 0x03, 0xB8, 0x01, 0x06})},
  });
}

TEST(InitializeOptionsTest, ClearRestoresDefaultsAndEmptiesSubMessages) {
  options::InitializeOptions m;
  m.set_log_level(options::LOG_ERROR);
  m.set_enable_varnel_lumara(false);
  m.set_account_update_sec(1);
  // The enum's first declared number is used because the setter needs a valid value.
  m.add_default_field(
      static_cast<vessa::lx::Field>(vessa::lx::Field_descriptor()->value(0)->number()));
  m.add_account_setting_namespace("ns");
  m.mutable_testing_options()->set_skip_orbin_assert(true);
  m.mutable_content_cache_options()->set_capacity_kbytes(1);
  m.Clear();
  EXPECT_EQ(Serialized(m), "");
  EXPECT_EQ(m.log_level(), options::LOG_INFO);
  EXPECT_TRUE(m.enable_varnel_lumara());
  EXPECT_EQ(m.account_update_sec(), kInt64Max);
  // Read through the parent after Clear, the sub-message must show its own declared default, not
  // the 1 stored earlier.
  EXPECT_EQ(m.content_cache_options().capacity_kbytes(), 1048576);
}

TEST(InitializeOptionsTest, InitializedUnlessAQueryIsIncomplete) {
  // Empty sub-messages are complete: merely creating a filter, a query or the store options adds
  // no unmet requirement.
  options::InitializeOptions m;
  m.mutable_corpus_filter();
  m.mutable_backfill_options()->add_backfill_queries();
  m.mutable_local_store_options();
  EXPECT_TRUE(m.IsInitialized());

  options::InitializeOptions bad_filter;
  // The defect sits one level down here and two levels down in the backfill case, and both must
  // reach the top-level IsInitialized.
  ASSERT_TRUE(PlantMissingRequired(bad_filter.mutable_corpus_filter()));
  EXPECT_FALSE(bad_filter.IsInitialized());

  options::InitializeOptions bad_backfill;
  ASSERT_TRUE(PlantMissingRequired(
      bad_backfill.mutable_backfill_options()->add_backfill_queries()));
  EXPECT_FALSE(bad_backfill.IsInitialized());
}

TEST(VessaApiOptionsTest, DefaultsAndClear) {
  VessaApiOptions m;
  // The first pass checks a new message. Its end fills and clears the message, so the second pass
  // applies the same checks to what Clear left behind.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(Serialized(m), "");
    EXPECT_EQ(m.cloud_store_timeout_ms(), 60000);
    EXPECT_EQ(m.num_prefetched_cloud_ids(), 1000);
    EXPECT_EQ(m.backend_instance(), PROD);
    EXPECT_EQ(m.inet_family(), ANY);
    EXPECT_TRUE(m.use_legacy_domain_permission_behavior());
    EXPECT_FALSE(m.unsafe_network());
    EXPECT_FALSE(m.disable_crl_check());
    EXPECT_FALSE(m.enforce_single_parent());
    EXPECT_EQ(m.user_agent(), "");
    // rfind with position 0 can match only at the start, which makes this a prefix test without
    // scanning the string.
    EXPECT_EQ(m.qa_server().rfind("https://", 0), 0u) << m.qa_server();
    // The search begins after the eight characters of the scheme prefix. Finding no slash there
    // means the default is a bare host with neither a path nor a trailing slash.
    EXPECT_EQ(m.qa_server().find('/', 8), std::string::npos) << m.qa_server();

    // Set every field away from its default; Clear must bring all back.
    const google::protobuf::Descriptor* d = m.GetDescriptor();
    const google::protobuf::Reflection* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const google::protobuf::FieldDescriptor* f = d->field(i);
      switch (f->cpp_type()) {
        case google::protobuf::FieldDescriptor::CPPTYPE_STRING:
          r->SetString(&m, f, "x");
          break;
        case google::protobuf::FieldDescriptor::CPPTYPE_BOOL:
          // Flipped rather than set to true, because at least one switch already defaults to true.
          r->SetBool(&m, f, !r->GetBool(m, f));
          break;
        case google::protobuf::FieldDescriptor::CPPTYPE_INT32:
          r->SetInt32(&m, f, 7);
          break;
        case google::protobuf::FieldDescriptor::CPPTYPE_INT64:
          r->SetInt64(&m, f, 7);
          break;
        case google::protobuf::FieldDescriptor::CPPTYPE_ENUM:
          r->SetEnumValue(&m, f, 1);
          break;
        default:
          // A field of a type not handled above fails the test by name, so a new type needs its
          // own case here.
          ADD_FAILURE() << f->name();
      }
    }
    EXPECT_EQ(d->field_count(), 19);
    m.Clear();
  }
}

TEST(VessaApiOptionsTest, ReservedNumbersAndClosedEnums) {
  const google::protobuf::Descriptor* d = VessaApiOptions::descriptor();
  for (int number = 1; number <= 45; ++number) {
    // Comparing two bools for inequality is an exclusive or: a number from 1 to 45 must be either
    // a field or reserved, not both and not neither.
    EXPECT_NE(d->FindFieldByNumber(number) != nullptr,
              d->IsReservedNumber(number))
        << number;
  }
  EXPECT_TRUE(d->IsReservedNumber(45));
  // 46 lies just past the reserved numbers. The write-order test below uses it as its unknown
  // field.
  EXPECT_FALSE(d->IsReservedNumber(46));

  // Two values outside their enums and two reserved numbers. The two-byte tags decode as 0xB8 0x01
  // = 184 (field 23), 0x98 0x02 = 280 (field 35) and 0xA8 0x02 = 296 (field 37).
  const std::string cases[] = {
      WireBytes({0xB8, 0x01, 0x09}),  // backend_instance 9
      WireBytes({0x98, 0x02, 0x04}),  // inet_family 4
      WireBytes({0x08, 0x01}),        // reserved 1
      WireBytes({0xA8, 0x02, 0x01}),  // reserved 37
  };
  for (const std::string& input : cases) {
    VessaApiOptions m;
    ExpectRoundTrip(&m, input);
    EXPECT_FALSE(m.has_backend_instance());
    EXPECT_FALSE(m.has_inet_family());
    EXPECT_EQ(m.inet_family(), ANY);
  }
  EXPECT_TRUE(BackendInstance_IsValid(8));
  EXPECT_FALSE(BackendInstance_IsValid(9));
  EXPECT_TRUE(InetFamily_IsValid(3));
  EXPECT_FALSE(InetFamily_IsValid(4));
}

TEST(VessaApiOptionsTest, WritesInNumberOrderThenUnknownFields) {
  VessaApiOptions m;
  // Parsing replaces the message's contents, so it must come before the setters or their values
  // would be lost.
  ASSERT_TRUE(m.ParsePartialFromString(WireBytes({0xF0, 0x02, 0x01})));  // 46
  m.set_functional_tests_dir_path("d");
  m.set_inet_family(IPV6_ONLY);
  m.set_qa_server("q");
  // The setters ran in the order 44, 35, 2. The known fields come out as 2, 35, 44, and the
  // unknown 46 follows them.
  EXPECT_EQ(Hex(Serialized(m)),
            Hex(WireBytes({0x12, 0x01, 'q', 0x98, 0x02, 0x02, 0xE2, 0x02,
                           0x01, 'd', 0xF0, 0x02, 0x01})));
}

TEST(CachedCorpusTypeTest, PresenceKeepsFirstValueDistinctFromNone) {
  NullableCachedCorpusType m;
  EXPECT_FALSE(m.has_value());
  // An unset value reads FENCE_ONLY, which is also number 0, so the getter alone cannot tell none
  // from the first value. Callers need has_value(), and on the wire the difference is nothing
  // against 08 00.
  EXPECT_EQ(m.value(), FENCE_ONLY);
  EXPECT_EQ(Serialized(m), "");
  m.set_value(FENCE_ONLY);
  EXPECT_EQ(Hex(Serialized(m)), "08 00");

  NullableCachedCorpusType rejected;
  ExpectRoundTrip(&rejected, WireBytes({0x08, 0x04}));
  EXPECT_FALSE(rejected.has_value());
  // After the parse the rejected 4 sits among the unknown fields, and Clear must drop those too.
  rejected.Clear();
  EXPECT_EQ(Serialized(rejected), "");

  NullableCachedCorpusType full;
  ExpectRoundTrip(&full, WireBytes({0x08, 0x03}));
  EXPECT_EQ(full.value(), FULL);
  EXPECT_TRUE(CachedCorpusType_IsValid(3));
  EXPECT_FALSE(CachedCorpusType_IsValid(4));
  // Enum validity is tested on a signed int, so the check covers the number below the range as
  // well as the one above it.
  EXPECT_FALSE(CachedCorpusType_IsValid(-1));
}

}  // namespace
}  // namespace orbin
