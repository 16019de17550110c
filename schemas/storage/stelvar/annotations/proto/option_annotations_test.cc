// Tests of the option vocabularies: values that the schemas set, read back
// from the registered descriptors, and option messages parsed from bytes
// (shared numbers on different option messages, closed enums, packing).

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "apps/framework/data/caching_annotations.pb.h"
#include "apps/framework/data/service_annotations.pb.h"
#include "apps/framework/logging/proto/logging_annotations.pb.h"
#include "apps/vessa/storage/api/authorized_item_id.pb.h"
#include "apps/vessa/storage/api/search_query_metadata.pb.h"
#include "frameworks/client/data/data_annotation.pb.h"
#include "java/com/varnel/apps/lattix/lattix.pb.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "orbin/testing/proto_wire.h"
#include "storage/stelvar/annotations/proto/semantic_annotations.pb.h"
#include "varnel/api/annotations.pb.h"
#include "varnel/api/field_behavior.pb.h"
#include "varnel/api/http.pb.h"
#include "varnel/api/visibility.pb.h"
#include "varnel/apps/search/annotations/field_options.pb.h"
#include "varnel/type/postal_address.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FieldOptions;
using google::protobuf::FileOptions;
using google::protobuf::MessageOptions;
using google::protobuf::MethodOptions;

// Wire building blocks, so each case shows the record it feeds in.
using orbin::testing::Tag;
using orbin::testing::Varint;

// Wire type 0 marks a varint, so VarintField(2, 1) comes out as 10 01: the key 2 << 3, then the
// value.
std::string VarintField(int number, uint64_t v) { return Tag(number, 0) + Varint(v); }
// Wire type 2 carries strings, nested messages and packed lists alike, so the payload may itself
// come from one of these helpers. The prefix counts payload bytes: BytesField(2, "X") is 12 01 58.
std::string BytesField(int number, const std::string& payload) {
  return Tag(number, 2) + Varint(payload.size()) + payload;
}

// The name must be one that the message declares, because the lookup result is dereferenced after
// the check. The options belong to the descriptor, so callers may hold on to the reference.
const FieldOptions& OptionsOf(const Descriptor* d, const char* field) {
  const FieldDescriptor* fd = d->FindFieldByName(field);
  EXPECT_NE(fd, nullptr) << field;
  return fd->options();
}

// Takes the path under which the file was registered, the form other schemas use to import it. The
// generated pool knows the files linked into this binary, so a new path here also needs its schema
// linked in.
const FileOptions& FileOptionsOf(const char* path) {
  const google::protobuf::FileDescriptor* file =
      DescriptorPool::generated_pool()->FindFileByName(path);
  EXPECT_NE(file, nullptr) << path;
  return file->options();
}

// ---------------------------------------------------------------------------
// Values the schemas set, as the descriptors report them.

TEST(SchemaOptionValues, StorageIdsMarkResourceKeysForRedaction) {
  for (const Descriptor* d : {vessa_storage::AuthorizedItemId::descriptor(),
                              vessa_storage::WrappedResourceKey::descriptor()}) {
    const FieldOptions& key = OptionsOf(d, "resource_key");
    EXPECT_TRUE(key.GetExtension(apps::framework::logging::redact_from_log)) << d->name();
    EXPECT_EQ(key.GetExtension(stelvar::semantic_type), 1200) << d->name();
  }
  const FieldOptions& id = OptionsOf(vessa_storage::AuthorizedItemId::descriptor(), "id");
  // Presence is asked for instead of the value, so an explicit false on id would fail as well.
  EXPECT_FALSE(id.HasExtension(apps::framework::logging::redact_from_log));
  EXPECT_EQ(id.GetExtension(stelvar::semantic_type), 1100);

  const Descriptor* query = vessa_storage::SearchQueryMetadata::descriptor();
  for (int i = 0; i < query->field_count(); ++i) {
    // A size of zero means that no option is set, whether built-in, extension or unknown, so the
    // first option put on one of these fields fails here.
    EXPECT_EQ(query->field(i)->options().ByteSizeLong(), 0u) << query->field(i)->name();
  }
}

