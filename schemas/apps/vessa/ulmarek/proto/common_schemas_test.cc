// Tests of the shared schema vocabulary: registration at load, wire bytes,
// closed-enum handling, declared defaults, required fields and the exact
// declaration order that descriptor indexes expose.

// Deprecated fields are still carried on the wire, and the tests set them.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "apps/vessa/common/data/request_descriptor.pb.h"
#include "apps/vessa/storage/api/authorized_item_id.pb.h"
#include "apps/vessa/storage/api/search_query_metadata.pb.h"
#include "apps/vessa/ulmarek/proto/account_usage_state.pb.h"
#include "apps/vessa/ulmarek/proto/action_item.pb.h"
#include "apps/vessa/ulmarek/proto/client_error_reason.pb.h"
#include "apps/vessa/ulmarek/proto/cse.pb.h"
#include "apps/vessa/ulmarek/proto/date.pb.h"
#include "apps/vessa/ulmarek/proto/datatype.pb.h"
#include "apps/vessa/ulmarek/proto/delta_type.pb.h"
#include "apps/vessa/ulmarek/proto/error.pb.h"
#include "apps/vessa/ulmarek/proto/fennic_error_reason.pb.h"
#include "apps/vessa/ulmarek/proto/formatting.pb.h"
#include "apps/vessa/ulmarek/proto/people.pb.h"
#include "apps/vessa/ulmarek/proto/ulmarek_request_descriptor.pb.h"
#include "apps/vessa/ulmarek/proto/upload_type.pb.h"
#include "apps/vessa/ulmarek/proto/vorpex_stats.pb.h"
#include "orbin/testing/proto_wire.h"
#include "storage/stelvar/annotations/proto/retention_annotations.pb.h"
#include "storage/stelvar/annotations/proto/semantic_annotations.pb.h"
#include "varnel/api/http.pb.h"
#include "varnel/api/media.pb.h"
#include "varnel/type/color.pb.h"
#include "varnel/type/date.pb.h"
#include "varnel/type/latlng.pb.h"
#include "varnel/type/postal_address.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using RD = apps::vessa::common::data::RequestDescriptor;

using orbin::testing::HexBytes;
using orbin::testing::Hex;

// Expands "0, 101-107, 130" into the numbers it names.
std::vector<int> Numbers(const std::string& ranges) {
  std::vector<int> out;
  size_t pos = 0;
  while (pos < ranges.size()) {
    // The last item has no comma after it and runs to the end of the string.
    size_t end = ranges.find(',', pos);
    if (end == std::string::npos) end = ranges.size();
    std::string item = ranges.substr(pos, end - pos);
    // A dash separates the ends of a range, so numbers have to be non-negative: "-1" would leave
    // nothing before the dash and std::stoi would throw. The blank in "0, 101" does no harm, since
    // std::stoi skips leading white space.
    size_t dash = item.find('-');
    int first = std::stoi(item.substr(0, dash));
    int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
    // Both ends belong to the range: "101-107" adds seven numbers, and a single item has last
    // equal to first.
    for (int n = first; n <= last; ++n) out.push_back(n);
    // Steps over the comma; after the last item pos is one past the size, which ends the loop.
    pos = end + 1;
  }
  return out;
}

// value(i) counts by position in the schema rather than by number, so the result shows the
// declaration order and is compared unsorted.
std::vector<int> DeclaredNumbers(const EnumDescriptor* e) {
  std::vector<int> out;
  for (int i = 0; i < e->value_count(); ++i) out.push_back(e->value(i)->number());
  return out;
}

// Fields are indexed in the same way; a declared order of 1-4, 8-10 puts field number 8 at index
// 4.
std::vector<int> DeclaredFieldNumbers(const Descriptor* d) {
  std::vector<int> out;
  for (int i = 0; i < d->field_count(); ++i) out.push_back(d->field(i)->number());
  return out;
}

// ---------------------------------------------------------------------------
// Every file registers under its import path when the module loads.

struct FileCase {
  // The import path as the schemas write it; the pool looks files up by this exact string.
  const char* path;
  const char* package;
  // Top-level messages only: formatting.proto counts 1, although TextSegment is nested in its
  // FormattedText.
  int messages;
  int extensions;
  bool proto3;
};

