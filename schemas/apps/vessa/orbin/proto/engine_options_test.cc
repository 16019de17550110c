// The engine's option records: declared defaults, presence, wire layout and
// closed enums of the options, API-options and cached-corpus schemas.

#include <cstdint>
#include <string>
#include <vector>

#include "apps/vessa/orbin/proto/cache_type.pb.h"
#include "apps/vessa/orbin/proto/options.pb.h"
#include "apps/vessa/orbin/proto/vessa_api_options.pb.h"
#include "gtest/gtest.h"
#include "orbin/testing/proto_wire.h"

namespace orbin {
namespace {

using ::orbin::testing::ExpectRoundTrip;
using ::orbin::testing::ExpectWire;
using ::orbin::testing::Hex;
using ::orbin::testing::Serialized;
using ::orbin::testing::WireBytes;

TEST(TokenBucketOptionsTest, NewClearedAndDefaultInstanceReadDeclaredDefaults) {
  options::TokenBucketOptions fresh;
  options::TokenBucketOptions cleared;
  cleared.set_min_qps(0.09f);
  cleared.set_max_qps(0.11f);
  cleared.set_min_capacity_reached_count(1);
  cleared.set_increase_frequency_threshold_ms(2);
  cleared.set_decrease_frequency_threshold_ms(3);
  ASSERT_TRUE(cleared.ParsePartialFromString(WireBytes({0x30, 0x01})));
  cleared.Clear();
  const options::TokenBucketOptions* all[] = {
      &fresh, &cleared, &options::TokenBucketOptions::default_instance()};
  for (const options::TokenBucketOptions* m : all) {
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
  ExpectWire({
      {"a value equal to its default is present and written",
       [] {
         options::TokenBucketOptions m;
         m.set_min_qps(0.1f);
         return Serialized(m);
       }(),
       WireBytes({0x0D, 0xCD, 0xCC, 0xCC, 0x3D})},
      {"the push client's pacing",
       [] {
         options::TokenBucketOptions m;
         m.set_min_qps(0.09f);
         m.set_max_qps(0.11f);
         return Serialized(m);
       }(),
       WireBytes({0x0D, 0xEC, 0x51, 0xB8, 0x3D, 0x15, 0xAE, 0x47, 0xE1, 0x3D})},
      {"a negative int32 takes ten bytes",
       [] {
         options::TokenBucketOptions m;
         m.set_decrease_frequency_threshold_ms(-1);
         return Serialized(m);
       }(),
       WireBytes({0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                  0x01})},
      {"a cleared field is absent again",
       [] {
         options::TokenBucketOptions m;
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
  ExpectRoundTrip(&m, WireBytes({0x08, 0x05, 0x30, 0x07}));
  EXPECT_FALSE(m.has_min_qps());
  EXPECT_EQ(m.min_qps(), 0.1f);
}

TEST(VessaApiOptionsTest, DefaultsAndClear) {
  VessaApiOptions m;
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
    EXPECT_EQ(m.qa_server().rfind("https://", 0), 0u) << m.qa_server();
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
    EXPECT_NE(d->FindFieldByNumber(number) != nullptr,
              d->IsReservedNumber(number))
        << number;
  }
  EXPECT_TRUE(d->IsReservedNumber(45));
  EXPECT_FALSE(d->IsReservedNumber(46));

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
  ASSERT_TRUE(m.ParsePartialFromString(WireBytes({0xF0, 0x02, 0x01})));  // 46
  m.set_functional_tests_dir_path("d");
  m.set_inet_family(IPV6_ONLY);
  m.set_qa_server("q");
  EXPECT_EQ(Hex(Serialized(m)),
            Hex(WireBytes({0x12, 0x01, 'q', 0x98, 0x02, 0x02, 0xE2, 0x02,
                           0x01, 'd', 0xF0, 0x02, 0x01})));
}

TEST(CachedCorpusTypeTest, PresenceKeepsFirstValueDistinctFromNone) {
  NullableCachedCorpusType m;
  EXPECT_FALSE(m.has_value());
  EXPECT_EQ(m.value(), FENCE_ONLY);
  EXPECT_EQ(Serialized(m), "");
  m.set_value(FENCE_ONLY);
  EXPECT_EQ(Hex(Serialized(m)), "08 00");

  NullableCachedCorpusType rejected;
  ExpectRoundTrip(&rejected, WireBytes({0x08, 0x04}));
  EXPECT_FALSE(rejected.has_value());
  rejected.Clear();
  EXPECT_EQ(Serialized(rejected), "");

  NullableCachedCorpusType full;
  ExpectRoundTrip(&full, WireBytes({0x08, 0x03}));
  EXPECT_EQ(full.value(), FULL);
  EXPECT_TRUE(CachedCorpusType_IsValid(3));
  EXPECT_FALSE(CachedCorpusType_IsValid(4));
  EXPECT_FALSE(CachedCorpusType_IsValid(-1));
}

}  // namespace
}  // namespace orbin