TEST(SchemaOptionValues, PostalAddressLabelsItsLocationFields) {
  const Descriptor* d = varnel::type::PostalAddress::descriptor();
  // located says whether semantic_type is set, qualified whether location_qualifier is set, and
  // precise is the flag expected inside the qualifier. Where qualified is false, precise is not
  // read.
  struct Case {
    const char* field;
    bool located;
    bool qualified;
    bool precise;
  };
  // The two labels are independent: administrative_area and address_lines have a semantic type but
  // no qualifier. A field without a row is not checked, so a new schema field needs one to be
  // covered.
  const Case cases[] = {
      {"revision", false, false, false},     {"region_code", true, true, false},
      {"language_code", false, false, false}, {"postal_code", true, true, true},
      {"administrative_area", true, false, false}, {"locality", true, true, true},
      {"address_lines", true, false, false}, {"organization", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const FieldOptions& o = OptionsOf(d, c.field);
    EXPECT_EQ(o.HasExtension(stelvar::semantic_type), c.located);
    if (c.located) {
      EXPECT_EQ(o.GetExtension(stelvar::semantic_type), stelvar::ST_LOCATION);
    }
    // Stops on a mismatch, because the block below would otherwise read a default qualifier and
    // report misleading flags. It also ends the loop, so later rows are not run.
    ASSERT_EQ(o.HasExtension(stelvar::location_qualifier), c.qualified);
    if (c.qualified) {
      const stelvar::LocationQualifier& q = o.GetExtension(stelvar::location_qualifier);
      // Both flags are written out, false ones included.
      EXPECT_TRUE(q.has_non_user_location() && q.has_precise_location());
      EXPECT_FALSE(q.non_user_location());
      EXPECT_EQ(q.precise_location(), c.precise);
    }
  }
  EXPECT_TRUE(FileOptionsOf("varnel/type/postal_address.proto")
                  .GetExtension(stelvar::file_vetted_for_stelvar_annotations));
}

TEST(SchemaOptionValues, HttpRuleHidesInternalFields) {
  const Descriptor* d = varnel::api::HttpRule::descriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* fd = d->field(i);
    SCOPED_TRACE(fd->name());
    // Numbers below 9, and 11 and 12, must be unlabelled; 9, 10 and anything from 13 up must carry
    // the label. Field 10 passes the three tests, while field 12 fails the last. A field added
    // later with a higher number is thus expected to be internal.
    const bool internal = fd->number() >= 9 && fd->number() != 11 && fd->number() != 12;
    const FieldOptions& o = fd->options();
    ASSERT_EQ(o.HasExtension(varnel::api::field_visibility), internal);
    if (internal) {
      EXPECT_EQ(o.GetExtension(varnel::api::field_visibility).restriction(), "VARNEL_INTERNAL");
      EXPECT_EQ(o.GetExtension(varnel::api::field_visibility).selector(), "");
    }
  }
}