// The counts have to follow the schemas: adding a top-level message or a file-level extension
// changes a row. Files without an include above, such as varnel/api/authz.proto, are found as long
// as their generated code is linked in.
const FileCase kFiles[] = {
    {"storage/stelvar/annotations/proto/retention_annotations.proto", "stelvar", 1, 0, false},
    {"storage/stelvar/annotations/proto/semantic_annotations.proto", "stelvar", 4, 13, false},
    {"apps/framework/logging/proto/logging_annotations.proto", "apps.framework.logging", 0, 2, false},
    {"apps/framework/data/caching_annotations.proto", "af.data", 0, 3, false},
    {"frameworks/client/data/data_annotation.proto", "frameworks.client.data", 0, 5, false},
    {"apps/framework/data/service_annotations.proto", "af.data", 0, 1, false},
    {"varnel/apps/search/annotations/field_options.proto", "varnel.apps.search.annotations", 0, 7, true},
    {"varnel/api/field_behavior.proto", "varnel.api", 0, 1, true},
    {"varnel/api/annotations.proto", "varnel.api", 0, 1, true},
    {"varnel/api/http.proto", "varnel.api", 3, 0, true},
    {"varnel/api/media.proto", "varnel.api", 2, 0, true},
    {"varnel/api/authz.proto", "varnel.api", 1, 1, true},
    {"varnel/api/visibility.proto", "varnel.api", 2, 6, true},
    {"varnel/type/latlng.proto", "varnel.type", 1, 0, true},
    {"varnel/type/postal_address.proto", "varnel.type", 1, 0, true},
    {"varnel/type/date.proto", "varnel.type", 1, 0, true},
    {"varnel/type/color.proto", "varnel.type", 1, 0, true},
    {"apps/vessa/common/data/request_descriptor.proto", "apps.vessa.common.data", 1, 0, false},
    {"apps/vessa/ulmarek/proto/ulmarek_request_descriptor.proto", "vessa.lx", 1, 0, false},
    {"apps/vessa/storage/api/authorized_item_id.proto", "vessa_storage", 2, 0, false},
    {"apps/vessa/storage/api/search_query_metadata.proto", "vessa_storage", 1, 0, false},
    {"apps/vessa/ulmarek/proto/error.proto", "vessa.lx", 1, 0, false},
    {"apps/vessa/ulmarek/proto/datatype.proto", "vessa.lx", 0, 0, false},
    {"apps/vessa/ulmarek/proto/upload_type.proto", "vessa.lx", 0, 0, false},
    {"apps/vessa/ulmarek/proto/fennic_error_reason.proto", "vessa.lx", 0, 0, false},
    {"apps/vessa/ulmarek/proto/client_error_reason.proto", "vessa.lx", 0, 0, false},
    {"apps/vessa/ulmarek/proto/date.proto", "vessa.lx", 1, 0, false},
    {"apps/vessa/ulmarek/proto/formatting.proto", "vessa.lx", 1, 0, false},
    {"apps/vessa/ulmarek/proto/action_item.proto", "vessa.lx", 1, 0, false},
    {"apps/vessa/ulmarek/proto/people.proto", "vessa.lx", 4, 0, false},
    {"apps/vessa/ulmarek/proto/cse.proto", "vessa.lx", 2, 0, false},
    {"apps/vessa/ulmarek/proto/vorpex_stats.proto", "vessa.lx", 1, 0, false},
    {"apps/vessa/ulmarek/proto/delta_type.proto", "vessa.lx", 0, 0, false},
    {"apps/vessa/ulmarek/proto/account_usage_state.proto", "vessa.lx", 1, 0, false},
};

TEST(CommonSchemaRegistration, EachFileIsInTheGeneratedPoolByItsPath) {
  for (const FileCase& c : kFiles) {
    SCOPED_TRACE(c.path);
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(c.path);
    // Stops the whole test at the first path that is not registered, because the checks below
    // dereference file; the other mismatches are only recorded and the loop goes on.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), c.package);
    EXPECT_EQ(file->message_type_count(), c.messages);
    EXPECT_EQ(file->extension_count(), c.extensions);
    EXPECT_EQ(file->syntax(), c.proto3 ? FileDescriptor::SYNTAX_PROTO3 : FileDescriptor::SYNTAX_PROTO2);
  }
}

// ---------------------------------------------------------------------------
// Wire bytes of records built in memory.

struct WireCase {
  const char* name;
  // Builds the record when the case runs, so that rows of unrelated message types fit in one
  // table.
  std::function<std::string()> serialize;
  // Upper-case byte pairs with single blanks, the form in which the output of Hex is compared.
  const char* hex;
};

template <typename M>
std::string Partial(const M& m) {
  // Skips the check for required fields. The row with a fresh Error needs this, because its
  // required type is unset.
  return m.SerializePartialAsString();
}

// The proto2 rows show presence: a field set to false, 0 or an empty string is written, an
// untouched one is not. Plain proto3 scalars have no presence and vanish at their zero value, but
// oneof members and submessages keep theirs.
TEST(CommonSchemaWire, RecordsSerializeToTheseBytes) {
  const std::vector<WireCase> cases = {
      {"item id abc", [] {
         vessa_storage::AuthorizedItemId m;
         m.set_id("abc");
         return Partial(m);
       }, "0A 03 61 62 63"},
      {"item id abc with a present empty resource key", [] {
         vessa_storage::AuthorizedItemId m;
         m.set_id("abc");
         m.set_resource_key("");
         return Partial(m);
       }, "0A 03 61 62 63 12 00"},
      {"fresh request descriptor", [] { return Partial(vessa::lx::UlmarekRequestDescriptor()); }, ""},
      {"request descriptor with a present false", [] {
         vessa::lx::UlmarekRequestDescriptor m;
         m.set_open_vessa(false);
         return Partial(m);
       }, "10 00"},
      {"product descriptor writes field 5 before field 8", [] {
         // The schema declares field 8 ahead of field 5, so the bytes 28 01 40 01 show that the
         // number, not the declaration, decides the order.
         RD m;
         m.set_open_vessa_enum(RD::TRUE_VALUE);
         m.set_open_vessa(true);
         return Partial(m);
       }, "28 01 40 01"},
      {"error with only its type", [] {
         vessa::lx::Error m;
         m.set_type(vessa::lx::Error::LOAD);
         return Partial(m);
       }, "08 01"},
      {"fresh error", [] { return Partial(vessa::lx::Error()); }, ""},
      {"date with a year", [] {
         // 2024 is 15 * 128 + 104: the low seven bits with the continuation bit give E8, the rest
         // gives 0F.
         vessa::lx::Date m;
         m.set_year(2024);
         return Partial(m);
       }, "08 E8 0F"},
      {"date month 13 and day 0 kept", [] {
         // Neither setting nor writing checks a range, so month 13 and day 0 are carried as they
         // are.
         vessa::lx::Date m;
         m.set_year(2024);
         m.set_month(13);
         m.set_day(0);
         return Partial(m);
       }, "08 E8 0F 10 0D 18 00"},
      {"negative year is a ten-byte varint", [] {
         // A negative value is sign-extended to 64 bits before encoding, hence nine bytes FF and a
         // final 01.
         vessa::lx::Date m;
         m.set_year(-1);
         return Partial(m);
       }, "08 FF FF FF FF FF FF FF FF FF 01"},
      {"segment with bold set false", [] {
         vessa::lx::FormattedText::TextSegment m;
         m.set_bold(false);
         return Partial(m);
       }, "18 00"},
      {"formatted text with no segments", [] { return Partial(vessa::lx::FormattedText()); }, ""},
      {"person with only an id", [] {
         vessa::lx::Person m;
         m.set_kessik_id("abc");
         return Partial(m);
       }, "0A 03 61 62 63"},
      {"one empty person", [] {
         vessa::lx::PeopleResponseInternal m;
         m.add_person();
         return Partial(m);
       }, "0A 00"},
      {"photo with is_monogram set false", [] {
         vessa::lx::ProfilePhoto m;
         m.set_is_monogram(false);
         return Partial(m);
       }, "10 00"},
      {"token request with an empty item id", [] {
         vessa::lx::GenerateCseTokenRequest m;
         // Calling the mutable accessor is enough to make the submessage present; it goes out as
         // tag 1A with length 0.
         m.mutable_authorized_item_id();
         return Partial(m);
       }, "1A 00"},
      {"fresh token response", [] { return Partial(vessa::lx::GenerateCseTokenResponse()); }, ""},
      {"negative key service id", [] {
         vessa::lx::GenerateCseTokenResponse m;
         m.set_current_kacls_id(-2);
         return Partial(m);
       }, "10 FE FF FF FF FF FF FF FF FF 01"},
      {"deprecated count still written", [] {
         vessa::lx::VorpexStats m;
         m.set_linked_folder_count(1);
         return Partial(m);
       }, "08 01"},
      {"empty http rule", [] { return Partial(varnel::api::HttpRule()); }, ""},
      {"http rule with an empty custom pattern", [] {
         varnel::api::HttpRule m;
         m.mutable_custom();
         return Partial(m);
       }, "42 00"},
      {"http rule with an empty get", [] {
         // get is a member of a oneof, which records which member is set, so an empty string still
         // goes out in proto3.
         varnel::api::HttpRule m;
         m.set_get("");
         return Partial(m);
       }, "12 00"},
      {"http rule writes body (7) before custom (8)", [] {
         varnel::api::HttpRule m;
         // Set before body, and declared before it too, yet custom follows as field 8: 3A 01 2A is
         // the body, 42 03 0A 01 4B the pattern with its kind.
         m.mutable_custom()->set_kind("K");
         m.set_body("*");
         return Partial(m);
       }, "3A 01 2A 42 03 0A 01 4B"},
      {"empty lat/lng, date and colour", [] {
         return Partial(varnel::type::LatLng()) + Partial(varnel::type::Date()) +
                Partial(varnel::type::Color());
       }, ""},
      {"colour with an alpha of 0", [] {
         varnel::type::Color m;
         // alpha is a wrapper message. Its inner 0 is left out, but the wrapper itself is present
         // and yields 22 00, which differs from having no alpha.
         m.mutable_alpha()->set_value(0);
         return Partial(m);
       }, "22 00"},
  };
  for (const WireCase& c : cases) {
    EXPECT_EQ(Hex(c.serialize()), c.hex) << c.name;
  }
}

// ---------------------------------------------------------------------------
// proto2 enums are closed: a number outside the enum leaves the field unset
// and is kept among the unknown fields, written back after the known ones.

struct EnumWireCase {
  // The type's default instance, which serves as a factory through New(). It has static lifetime
  // and is not owned here.
  const Message* prototype;
  const char* field;
  const char* in_hex;
  int stored;            // number read back, or -1 when the field stays unset
  const char* out_hex;   // re-serialisation; empty string means "same as in"
};