TEST(SchemaOptionValues, FileOptions) {
  struct Case {
    const char* path;
    const char* js_namespace;  // nullptr: not set
    bool not_used_for_logging;
    const char* vetting;       // nullptr: not set; "" : any non-empty text
  };
  const Case cases[] = {
      {"apps/vessa/common/data/request_descriptor.proto", "apps.vessa.common.data", true, nullptr},
      {"apps/vessa/ulmarek/proto/ulmarek_request_descriptor.proto", "vessa.lx", false, nullptr},
      {"apps/vessa/ulmarek/proto/error.proto", "vessa.lx", false, nullptr},
      {"apps/vessa/ulmarek/proto/datatype.proto", "vessa.lx", false, nullptr},
      {"apps/vessa/ulmarek/proto/upload_type.proto", "vessa.lx", true, nullptr},
      {"apps/vessa/ulmarek/proto/fennic_error_reason.proto", "vessa.lx", true, nullptr},
      {"apps/vessa/ulmarek/proto/client_error_reason.proto", "vessa.lx", true, nullptr},
      {"apps/vessa/ulmarek/proto/date.proto", "vessa.lx", false, nullptr},
      {"apps/vessa/ulmarek/proto/formatting.proto", "vessa.lx", false, nullptr},
      {"apps/vessa/ulmarek/proto/action_item.proto", "vessa.lx", false, nullptr},
      {"apps/vessa/ulmarek/proto/people.proto", "vessa.lx", false, nullptr},
      {"apps/vessa/ulmarek/proto/cse.proto", "vessa.lx", false, nullptr},
      {"apps/vessa/ulmarek/proto/vorpex_stats.proto", "vessa.lx", false, nullptr},
      {"apps/vessa/ulmarek/proto/delta_type.proto", "vessa.lx", false, nullptr},
      {"apps/vessa/ulmarek/proto/account_usage_state.proto", "vessa.lx", true, nullptr},
      {"apps/vessa/storage/api/authorized_item_id.proto", nullptr, false, "latest"},
      {"apps/vessa/storage/api/search_query_metadata.proto", nullptr, false, nullptr},
      {"frameworks/client/data/data_annotation.proto", nullptr, false, "latest"},
      {"apps/framework/data/service_annotations.proto", nullptr, false, "latest"},
      {"apps/framework/data/caching_annotations.proto", nullptr, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const FileOptions& o = FileOptionsOf(c.path);
    ASSERT_EQ(o.HasExtension(lattix::js_namespace), c.js_namespace != nullptr);
    if (c.js_namespace) {
      EXPECT_EQ(o.GetExtension(lattix::js_namespace), c.js_namespace);
    }
    // Read by value without a presence check, so a false row does not tell an unset option from
    // one set to false.
    EXPECT_EQ(o.GetExtension(logs_proto::file_not_used_for_logging_except_enums),
              c.not_used_for_logging);
    ASSERT_EQ(o.HasExtension(stelvar::file_vetting_status), c.vetting != nullptr);
    // The pointer is tested before it is dereferenced, which gives three outcomes: nullptr needs
    // nothing more after the presence check, "latest" must match exactly, and the marker in the
    // caching_annotations.proto row goes to the second branch.
    if (c.vetting && *c.vetting) {
      EXPECT_EQ(o.GetExtension(stelvar::file_vetting_status), c.vetting);
    } else if (c.vetting) {
      EXPECT_FALSE(o.GetExtension(stelvar::file_vetting_status).empty());
    }
  }
}

// ---------------------------------------------------------------------------
// Registered extensions: one number may serve several option messages.

TEST(SchemaOptionExtensions, NumbersResolvePerOptionMessage) {
  struct Case {
    const Descriptor* extendee;
    int number;
    const char* name;
  };
  // 69646961 and 29656835 name one extension on FieldOptions and another on MessageOptions, and
  // 72295727 appears under six option messages with six names. The neighbouring 72295728 is the
  // HTTP rule on methods, so a number off by one can still find a real extension.
  const Case cases[] = {
      {FieldOptions::descriptor(), 69646961, "stelvar.location_qualifier"},
      {MessageOptions::descriptor(), 69646961, "stelvar.msg_location_qualifier"},
      {FieldOptions::descriptor(), 29656835, "apps.framework.logging.redact_from_log"},
      {MessageOptions::descriptor(), 29656835, "apps.framework.logging.log_message"},
      {FieldOptions::descriptor(), 40223876, "stelvar.retention"},
      {MessageOptions::descriptor(), 41909987, "stelvar.msg_retention"},
      {FileOptions::descriptor(), 71304954, "stelvar.file_vetting_status"},
      {google::protobuf::MethodOptions::descriptor(), 363266140,
       "frameworks.client.data.register_middleware"},
      {google::protobuf::MethodOptions::descriptor(), 140442103, "af.data.frontend_method_type"},
      {FieldOptions::descriptor(), 152563325, "varnel.apps.search.annotations.min_elements"},
      {FieldOptions::descriptor(), 305001080, "varnel.apps.search.annotations.max_unicode_length"},
      {FieldOptions::descriptor(), 1052, "varnel.api.field_behavior"},
      {google::protobuf::MethodOptions::descriptor(), 72295728, "varnel.api.http"},
      {FieldOptions::descriptor(), 119718449, "varnel.api.authz"},
      {google::protobuf::ServiceOptions::descriptor(), 72295727, "varnel.api.api_visibility"},
      {google::protobuf::MethodOptions::descriptor(), 72295727, "varnel.api.method_visibility"},
      {MessageOptions::descriptor(), 72295727, "varnel.api.message_visibility"},
      {FieldOptions::descriptor(), 72295727, "varnel.api.field_visibility"},
      {google::protobuf::EnumOptions::descriptor(), 72295727, "varnel.api.enum_visibility"},
      {google::protobuf::EnumValueOptions::descriptor(), 72295727, "varnel.api.value_visibility"},
  };
  for (const Case& c : cases) {
    const FieldDescriptor* ext =
        DescriptorPool::generated_pool()->FindExtensionByNumber(c.extendee, c.number);
    ASSERT_NE(ext, nullptr) << c.name;
    EXPECT_EQ(ext->full_name(), c.name);
  }
  // Only the proto3 repeated enum is packed.
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // Both names have rows in the table above, so a missing registration has already ended the test
  // before these dereferences.
  EXPECT_TRUE(pool->FindExtensionByName("varnel.api.field_behavior")->is_packed());
  EXPECT_FALSE(pool->FindExtensionByName("stelvar.retention")->is_packed());
  // Without this line the unpacked result would prove little, as a singular field is never packed
  // either.
  EXPECT_TRUE(pool->FindExtensionByName("stelvar.retention")->is_repeated());
}

// ---------------------------------------------------------------------------
// Option messages parsed from bytes.

TEST(SchemaOptionParsing, SharedNumberMeansWhatItsOptionMessageSays) {
  // One record goes into three option messages. The wire holds just the number and the value, so
  // the message being parsed decides what they mean.
  const std::string bytes = VarintField(29656835, 1);
  MessageOptions message_options;
  ASSERT_TRUE(message_options.ParseFromString(bytes));
  EXPECT_TRUE(message_options.GetExtension(apps::framework::logging::log_message));
  FieldOptions field_options;
  ASSERT_TRUE(field_options.ParseFromString(bytes));
  EXPECT_TRUE(field_options.GetExtension(apps::framework::logging::redact_from_log));
  MethodOptions method_options;
  ASSERT_TRUE(method_options.ParseFromString(bytes));
  // No extension with this number is registered for MethodOptions, so the record is kept as one
  // unknown field and the parse still succeeds.
  EXPECT_EQ(method_options.unknown_fields().field_count(), 1);

  const std::string location = BytesField(69646961, VarintField(2, 1));
  // ParseFromString clears the message first, so log_message from the earlier parse is gone and
  // the object can be reused.
  ASSERT_TRUE(message_options.ParseFromString(location));
  EXPECT_TRUE(message_options.GetExtension(stelvar::msg_location_qualifier).precise_location());
  EXPECT_FALSE(message_options.HasExtension(stelvar::msg_semantic_type));

  // A field option that sets both, as the postal address does.
  ASSERT_TRUE(field_options.ParseFromString(VarintField(40075780, 1700) + location));
  EXPECT_EQ(field_options.GetExtension(stelvar::semantic_type), stelvar::ST_LOCATION);
  EXPECT_TRUE(field_options.GetExtension(stelvar::location_qualifier).precise_location());

  ASSERT_TRUE(message_options.ParseFromString(BytesField(72295727, BytesField(2, "X"))));
  EXPECT_EQ(message_options.GetExtension(varnel::api::message_visibility).restriction(), "X");
  ASSERT_TRUE(method_options.ParseFromString(BytesField(72295727, BytesField(2, "X")) +
                                             BytesField(72295728, BytesField(2, "/v1"))));
  EXPECT_EQ(method_options.GetExtension(varnel::api::method_visibility).restriction(), "X");
  // Inner field 2 appears in both records, yet here it is the get path of the HTTP rule and in the
  // other it is the restriction. The outer numbers, one apart, are what separates them.
  EXPECT_EQ(method_options.GetExtension(varnel::api::http).get(), "/v1");
}

TEST(SchemaOptionParsing, EnumOptionsOutsideTheirEnumStayUnknown) {
  MethodOptions method;
  ASSERT_TRUE(method.ParseFromString(VarintField(140442103, 3)));
  EXPECT_EQ(method.GetExtension(af::data::frontend_method_type), af::data::SERVER_STREAM);
  const std::string four = VarintField(140442103, 4);
  ASSERT_TRUE(method.ParseFromString(four));
  EXPECT_FALSE(method.HasExtension(af::data::frontend_method_type));
  EXPECT_EQ(method.GetExtension(af::data::frontend_method_type),
            af::data::UNKNOWN_FRONTEND_METHOD_TYPE);
  // The undeclared 4 is not lost: it sits in the unknown fields and comes back out byte for byte.
  EXPECT_EQ(method.SerializeAsString(), four);

  FieldOptions field;
  ASSERT_TRUE(field.ParseFromString(VarintField(40075780, 999)));
  EXPECT_EQ(field.GetExtension(stelvar::semantic_type), stelvar::ST_NOT_REQUIRED);
  // The storage ids use 1100 and 1200, but 1101 is not declared, so it is treated like the 4
  // above.
  ASSERT_TRUE(field.ParseFromString(VarintField(40075780, 1101)));
  EXPECT_FALSE(field.HasExtension(stelvar::semantic_type));
  EXPECT_EQ(field.unknown_fields().field_count(), 1);
}

TEST(SchemaOptionParsing, FieldBehaviorIsReadEitherWayAndWrittenPacked) {
  FieldOptions options;
  // Three unpacked records with the values 2, 3 and 7. The enum declares the first two; 7 goes to
  // the unknown fields, which is why the list ends up with two elements.
  ASSERT_TRUE(options.ParseFromString(VarintField(1052, 2) + VarintField(1052, 3) +
                                      VarintField(1052, 7)));
  ASSERT_EQ(options.ExtensionSize(varnel::api::field_behavior), 2);
  EXPECT_EQ(options.GetExtension(varnel::api::field_behavior, 0), varnel::api::REQUIRED);
  EXPECT_EQ(options.GetExtension(varnel::api::field_behavior, 1), varnel::api::OUTPUT_ONLY);
  // The literal is converted as a C string, which works because neither byte is zero. The record
  // is the key, the length 02, then 02 03.
  const std::string packed = BytesField(1052, "\x02\x03");
  // The known values are written first, gathered in one packed block, and the unknown 7 follows in
  // the single-value form it arrived in. A round trip can therefore change the bytes without
  // changing the values.
  EXPECT_EQ(options.SerializeAsString(), packed + VarintField(1052, 7));

  FieldOptions again;
  ASSERT_TRUE(again.ParseFromString(packed));
  EXPECT_EQ(again.ExtensionSize(varnel::api::field_behavior), 2);
}

TEST(SchemaOptionParsing, RepeatedAndUnsetOptions) {
  MethodOptions method;
  ASSERT_TRUE(method.ParseFromString(BytesField(363266140, "b") + BytesField(363266140, "a")));
  ASSERT_EQ(method.ExtensionSize(frameworks::client::data::register_middleware), 2);
  EXPECT_EQ(method.GetExtension(frameworks::client::data::register_middleware, 0), "b");
  EXPECT_EQ(method.GetExtension(frameworks::client::data::register_middleware, 1), "a");

  // Extensions track presence even when declared in a proto3 file.
  FieldOptions field;
  EXPECT_FALSE(field.HasExtension(varnel::apps::search::annotations::max_length));
  EXPECT_EQ(field.GetExtension(varnel::apps::search::annotations::max_length), 0);
  // Storing the default value still marks the extension as present, unlike a plain proto3 field,
  // where zero counts as unset.
  field.SetExtension(varnel::apps::search::annotations::max_length, 0);
  EXPECT_TRUE(field.HasExtension(varnel::apps::search::annotations::max_length));
}

}  // namespace