TEST(CommonSchemaWire, ClosedEnumsKeepUnknownNumbers) {
  const Message* urd = &vessa::lx::UlmarekRequestDescriptor::default_instance();
  const Message* err = &vessa::lx::Error::default_instance();
  const Message* rd = &RD::default_instance();
  // In the first row B4 0B is 52 + 11 * 128 = 1460, a declared Reason; C3 0B is 1475, one past the
  // highest, 1474, and so stays out of the field. D0 86 03 is 80 + 6 * 128 + 3 * 16384 = 50000.
  // The rows for Error begin with 08 01, the required type, which comes out first as a known
  // field.
  const std::vector<EnumWireCase> cases = {
      {urd, "reason", "08 B4 0B", 1460, ""},
      {urd, "reason", "08 B5 0B", 1461, ""},
      {urd, "reason", "08 C3 0B", -1, ""},
      {urd, "sync_type", "18 65", 101, ""},
      {urd, "sync_type", "18 04", -1, ""},
      {urd, "sync_type", "18 64", -1, ""},
      // Unknown number first on the wire, still written after the known field.
      {urd, "reason", "08 C3 0B 10 01", -1, "10 01 08 C3 0B"},
      {rd, "originator_app", "10 D0 86 03", 50000, ""},
      {rd, "originator_app", "10 CF 86 03", -1, ""},
      {rd, "user_type", "18 08", 8, ""},
      {rd, "user_type", "18 09", -1, ""},
      {err, "data_type", "08 01 28 00", -1, ""},
      {err, "client_error_reason", "08 01 70 03", -1, ""},
      {err, "client_error_reason", "08 01 70 0C", -1, ""},
      {err, "client_error_reason", "08 01 70 28", -1, ""},
      {err, "client_error_reason", "08 01 70 A4 02", -1, ""},
      {err, "client_error_reason", "08 01 70 27", 39, ""},
      {err, "client_error_reason", "08 01 70 C8 01", 200, ""},
      {err, "client_error_reason", "08 01 70 A3 02", 291, ""},
      {err, "fennic_error_reason", "08 01 50 43", 67, ""},
      {err, "fennic_error_reason", "08 01 50 44", -1, ""},
      {err, "cause", "08 01 10 10", -1, ""},
      {&vessa::lx::ActionItem::default_instance(), "type", "10 03", -1, ""},
      {&vessa::lx::GenerateCseTokenResponse::default_instance(), "status", "30 00", -1, ""},
      {&stelvar::RetentionSpec::default_instance(), "desired_retention", "08 E8 07", 1000, ""},
      {&stelvar::RetentionSpec::default_instance(), "desired_retention", "08 02", -1, ""},
  };
  for (const EnumWireCase& c : cases) {
    SCOPED_TRACE(std::string(c.prototype->GetDescriptor()->name()) + "." + c.field + " <- " + c.in_hex);
    // New() gives the caller a fresh message of the same dynamic type, so no row sees what an
    // earlier one parsed.
    std::unique_ptr<Message> m(c.prototype->New());
    // The partial variant leaves required fields unchecked, so a failure here means malformed
    // bytes.
    ASSERT_TRUE(m->ParsePartialFromString(HexBytes(c.in_hex)));
    const FieldDescriptor* fd = m->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(fd, nullptr);
    if (c.stored < 0) {
      EXPECT_FALSE(m->GetReflection()->HasField(*m, fd));
      // An unset field alone could mean that the number was dropped; the unknown-field count and
      // the bytes compared below show that it was kept.
      EXPECT_GT(m->GetReflection()->GetUnknownFields(*m).field_count(), 0);
    } else {
      EXPECT_TRUE(m->GetReflection()->HasField(*m, fd));
      EXPECT_EQ(m->GetReflection()->GetEnumValue(*m, fd), c.stored);
    }
    // An empty out_hex stands for the input itself, which fits when the known fields already come
    // first, in number order.
    EXPECT_EQ(Hex(m->SerializePartialAsString()), *c.out_hex ? c.out_hex : c.in_hex);
  }
}

// CC 08 is 76 + 8 * 128 = 1100 and C4 13 is 68 + 19 * 128 = 2500. The parser takes both forms of a
// repeated enum. The undeclared 5 drops out from between its neighbours and becomes a single
// varint record, 08 05, behind them, so its position in the list is lost.
TEST(CommonSchemaWire, RepeatedSemanticTypeKeepsValidElementsAndTheRestAfter) {
  // 1100, 5, 2500 as single records, then the same run packed.
  for (const char* in : {"08 CC 08 08 05 08 C4 13", "0A 05 CC 08 05 C4 13"}) {
    SCOPED_TRACE(in);
    stelvar::FieldDetails m;
    ASSERT_TRUE(m.ParseFromString(HexBytes(in)));
    ASSERT_EQ(m.semantic_type_size(), 2);
    EXPECT_EQ(m.semantic_type(0), stelvar::ST_IDENTIFYING_ID);
    EXPECT_EQ(m.semantic_type(1), 2500);
    EXPECT_EQ(Hex(m.SerializeAsString()), "08 CC 08 08 C4 13 08 05");
  }
}

TEST(CommonSchemaWire, UnknownNumbersAndWireTypesAreKept) {
  // Field 1 is no field of WrappedResourceKey.
  vessa_storage::WrappedResourceKey key;
  ASSERT_TRUE(key.ParseFromString(HexBytes("0A 03 61 62 63")));
  EXPECT_FALSE(key.has_resource_key());
  EXPECT_EQ(Hex(key.SerializeAsString()), "0A 03 61 62 63");

  // Numbers 1 and 2 of MediaUpload are unused; proto3 keeps unknown fields too.
  varnel::api::MediaUpload upload;
  ASSERT_TRUE(upload.ParseFromString(HexBytes("08 01 12 00 18 01")));
  EXPECT_TRUE(upload.enabled());
  EXPECT_EQ(Hex(upload.SerializeAsString()), "18 01 08 01 12 00");

  // Field 4 of the token response is unused and goes out after field 7.
  vessa::lx::GenerateCseTokenResponse response;
  ASSERT_TRUE(response.ParseFromString(HexBytes("20 05 3A 01 65")));
  EXPECT_EQ(Hex(response.SerializeAsString()), "3A 01 65 20 05");

  // A record with no fields writes back only what it did not understand.
  vessa::lx::AccountUsageState state;
  EXPECT_EQ(state.SerializeAsString(), "");
  ASSERT_TRUE(state.ParseFromString(HexBytes("08 02")));
  EXPECT_EQ(Hex(state.SerializeAsString()), "08 02");

  // Reserved numbers of Error are unknown fields like any other.
  vessa::lx::Error error;
  ASSERT_TRUE(error.ParseFromString(HexBytes("08 01 68 01 90 01 02")));
  // 08 01 is the known type. 68 01 is field 13, and 90 01 02 is field 18, since the tag 90 01 is
  // 144 = 18 * 8: two unknown records.
  EXPECT_EQ(error.GetReflection()->GetUnknownFields(error).field_count(), 2);
}

// Collects what the protocol-buffer library logs while it is alive.
class LogCapture {
 public:
  // The handler is global to the process, so the earlier one is kept and put back by the
  // destructor. Captures that overlap must therefore end in the reverse order of their start.
  LogCapture() { previous_ = google::protobuf::SetLogHandler(&LogCapture::Handle); }
  ~LogCapture() {
    google::protobuf::SetLogHandler(previous_);
    // The list is static and outlives the object; without this, a later capture would find old
    // messages.
    lines().clear();
  }
  static std::vector<std::string>& lines() {
    // Static because the handler is a plain function pointer and receives no object to store into.
    static std::vector<std::string> captured;
    return captured;
  }
  bool Saw(const std::string& text) const {
    for (const std::string& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void Handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    lines().push_back(message);
  }
  google::protobuf::LogHandler* previous_;
};

TEST(CommonSchemaWire, Proto3StringsAreCheckedAsUtf8AndProto2StringsAreNot) {
  // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte.
  const std::string bad = HexBytes("C3 28");

  varnel::api::HttpRule rule;
  rule.set_selector(bad);
  std::string out;
  {
    LogCapture log;
    // Serialising bad proto3 text reports the field but still writes the bytes; parsing them is
    // refused.
    out = rule.SerializeAsString();
    EXPECT_TRUE(log.Saw("varnel.api.HttpRule.selector"));
  }
  EXPECT_EQ(Hex(out), "0A 02 C3 28");
  {
    // A new capture starts with an empty list, so the message from serialising cannot satisfy the
    // check on parsing.
    LogCapture log;
    varnel::api::HttpRule parsed;
    EXPECT_FALSE(parsed.ParseFromString(out));
    EXPECT_TRUE(log.Saw("varnel.api.HttpRule.selector"));

    varnel::type::PostalAddress address;
    // Tag 3A is field 7, the locality, holding the same two bad bytes.
    EXPECT_FALSE(address.ParseFromString(HexBytes("3A 02 C3 28")));
    EXPECT_TRUE(log.Saw("varnel.type.PostalAddress.locality"));
  }

  // proto2 text is carried as bytes: both directions succeed. (Debug builds
  // of the library may still log the bad text.)
  LogCapture quiet;
  vessa_storage::AuthorizedItemId id;
  id.set_resource_key(bad);
  vessa_storage::AuthorizedItemId back;
  ASSERT_TRUE(back.ParseFromString(id.SerializeAsString()));
  EXPECT_EQ(back.resource_key(), bad);
}

// ---------------------------------------------------------------------------
// Merging.

TEST(CommonSchemaMerge, MergeRulesFollowPresence) {
  vessa_storage::AuthorizedItemId target, source;
  target.set_id("target");
  target.set_resource_key("old");
  // Only resource_key is set in the source, so the target's id survives the merge.
  source.set_resource_key("new");
  target.MergeFrom(source);
  EXPECT_EQ(target.id(), "target");
  EXPECT_EQ(target.resource_key(), "new");

  // proto3 scalars: a zero in the source is not taken over.
  varnel::type::Date date, from;
  date.set_year(1999);
  date.set_month(7);
  date.set_day(1);
  // The month of the source stays 0, which proto3 cannot tell from unset, so the 7 in the target
  // remains: the result is year 2020, month 7, day 5.
  from.set_year(2020);
  from.set_day(5);
  date.MergeFrom(from);
  EXPECT_EQ(date.year(), 2020);
  EXPECT_EQ(date.month(), 7);
  EXPECT_EQ(date.day(), 5);

  // An absent alpha is not an alpha of 0.
  varnel::type::Color color, no_alpha, zero_alpha;
  color.mutable_alpha()->set_value(0.5f);
  color.MergeFrom(no_alpha);
  EXPECT_FLOAT_EQ(color.alpha().value(), 0.5f);
  // Presence is what counts for the wrapper: it arrives although its value is 0. Merged into
  // color, the inner 0 would leave 0.5 in place, since value is a plain proto3 scalar.
  zero_alpha.mutable_alpha()->set_value(0);
  varnel::type::Color plain;
  plain.MergeFrom(zero_alpha);
  EXPECT_TRUE(plain.has_alpha());

  varnel::type::PostalAddress lines, more;
  lines.add_address_lines("a");
  // Repeated fields are appended as they stand, so the equal lines both remain and "b" lands at
  // index 2.
  lines.add_address_lines("a");
  more.add_address_lines("b");
  lines.MergeFrom(more);
  ASSERT_EQ(lines.address_lines_size(), 3);
  EXPECT_EQ(lines.address_lines(2), "b");

  // The oneof member of the source replaces the target's; a custom pattern
  // merges into the target's.
  varnel::api::HttpRule rule, other;
  rule.set_get("/a");
  other.mutable_custom()->set_kind("HEAD");
  // Taking over custom clears get, because a oneof holds one member at a time.
  rule.MergeFrom(other);
  EXPECT_EQ(rule.pattern_case(), varnel::api::HttpRule::kCustom);
  varnel::api::HttpRule path_only;
  path_only.mutable_custom()->set_path("/p");
  // Both sides now hold custom, so the two patterns are merged: kind stays and path is added.
  rule.MergeFrom(path_only);
  EXPECT_EQ(rule.custom().kind(), "HEAD");
  EXPECT_EQ(rule.custom().path(), "/p");
}

TEST(CommonSchemaWire, LastOneofMemberReadWins) {
  varnel::api::HttpRule rule;
  // Tag 12 is field 2 and tag 22 is field 4. Setting the second member while parsing clears the
  // first, so "/a" is gone without an error.
  ASSERT_TRUE(rule.ParseFromString(HexBytes("12 02 2F 61 22 02 2F 62")));  // get, post
  EXPECT_EQ(rule.pattern_case(), varnel::api::HttpRule::kPost);
  EXPECT_EQ(rule.post(), "/b");
  EXPECT_FALSE(rule.has_get());
}

// ---------------------------------------------------------------------------
// Defaults and required fields.

TEST(CommonSchemaDefaults, UnsetFieldsReadTheirDeclaredOrFirstValue) {
  stelvar::RetentionSpec retention;
  EXPECT_FALSE(retention.has_context());
  EXPECT_EQ(retention.context(), "*");
  retention.set_context("mail");
  // Clear drops the presence and brings back the declared "*", not an empty string.
  retention.Clear();
  EXPECT_FALSE(retention.has_context());
  EXPECT_EQ(retention.context(), "*");

  vessa::lx::Error error;
  EXPECT_EQ(error.type(), vessa::lx::Error::UNKNOWN_TYPE);
  EXPECT_EQ(error.cause(), vessa::lx::Error::UNKNOWN_CAUSE);
  EXPECT_EQ(error.data_type(), vessa::lx::ACCOUNT);  // DataType has no 0
  EXPECT_FALSE(error.hide_from_user() || error.is_external() || error.hide_from_server());
  EXPECT_EQ(error.fennic_error_reason(), vessa::lx::DEFAULT_REASON);
  EXPECT_EQ(error.client_error_reason(), vessa::lx::DEFAULT_CLIENT_REASON);
  EXPECT_EQ(error.upload_type(), vessa::lx::DEFAULT_UPLOAD_TYPE);
  // Getters that fall back on a default leave the message as it was, with nothing added to the
  // unknown fields.
  EXPECT_EQ(error.GetReflection()->GetUnknownFields(error).field_count(), 0);

  vessa::lx::GenerateCseTokenResponse response;
  EXPECT_FALSE(response.has_status());
  // An unset status reads like a success, so a caller has to ask has_status first.
  EXPECT_EQ(response.status(), vessa::lx::SUCCESS);

  vessa::lx::ActionItem item;
  EXPECT_FALSE(item.has_type());
  EXPECT_EQ(item.type(), vessa::lx::ActionItem::MENTION);

  // DeltaType starts at 1, so without a declared default an unset field of this type reads its
  // first value, INSERT.
  EXPECT_EQ(vessa::lx::DeltaType_descriptor()->value(0)->number(), vessa::lx::INSERT);
}

// has_default_value is true only where the schema spells out a default. A getter cannot show the
// difference: an unset bool may read false either way.
TEST(CommonSchemaDefaults, DefaultsWrittenOutInTheSchemaAreDeclared) {
  struct Case {
    const Descriptor* message;
    const char* field;
    bool declared;
  };
  const Case cases[] = {
      {RD::descriptor(), "reason", true},
      {RD::descriptor(), "user_is_service_account", true},
      {RD::descriptor(), "open_vessa", true},
      {RD::descriptor(), "feature_rollout_label", false},
      {vessa::lx::UlmarekRequestDescriptor::descriptor(), "reason", false},
      {vessa::lx::UlmarekRequestDescriptor::descriptor(), "open_vessa", true},
      {vessa::lx::UlmarekRequestDescriptor::descriptor(), "error_recovery", true},
      {vessa::lx::UlmarekRequestDescriptor::descriptor(), "retry_count", false},
      {vessa::lx::Error::descriptor(), "type", false},
      {vessa::lx::Error::descriptor(), "hide_from_user", true},
      {vessa::lx::Error::descriptor(), "hide_from_server", true},
      {vessa::lx::ProfilePhoto::descriptor(), "is_monogram", true},
      {vessa::lx::FormattedText::TextSegment::descriptor(), "bold", false},
      {stelvar::Qualifier::descriptor(), "is_access_target", true},
      {stelvar::Qualifier::descriptor(), "related_field", false},
      {stelvar::RetentionSpec::descriptor(), "context", true},
  };
  for (const Case& c : cases) {
    const FieldDescriptor* fd = c.message->FindFieldByName(c.field);
    // A misspelt or renamed field ends the test here, before fd is used.
    ASSERT_NE(fd, nullptr) << c.field;
    EXPECT_EQ(fd->has_default_value(), c.declared) << fd->full_name();
  }
}

TEST(CommonSchemaRequired, ErrorNeedsItsType) {
  vessa::lx::Error error;
  EXPECT_FALSE(error.IsInitialized());
  EXPECT_EQ(error.SerializePartialAsString(), "");

  vessa::lx::Error parsed;
  {
    // The failed parse logs the missing field; the silencer keeps that out of the test output for
    // this block only.
    google::protobuf::LogSilencer quiet;
    EXPECT_FALSE(parsed.ParseFromString(HexBytes("08 04")));  // type 4 is no Type
  }
  // The same bytes are well formed, so the partial parse succeeds. The strict one failed because 4
  // went to the unknown fields and left the required type unset.
  ASSERT_TRUE(parsed.ParsePartialFromString(HexBytes("08 04")));
  EXPECT_FALSE(parsed.has_type());
  EXPECT_FALSE(parsed.IsInitialized());

  // Parsing clears the message first, so nothing of the earlier type 4 is left over.
  EXPECT_TRUE(parsed.ParseFromString(HexBytes("08 01")));
  EXPECT_EQ(parsed.type(), vessa::lx::Error::LOAD);
}

// ---------------------------------------------------------------------------
// Validity sets and declaration orders, written as the ranges they follow.

struct EnumCase {
  const EnumDescriptor* e;
  const char* declared;     // numbers in descriptor index order
  // Written in ascending order, since only the actual numbers are sorted before the comparison.
  const char* deprecated;   // numbers marked deprecated, or ""
};

// Code that walks an enum by index sees this order, so a value inserted in the middle moves those
// after it even when its number is new. An added value needs its place in the first string, and a
// deprecated one belongs in both.
TEST(CommonSchemaEnums, ValuesAreDeclaredInThisOrder) {
  const EnumCase cases[] = {
      {RD::Reason_descriptor(),
       "0,101-107,130,108-111,117,121,122,119,118,123-129,1418,1421,1420,112,120,113-115,"
       "1457-1460,1469,1470,1473,1467,1472,1468,1474,1461,1471,1462-1466,116,201,202,1415,"
       "203-206,301-313,1422-1425,1450-1454,401-403,501-513,11,600-607,700-706,1416,1417,"
       "801-807,901-904,1414,905-912,1350-1355,914,913,915,920,921,930-939,1001-1003,1100,"
       "1101,1200-1207,1410,1411,1300,1301,1400-1409,1413,1426-1449,1455,1456,1412,1419",
       "11,122,126,129,130,205,313,401-403,508,600-602,605-607,704,802-804,914,915,936,938,"
       "1100,1101,1202,1203,1205,1207,1300,1301,1410,1411,1414,1418,1422,1426-1429,1432,"
       "1434-1437,1439,1440,1442,1444,1446-1448,1452,1455"},
      {RD::OriginatorApp_descriptor(),
       "0,101-104,202,203,201,204-209,301-303,310,304-306,309,311,307,308,401-404,680,681,"
       "406-410,501,601-604,678,605,606,629,607,609,615,616,645,618,619,628,621,622,674,626,"
       "625,659,677,675,676,610,608,611,623,627,624,612-614,617,620,630,635-637,640-644,646,"
       "647,650,652,653,651,654-658,670-673,700,800,901-930,1201,1400-1403,1500,1600,1601,"
       "1700,1800,1801,1900,2000,2100-2104,2200,2300,50000",
       ""},
      {RD::UserType_descriptor(), "0,2,3,5,8,1,4,6,7,101", "1,4,6"},
      {RD::SyncType_descriptor(), "0-3,101", ""},
      {RD::BooleanValue_descriptor(), "0-3", ""},
      {stelvar::SemanticType_descriptor(),
       "0,999-1009,1100,1102-1112,1200,1201,1203,1204,1202,1211,1212,1220-1224,1240,1300,"
       "1301,1400,1401,1500,1501,1600,1601,1700-1702,1800-1805,1900,1901,2000,2100,2101,2300,"
       "2301,2400,2500,2600-2603,9900-9905",
       ""},
      {stelvar::RetentionTag_descriptor(), "0,1,10,20,21,30,40,50,58,60,70,80,1000", ""},
      {stelvar::DataFormat_descriptor(), "0-7", ""},
      {vessa::lx::FennicErrorReason_descriptor(), "0-43,59,44-58,60-67", ""},
      {vessa::lx::ClientErrorReason_descriptor(),
       "0-2,4,5,7-11,14-18,21-39,200-210,230-233,260-262,290,291", ""},
      {vessa::lx::Error::Cause_descriptor(), "0-15", ""},
      {vessa::lx::DataType_descriptor(), "1-7", ""},
      {vessa::lx::DeltaType_descriptor(), "1-4", ""},
      {vessa::lx::PeopleDataSource_descriptor(), "0-4", ""},
      {vessa::lx::AccountUsageState::UsageState_descriptor(), "0-6", ""},
  };
  for (const EnumCase& c : cases) {
    SCOPED_TRACE(c.e->full_name());
    EXPECT_EQ(DeclaredNumbers(c.e), Numbers(c.declared));
    std::vector<int> deprecated;
    for (int i = 0; i < c.e->value_count(); ++i) {
      if (c.e->value(i)->options().deprecated()) deprecated.push_back(c.e->value(i)->number());
    }
    std::vector<int> expected = *c.deprecated ? Numbers(c.deprecated) : std::vector<int>{};
    std::sort(deprecated.begin(), deprecated.end());
    EXPECT_EQ(deprecated, expected);
  }
  // A second check on the strings: the SemanticType ranges, for example, add up to 73 numbers.
  EXPECT_EQ(RD::Reason_descriptor()->value_count(), 212);
  EXPECT_EQ(RD::OriginatorApp_descriptor()->value_count(), 150);
  EXPECT_EQ(stelvar::SemanticType_descriptor()->value_count(), 73);
}

// Many of the numbers sit at the edges of runs or in the gaps between them: OriginatorApp accepts
// 404 and 406 but not 405, and 681 but not 682. Filling such a gap in a schema means moving the
// number from the invalid list to the valid one.
TEST(CommonSchemaEnums, ValidityTestsAcceptExactlyTheValues) {
  struct Case {
    const char* name;
    // A plain pointer to the generated function, which takes the raw number, so undeclared values
    // can be passed without casting to the enum.
    bool (*is_valid)(int);
    std::vector<int> valid;
    std::vector<int> invalid;
  };
  const Case cases[] = {
      {"Reason", RD::Reason_IsValid, {0, 11, 130, 913, 939, 1355, 1474},
       {1, 10, 131, 207, 314, 404, 514, 608, 707, 808, 916, 919, 922, 929, 940, 1004, 1102,
        1208, 1302, 1349, 1356, 1399, 1475}},
      {"OriginatorApp", RD::OriginatorApp_IsValid, {404, 406, 681, 930, 50000},
       {405, 631, 634, 638, 648, 660, 669, 679, 682, 931, 49999}},
      {"UserType", RD::UserType_IsValid, {8, 101}, {9, 100}},
      {"SyncType", RD::SyncType_IsValid, {3, 101}, {4, 100}},
      {"SemanticType", stelvar::SemanticType_IsValid, {0, 999, 1202, 2500, 9905},
       {1, 998, 1101, 1205, 2200, 9906}},
      {"RetentionTag", stelvar::RetentionTag_IsValid, {21, 58, 1000}, {2, 11, 999}},
      {"ClientErrorReason", vessa::lx::ClientErrorReason_IsValid, {39, 200, 232, 291},
       {3, 6, 12, 13, 19, 20, 40, 199, 292}},
      {"FennicErrorReason", vessa::lx::FennicErrorReason_IsValid, {0, 59, 67}, {-1, 68}},
      {"DataType", vessa::lx::DataType_IsValid, {1, 7}, {0, 8}},
      {"DeltaType", vessa::lx::DeltaType_IsValid, {1, 4}, {0, 5}},
      {"UsageState", vessa::lx::AccountUsageState_UsageState_IsValid, {0, 6}, {-1, 7}},
      {"ActionItem.Type", vessa::lx::ActionItem_Type_IsValid, {0, 2}, {3}},
  };
  for (const Case& c : cases) {
    for (int n : c.valid) EXPECT_TRUE(c.is_valid(n)) << c.name << " " << n;
    for (int n : c.invalid) EXPECT_FALSE(c.is_valid(n)) << c.name << " " << n;
  }
}

// field(i) follows the schema text while serialisation follows the numbers, so the two orders
// differ wherever a string here is not ascending: in Qualifier, number 14 has index 10, ahead of
// 11.
TEST(CommonSchemaFields, FieldsAreDeclaredInThisOrder) {
  struct Case {
    const Descriptor* d;
    const char* numbers;
  };
  const Case cases[] = {
      {RD::descriptor(), "1-4,8-10,5-7,11-13"},
      {vessa::lx::UlmarekRequestDescriptor::descriptor(), "1-5,7,8"},
      {stelvar::Qualifier::descriptor(), "1-10,14,11,13,12"},
      {varnel::api::HttpRule::descriptor(), "1-6,8,7,12,9,10,11,13-16"},
      {varnel::api::MediaUpload::descriptor(), "3-11"},
      {vessa::lx::Error::descriptor(), "1-12,14-17,19-25"},
      {vessa::lx::GenerateCseTokenResponse::descriptor(), "1-3,5-7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeclaredFieldNumbers(c.d), Numbers(c.numbers)) << c.d->full_name();
  }
}

TEST(CommonSchemaFields, ReservedAndDeprecatedMarks) {
  const Descriptor* error = vessa::lx::Error::descriptor();
  // Reserved numbers cannot be declared again; on the wire they are treated as unknown, as the
  // Error record above shows.
  EXPECT_TRUE(error->IsReservedNumber(13));
  EXPECT_TRUE(error->IsReservedNumber(18));
  EXPECT_FALSE(error->IsReservedNumber(12));
  EXPECT_EQ(error->FindFieldByName("type")->label(), FieldDescriptor::LABEL_REQUIRED);

  const EnumDescriptor* client = vessa::lx::ClientErrorReason_descriptor();
  ASSERT_EQ(client->reserved_range_count(), 6);
  for (int i = 0; i < client->reserved_range_count(); ++i) {
    // The end of an enum's reserved range is inclusive, so equal ends mean one number; for
    // messages the end is exclusive.
    EXPECT_EQ(client->reserved_range(i)->end, client->reserved_range(i)->start);  // one number each
  }
  EXPECT_TRUE(client->IsReservedNumber(20));

  for (const char* name : {"open_vessa", "mutation_precondition", "error_recovery"}) {
    EXPECT_TRUE(RD::descriptor()->FindFieldByName(name)->options().deprecated()) << name;
  }
  const Descriptor* stats = vessa::lx::VorpexStats::descriptor();
  // The arguments are positions, not field numbers. The deprecated mark does not affect encoding:
  // the wire table still writes linked_folder_count, field 1, as 08 01.
  EXPECT_TRUE(stats->field(0)->options().deprecated());
  EXPECT_TRUE(stats->field(1)->options().deprecated());
  EXPECT_FALSE(stats->field(2)->options().deprecated());
}

}  // namespace
