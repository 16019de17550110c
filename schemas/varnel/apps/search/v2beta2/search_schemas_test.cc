// Wire behaviour of the search API records: proto3 presence, open enums,
// oneofs, packed lists, UTF-8 checks, nesting limits, and the options carried
// in the registered descriptors.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>

#include "apps/framework/data/service_annotations.pb.h"
#include "gtest/gtest.h"
#include "java/com/varnel/apps/lattix/lattix.pb.h"
#include "schemas/varnel/apps/search/v2beta2/wire_testing.h"
#include "storage/stelvar/annotations/proto/semantic_annotations.pb.h"
#include "varnel/api/annotations.pb.h"
#include "varnel/api/field_behavior.pb.h"
#include "varnel/api/http.pb.h"
#include "varnel/api/visibility.pb.h"
#include "varnel/apps/search/annotations/field_options.pb.h"
#include "varnel/apps/search/v2beta2/common_resources.pb.h"
#include "varnel/apps/search/v2beta2/people_resources.pb.h"
#include "varnel/apps/search/v2beta2/query_resources.pb.h"
#include "varnel/apps/search/v2beta2/query_service.pb.h"

namespace varnel::apps::search::v2beta2 {
namespace {

using ::google::protobuf::Descriptor;
using ::google::protobuf::DescriptorPool;
using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::FileDescriptor;
using ::google::protobuf::Message;
using ::schema_test::NewMessage;
using ::wire_testing::Build;
using ::wire_testing::HexBytes;
using ::wire_testing::Hex;
using ::wire_testing::LogCapture;
using ::wire_testing::SerializedHex;

// The ten-byte varint for -1. Negative int32 and enum values are sign-extended to 64 bits before
// encoding: nine bytes of FF carry 63 bits and the final 01 carries the top one. The same text
// therefore fits int32, int64 and enum cases.
constexpr char kMinusOne[] = "FF FF FF FF FF FF FF FF FF 01";
constexpr char kInternal[] = "V2_BETA2_VARNEL_INTERNAL";

const FieldDescriptor* Field(const Descriptor* message, const std::string& name) {
  const FieldDescriptor* field = message->FindFieldByName(name);
  EXPECT_NE(field, nullptr) << message->full_name() << "." << name;
  return field;
}

// ---------------------------------------------------------------------------
// Files and their options.

struct FileCase {
  // Expected shape of one schema file. The counts cover top-level declarations, so a nested
  // message such as FacetBucket::Range is not part of them. The imports are compared in order.
  const char* name;
  std::vector<std::string> imports;
  int messages;
  int services;
};

TEST(SearchSchemaFiles, RegisterWithImportsInOrder) {
  const FileCase cases[] = {
      {"varnel/apps/search/v2beta2/common_resources.proto",
       {"varnel/api/visibility.proto",
        "varnel/apps/search/annotations/field_options.proto",
        "google/protobuf/timestamp.proto", "google/protobuf/wrappers.proto",
        "varnel/type/date.proto", "varnel/type/latlng.proto",
        "varnel/type/postal_address.proto",
        "storage/stelvar/annotations/proto/semantic_annotations.proto"},
       23, 0},
      {"varnel/apps/search/v2beta2/people_resources.proto",
       {"varnel/api/visibility.proto",
        "varnel/apps/search/v2beta2/common_resources.proto",
        "varnel/type/date.proto",
        "storage/stelvar/annotations/proto/semantic_annotations.proto"},
       9, 0},
      {"varnel/apps/search/v2beta2/query_resources.proto",
       {"varnel/api/field_behavior.proto", "varnel/api/visibility.proto",
        "varnel/apps/search/annotations/field_options.proto",
        "varnel/apps/search/v2beta2/common_resources.proto",
        "varnel/apps/search/v2beta2/people_resources.proto",
        "google/protobuf/any.proto", "google/protobuf/timestamp.proto",
        "java/com/varnel/apps/lattix/lattix.proto",
        "storage/stelvar/annotations/proto/semantic_annotations.proto"},
       29, 0},
      {"varnel/apps/search/v2beta2/query_service.proto",
       {"apps/framework/data/service_annotations.proto",
        "varnel/api/annotations.proto", "varnel/api/visibility.proto",
        "varnel/apps/search/annotations/field_options.proto",
        "varnel/apps/search/v2beta2/common_resources.proto",
        "varnel/apps/search/v2beta2/query_resources.proto",
        "java/com/varnel/apps/lattix/lattix.proto"},
       6, 1},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(c.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "varnel.apps.search.v2beta2");
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_TRUE(file->options().cc_enable_arenas());
    std::vector<std::string> imports;
    // dependency(i) follows the order of the import statements, so reordering them in a schema
    // fails the comparison below even if nothing else changes.
    for (int i = 0; i < file->dependency_count(); ++i) {
      imports.push_back(file->dependency(i)->name());
    }
    EXPECT_EQ(imports, c.imports);
    EXPECT_EQ(file->message_type_count(), c.messages);
    EXPECT_EQ(file->service_count(), c.services);
    // The enums of these files are declared inside messages, as QueryOperator::Type is, so none is
    // counted at the top level.
    EXPECT_EQ(file->enum_type_count(), 0);
  }
  EXPECT_EQ(FilterOptions::descriptor()->file()->options().GetExtension(
                stelvar::file_vetting_status),
            "change/1");
  // Indexes count top-level messages from zero in declaration order. This is the file with 29
  // messages, so 28 is its last entry. Inserting a message ahead of one of these three moves its
  // index.
  EXPECT_EQ(QueryOperator::descriptor()->file()->message_type(28)->name(), "QuerySource");
  EXPECT_EQ(QueryOperator::descriptor()->file()->message_type(17)->name(), "ResponseDebugInfo");
  EXPECT_EQ(QueryOperator::descriptor()->file()->message_type(18)->name(), "ResultDebugInfo");
}

TEST(SearchSchemaOptions, QueryServiceMethods) {
  const auto* service = SearchRequest::descriptor()->file()->service(0);
  ASSERT_EQ(service->full_name(), "varnel.apps.search.v2beta2.QueryService");
  ASSERT_EQ(service->method_count(), 4);
  // Compared as literal text, so the order of the names and the space after each comma are part of
  // the expectation. The answer messages below carry a label without that space.
  const std::string both_users =
      "V2BETA2_USERS, V2_BETA2_VARNEL_INTERNAL, V2_BETA2_ANSWERS_USERS";
  // fetch stands for two expectations: the body is "*" and the frontend method type is FETCH.
  // Where it is false, the body must read as empty and the type must be absent.
  struct MethodCase {
    const char* name;
    bool streaming;
    const char* verb_path;  // "post " or "get " and the path
    bool fetch;
    std::string restriction;
  } cases[] = {
      {"Suggest", true, "post /v2beta2/query/suggest", true, "UNIMPLEMENTED"},
      {"SearchStream", true, "post /v2beta2/query/searchstream", true, both_users},
      {"Search", false, "post /v2beta2/query/search", true, both_users},
      {"ListQuerySources", false, "get /v2beta2/query/sources", false, "UNIMPLEMENTED"},
  };
  // Row i is matched with method i, so the table has to follow the declaration order of the
  // service. The check for four methods above keeps both indexes in range.
  for (int i = 0; i < 4; ++i) {
    const MethodCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto* method = service->method(i);
    EXPECT_EQ(method->name(), c.name);
    EXPECT_EQ(method->client_streaming(), c.streaming);
    EXPECT_EQ(method->server_streaming(), c.streaming);
    const auto& options = method->options();
    const varnel::api::HttpRule& rule = options.GetExtension(varnel::api::http);
    // A rule with neither verb would give "get " and no path, which matches no row. For
    // ListQuerySources has_post() is false, so the text becomes "get /v2beta2/query/sources".
    const std::string verb_path =
        rule.has_post() ? "post " + rule.post() : "get " + rule.get();
    EXPECT_EQ(verb_path, c.verb_path);
    EXPECT_EQ(rule.body(), c.fetch ? "*" : "");
    EXPECT_EQ(options.HasExtension(af::data::frontend_method_type), c.fetch);
    if (c.fetch) {
      EXPECT_EQ(options.GetExtension(af::data::frontend_method_type), af::data::FETCH);
    }
    EXPECT_EQ(options.GetExtension(varnel::api::method_visibility).restriction(),
              c.restriction);
    EXPECT_EQ(options.GetExtension(varnel::api::method_visibility).selector(), "");
  }
  EXPECT_EQ(service->method(2)->input_type(), SearchRequest::descriptor());
  EXPECT_EQ(service->method(3)->output_type(), ListQuerySourcesResponse::descriptor());
}

TEST(SearchSchemaOptions, MessageOptions) {
  EXPECT_TRUE(SearchRequest::descriptor()->options().GetExtension(lattix::generate_xid));
  EXPECT_TRUE(SearchResponse::descriptor()->options().GetExtension(lattix::generate_xid));
  EXPECT_TRUE(SuggestResponse::descriptor()->options().GetExtension(lattix::generate_xid));
  EXPECT_FALSE(SuggestRequest::descriptor()->options().HasExtension(lattix::generate_xid));
  for (const Descriptor* d : {SuggestRequest::descriptor(), SuggestResponse::descriptor(),
                              ListQuerySourcesRequest::descriptor(),
                              ListQuerySourcesResponse::descriptor()}) {
    EXPECT_EQ(d->options().GetExtension(varnel::api::message_visibility).restriction(),
              "UNIMPLEMENTED")
        << d->full_name();
  }
  EXPECT_FALSE(SearchRequest::descriptor()->options().HasExtension(
      varnel::api::message_visibility));
  for (const Descriptor* d : {ShortAnswer::descriptor(), LongAnswer::descriptor(),
                              ListAnswer::descriptor()}) {
    EXPECT_EQ(d->options().GetExtension(varnel::api::message_visibility).restriction(),
              "V2_BETA2_ANSWERS_USERS,V2_BETA2_VARNEL_INTERNAL")
        << d->full_name();
    EXPECT_EQ(Field(d, "url")->options().GetExtension(stelvar::data_format),
              stelvar::DF_URL);
  }
  EXPECT_EQ(FacetBucket::Range::descriptor()
                ->options()
                .GetExtension(varnel::api::message_visibility)
                .restriction(),
            kInternal);
  EXPECT_EQ(DebugOptions_LoqwenLoggingLevel_descriptor()
                ->options()
                .GetExtension(varnel::api::enum_visibility)
                .restriction(),
            kInternal);
}

TEST(SearchSchemaOptions, FieldOptions) {
  namespace annotations = varnel::apps::search::annotations;
  const auto& app_id = Field(QueryOptions::descriptor(), "search_application_id")->options();
  EXPECT_EQ(app_id.GetExtension(annotations::resource_format), "searchapplications/[^/]+");
  EXPECT_TRUE(app_id.GetExtension(annotations::is_required));
  ASSERT_EQ(app_id.ExtensionSize(varnel::api::field_behavior), 1);
  EXPECT_EQ(app_id.GetExtension(varnel::api::field_behavior, 0), varnel::api::REQUIRED);

  // The limits 100 and 20 are labels in the schema. LimitsAndPatternsAreNotEnforced builds 101 and
  // 21 elements and still gets them through a round trip.
  EXPECT_EQ(Field(SearchRequest::descriptor(), "data_source_restrictions")
                ->options()
                .GetExtension(annotations::max_elements),
            100);
  EXPECT_EQ(Field(DataSourceRestriction::descriptor(), "filter_options")
                ->options()
                .GetExtension(annotations::max_elements),
            20);
  const auto& user = Field(Principal::descriptor(), "user_resource_name")->options();
  EXPECT_EQ(user.GetExtension(stelvar::semantic_type), stelvar::ST_IDENTIFYING_ID);
  EXPECT_EQ(user.GetExtension(annotations::max_length), 1536);
  EXPECT_EQ(user.GetExtension(annotations::resource_format), "identitysources/[^/]+/users/.+");
  EXPECT_EQ(Field(FacetResult::descriptor(), "object_type")
                ->options()
                .GetExtension(stelvar::semantic_type),
            stelvar::ST_THIRD_PARTY_DATA);

  for (const char* name : {"result_count_estimate", "result_count_exact"}) {
    const auto& options = Field(ResultCounts::descriptor(), name)->options();
    EXPECT_TRUE(options.HasExtension(lattix::jstype)) << name;
    EXPECT_EQ(options.GetExtension(lattix::jstype), lattix::INT52);
  }

  // A field without a visibility option gives an empty string, because GetExtension falls back to
  // a default rule. That is why person and enable_debugging are compared with "". The text is
  // returned by value.
  auto restriction = [](const Descriptor* d, const char* name) {
    return Field(d, name)->options().GetExtension(varnel::api::field_visibility).restriction();
  };
  EXPECT_EQ(restriction(SearchResult::descriptor(), "short_answer"), "V2_BETA2_ANSWERS_USERS");
  EXPECT_EQ(restriction(SearchResult::descriptor(), "person"), "");
  EXPECT_EQ(restriction(ResultDebugInfo::descriptor(), "extensions"), kInternal);
  EXPECT_EQ(restriction(FacetBucket::descriptor(), "range"), kInternal);
  EXPECT_EQ(restriction(DebugOptions::descriptor(), "zelr_params"), kInternal);
  EXPECT_EQ(restriction(DebugOptions::descriptor(), "enable_debugging"), "");
  EXPECT_EQ(restriction(Person::descriptor(), "birthday"), kInternal);
  // One people-directory label, not the internal one, on both fields.
  const std::string directory =
      restriction(PersonWorkProfile::descriptor(), "organization_address");
  // The label is read from one field and compared with the other. The test thus pins that it
  // exists, differs from the internal one and is shared, but leaves its wording open.
  EXPECT_FALSE(directory.empty());
  EXPECT_NE(directory, kInternal);
  EXPECT_EQ(restriction(PersonWorkProfile::descriptor(), "work_locations"), directory);
  EXPECT_TRUE(Field(PersonWorkProfile::descriptor(), "location")->options().deprecated());

  const auto* type = QueryOperator_Type_descriptor();
  auto value_restriction = [type](const char* name) {
    return type->FindValueByName(name)
        ->options()
        .GetExtension(varnel::api::value_visibility)
        .restriction();
  };
  EXPECT_EQ(value_restriction("STRING"), kInternal);
  EXPECT_EQ(value_restriction("USER_ID"), "USER_ID_USERS");
  EXPECT_EQ(value_restriction("FILTER"), kInternal);
  EXPECT_EQ(value_restriction("LOCATION"), "LOCATION_USERS");
  EXPECT_EQ(value_restriction("INTEGER"), "");
}

TEST(SearchSchemaOptions, DeclarationOrderReservedAndPacking) {
  std::vector<int> numbers;
  // field(i) walks the declaration order, in which number 4 comes second. Serialisation goes by
  // number instead, as the FacetResultInNumberOrder case shows.
  for (int i = 0; i < FacetResult::descriptor()->field_count(); ++i) {
    numbers.push_back(FacetResult::descriptor()->field(i)->number());
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 4, 2, 3}));

  const auto* reason = QueryInterpretation_InterpretationReason_descriptor();
  EXPECT_TRUE(reason->IsReservedNumber(2));
  EXPECT_EQ(reason->reserved_range_count(), 1);
  // IsValid tests for declared values, so 3 passes while the reserved 2 and the undeclared 4 do
  // not. OpenEnumsKeepUndeclaredNumbers still keeps a 2 from the wire, because parsing an open
  // enum does not reject such numbers.
  EXPECT_TRUE(QueryInterpretation_InterpretationReason_IsValid(3));
  EXPECT_FALSE(QueryInterpretation_InterpretationReason_IsValid(2));
  EXPECT_FALSE(QueryInterpretation_InterpretationReason_IsValid(4));
  EXPECT_TRUE(QueryOperator_Type_IsValid(12));
  EXPECT_FALSE(QueryOperator_Type_IsValid(13));
  EXPECT_FALSE(QueryOperator_Type_IsValid(-1));
  EXPECT_TRUE(PhoneNumber_PhoneNumberType_IsValid(2));
  EXPECT_FALSE(PhoneNumber_PhoneNumberType_IsValid(3));

  // Proto3 packs repeated numbers by default. Strings need a length for each element and cannot be
  // packed.
  EXPECT_TRUE(Field(IntegerValues::descriptor(), "values")->is_packed());
  EXPECT_TRUE(Field(DoubleValues::descriptor(), "values")->is_packed());
  EXPECT_FALSE(Field(QueryOperator::descriptor(), "enum_values")->is_packed());
}

// ---------------------------------------------------------------------------
// Encodings.

struct EncodingCase {
  // The name becomes the suffix of the test, so it has to be unique and made of letters and
  // digits. The hex is compared as text, so it must keep the form SerializedHex produces:
  // upper-case byte pairs with single spaces.
  const char* name;
  ::wire_testing::Builder build;
  std::string hex;
};

class SearchEncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(SearchEncodingTest, SerialisesExactlyAndParsesBack) {
  std::unique_ptr<Message> message = GetParam().build();
  EXPECT_EQ(SerializedHex(*message), GetParam().hex);
  std::unique_ptr<Message> parsed(message->New());
  ASSERT_TRUE(parsed->ParseFromString(HexBytes(GetParam().hex)));
  EXPECT_EQ(SerializedHex(*parsed), GetParam().hex);
  // Bytes with a wrong field number could pass the round trip too, because unknown fields are
  // written back unchanged. Requiring none here shows that the schema recognised the input.
  EXPECT_EQ(parsed->GetReflection()->GetUnknownFields(*parsed).field_count(), 0);
}

// The rows pin when a default value reaches the wire. Plain proto3 fields that are zero or empty
// are skipped, while oneof members, submessages that were created and list elements are written
// even when empty. return_only_suggestions set to false gives 30 00: the key 6 << 3 with wire type
// 0, then the value 0.
const EncodingCase kEncodingCases[] = {
    {"EmptySearchRequest", Build<SearchRequest>([](SearchRequest& r) { r.set_query(""); }), ""},
    {"FalseOneofMemberIsWritten",
     Build<QueryOptions>([](QueryOptions& o) { o.set_return_only_suggestions(false); }), "30 00"},
    {"EmptyApplicationIdIsNotWritten",
     Build<QueryOptions>([](QueryOptions& o) { o.set_search_application_id(""); }), ""},
    {"NegativePageSize", Build<PageOptions>([](PageOptions& o) { o.set_page_size(-1); }),
     std::string("10 ") + kMinusOne},
    {"RequestServingCompleted",
     Build<RequestInfo>([](RequestInfo& i) { i.set_request_serving_completed(true); }), "10 01"},
    {"EmptyFilterSuggestionKept",
     Build<FilterSuggestion>([](FilterSuggestion& s) { s.mutable_filter(); }), "0A 00"},
    {"EmptyDebugInfoKept",
     Build<SearchResult>([](SearchResult& r) { r.mutable_debug_info(); }), "52 00"},
    {"NegativeMatchStart", Build<MatchRange>([](MatchRange& m) { m.set_start(-1); }),
     std::string("08 ") + kMinusOne},
    {"FacetResultInNumberOrder", Build<FacetResult>([](FacetResult& f) {
       // The setters run out of number order and the writer restores it: 0A 01 73 is source_name
       // "s", 12 01 70 is operator_name "p", 1A 00 is the empty bucket and 22 01 6F is object_type
       // "o".
       f.set_object_type("o");
       f.add_buckets();
       f.set_operator_name("p");
       f.set_source_name("s");
     }),
     "0A 01 73 12 01 70 1A 00 22 01 6F"},
    {"SortOrderZeroNotWritten",
     Build<SortOptions>([](SortOptions& s) { s.set_sort_order(SortOptions::ASCENDING); }), ""},
    {"NegativeFacetBuckets",
     Build<FacetOptions>([](FacetOptions& o) { o.set_num_facet_buckets(-1); }),
     std::string("20 ") + kMinusOne},
    {"EmptyRangeStartKept",
     Build<FacetBucket::Range>([](FacetBucket::Range& r) { r.mutable_start(); }), "0A 00"},
    {"ExactCountZeroIsWritten",
     Build<ResultCounts>([](ResultCounts& c) { c.set_result_count_exact(0); }), "10 00"},
    {"HasMoreResults",
     Build<SourceResultCount>([](SourceResultCount& c) { c.set_has_more_results(true); }),
     "10 01"},
    {"EmptyErrorInfoKept",
     Build<ResponseDebugInfo>([](ResponseDebugInfo& i) { i.mutable_error_info(); }), "12 00"},
    {"IsSuggestable",
     Build<QueryOperator>([](QueryOperator& o) { o.set_is_suggestable(true); }), "50 01"},
    {"EmptyEnumValueIsWritten", Build<QueryOperator>([](QueryOperator& o) {
       // An empty string in a list still gets its record, 5A 00 after 5A 01 61. Dropping it would
       // change the length of the list and shift later elements.
       o.add_enum_values("a");
       o.add_enum_values("");
     }),
     "5A 01 61 5A 00"},
    {"EmptySourceKept", Build<QuerySource>([](QuerySource& s) { s.mutable_source(); }), "0A 00"},
    {"DomainFalse",
     Build<OvalentPrincipal>([](OvalentPrincipal& p) { p.set_ovalent_domain(false); }), "18 00"},
    {"EmptyUserEmail",
     Build<OvalentPrincipal>([](OvalentPrincipal& p) { p.set_ovalent_user_email(""); }),
     "0A 00"},
    {"EmptyIntegerList",
     Build<NamedProperty>([](NamedProperty& p) { p.mutable_integer_values(); }), "1A 00"},
    {"BooleanValueFalse",
     Build<NamedProperty>([](NamedProperty& p) { p.mutable_boolean_value(); }), "32 00"},
    {"EmptyFormattedAddress",
     Build<LocationValue>([](LocationValue& l) { l.set_formatted_address(""); }), "1A 00"},
    {"IntegersPackedMinusOne", Build<IntegerValues>([](IntegerValues& v) {
       v.add_values(1);
       v.add_values(-1);
     }),
     std::string("0A 0B 01 ") + kMinusOne},
    {"EmptyIntegersNotWritten", Build<IntegerValues>([](IntegerValues&) {}), ""},
    {"ValueIntegerMinusOne", Build<Value>([](Value& v) { v.set_integer_value(-1); }),
     std::string("10 ") + kMinusOne},
    {"ValueDoubleZero", Build<Value>([](Value& v) { v.set_double_value(0.0); }),
     "19 00 00 00 00 00 00 00 00"},
    {"ValueBooleanFalse", Build<Value>([](Value& v) { v.set_boolean_value(false); }), "28 00"},
    {"ValueEmptyString", Build<Value>([](Value& v) { v.set_string_value(""); }), "0A 00"},
    {"AndFilterWritesNoOperator",
     Build<Filter>([](Filter& f) {
       // AND is the zero value, so the inner field is not written, but the composite filter itself
       // remains as 12 00. A reader still learns which member of the filter is set.
       f.mutable_composite_filter()->set_logic_operator(Filter::CompositeFilter::AND);
     }),
     "12 00"},
    {"FilterOptionsEmptyFilterKept",
     Build<FilterOptions>([](FilterOptions& o) { o.mutable_filter(); }), "12 00"},
    {"DebuggingEnabled",
     Build<DebugOptions>([](DebugOptions& o) { o.set_enable_debugging(true); }), "08 01"},
    {"NegativeDebugLevel",
     Build<DebugOptions>([](DebugOptions& o) { o.set_apexor_debug_level(-1); }),
     std::string("20 ") + kMinusOne},
    {"EmptyZelqParam", Build<DebugOptions>([](DebugOptions& o) { o.add_zelq_params(""); }),
     "2A 00"},
    {"ViolationDescriptionOnly",
     Build<FieldViolation>([](FieldViolation& v) { v.set_description("d"); }), "12 01 64"},
    {"EmptyWorkProfileKept",
     Build<Person>([](Person& p) { p.mutable_work_profile(); }), "42 00"},
    {"WorkProfileTwoByteKeys", Build<PersonWorkProfile>([](PersonWorkProfile& w) {
       // Field numbers from 16 up need a two-byte key. 82 01 decodes to 2 + 1 * 128 = 130, which
       // is 16 << 3 plus wire type 2, and A8 03 to 40 + 3 * 128 = 424, which is 53 << 3 with wire
       // type 0. The count is set first here and written last.
       w.set_total_dotted_line_reports_count(1);
       w.add_dotted_line_reports();
       w.add_dotted_line_managers();
       w.add_work_locations();
       w.set_organization_address("a");
     }),
     "82 01 01 61 8A 01 00 9A 03 00 A2 03 00 A8 03 01"},
    {"EmptyEmailAddress", Build<EmailAddress>([](EmailAddress& e) { e.set_primary(false); }),
     ""},
};

INSTANTIATE_TEST_SUITE_P(All, SearchEncodingTest, ::testing::ValuesIn(kEncodingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SearchLists, PackedNumbersReadBothEncodingsAndWriteOneBlock) {
  IntegerValues integers;
  // The input mixes both forms: 08 01 is a single 1, 0A 02 02 03 a packed block with 2 and 3, and
  // 08 04 a single 4. They append in arrival order, and writing gathers them behind one key with
  // the length 04.
  ASSERT_TRUE(integers.ParseFromString(HexBytes("08 01 0A 02 02 03 08 04")));
  EXPECT_EQ(std::vector<int64_t>(integers.values().begin(), integers.values().end()),
            (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(SerializedHex(integers), "0A 04 01 02 03 04");

  DoubleValues doubles;
  // Two single values under wire type 1: 1.0 and -2.0.
  ASSERT_TRUE(doubles.ParseFromString(
      HexBytes("09 00 00 00 00 00 00 F0 3F 09 00 00 00 00 00 00 00 C0")));
  EXPECT_EQ(SerializedHex(doubles), "0A 10 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 C0");
}

TEST(SearchUnknownFields, KeptAndWrittenAfterTheKnownOnes) {
  SuggestResponse response;
  // Field 3, the bytes 1A 01 78, is not declared in this record and arrives between the known
  // fields 1 and 2. After writing it sits at the end, so its place among the known fields is not
  // preserved.
  ASSERT_TRUE(response.ParseFromString(HexBytes("0A 01 61 1A 01 78 12 00 22 00")));
  EXPECT_EQ(SerializedHex(response), "0A 01 61 12 00 22 00 1A 01 78");

  NamedProperty property;
  // Fields 2 and 8 are unknown to this record and 13 is text_values. The two unknown ones keep
  // their own relative order behind the known one.
  ASSERT_TRUE(property.ParseFromString(HexBytes("10 05 42 00 6A 00")));
  EXPECT_EQ(property.value_case(), NamedProperty::kTextValues);
  EXPECT_EQ(SerializedHex(property), "6A 00 10 05 42 00");

  Name name;  // display_name under the varint wire type
  // The field number is right but the wire type is not, so the record is treated as unknown
  // instead of failing the parse. display_name stays empty and the bytes survive.
  ASSERT_TRUE(name.ParseFromString(HexBytes("08 01")));
  EXPECT_EQ(name.display_name(), "");
  EXPECT_EQ(SerializedHex(name), "08 01");
}

TEST(SearchAnnotations, LimitsAndPatternsAreNotEnforced) {
  SearchRequest request;
  // One more than the annotated maximum of 100; the next line puts 21 against 20. The annotations
  // are schema metadata that neither the setters nor the parser consult, so code that needs the
  // limits has to check them itself.
  for (int i = 0; i < 101; ++i) request.add_data_source_restrictions();
  for (int i = 0; i < 21; ++i) request.mutable_data_source_restrictions(0)->add_filter_options();
  request.mutable_data_source_restrictions(1)->mutable_source()->set_name("datasources/a/b");
  // Creates the options without the id that the schema marks as required. That mark is an
  // annotation too, and proto3 has no required fields of its own, so IsInitialized still returns
  // true.
  request.mutable_query_options();  // no search_application_id
  EXPECT_TRUE(request.IsInitialized());
  SearchRequest copy;
  ASSERT_TRUE(copy.ParseFromString(request.SerializeAsString()));
  EXPECT_EQ(copy.data_source_restrictions_size(), 101);
  EXPECT_EQ(copy.data_source_restrictions(0).filter_options_size(), 21);
  EXPECT_EQ(copy.data_source_restrictions(1).source().name(), "datasources/a/b");

  StructuredDataObject object;
  for (int i = 0; i < 1001; ++i) object.add_properties();  // empty names too
  object.mutable_properties(0)->mutable_enum_values()->add_values(std::string(40, 'e'));
  StructuredDataObject object_copy;
  ASSERT_TRUE(object_copy.ParseFromString(object.SerializeAsString()));
  EXPECT_EQ(object_copy.properties_size(), 1001);
  EXPECT_EQ(object_copy.properties(0).enum_values().values(0).size(), 40u);
}

// ---------------------------------------------------------------------------
// Open enums: any number stays in the field and goes back on the wire.

struct OpenEnumCase {
  // The type is relative to the package and uses dots for nested records. varint is the encoding
  // of value as hex text, kept beside it so that a negative number can use the ten-byte form.
  const char* type;
  int number;
  int value;
  const char* varint;
};

TEST(SearchEnums, OpenEnumsKeepUndeclaredNumbers) {
  const OpenEnumCase cases[] = {
      {"QuerySuggestion", 1, 5, "05"},
      {"DocumentMetadata", 10, 7, "07"},
      {"SortOptions", 2, 7, "07"},
      {"QueryInterpretation", 4, 9, "09"},
      {"QueryInterpretation", 2, 2, "02"},  // the reserved reason number
      {"QueryOperator", 4, 14, "0E"},
      {"PhoneNumber", 2, 7, "07"},
      {"PhoneNumber", 2, -1, kMinusOne},
      {"Filter.ValueFilter", 2, 7, "07"},
      {"Filter.CompositeFilter", 1, -1, kMinusOne},
      {"DebugOptions", 2, 5, "05"},
  };
  for (const OpenEnumCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.varint);
    std::unique_ptr<Message> message = NewMessage(std::string("varnel.apps.search.v2beta2.") + c.type);
    ASSERT_NE(message, nullptr);
    // Builds the key as one byte with wire type 0, which holds for field numbers up to 15. Number
    // 10 gives 50, so with the value 7 the wire is "50 07".
    const std::string wire = Hex(std::string(1, static_cast<char>(c.number << 3))) + " " + c.varint;
    ASSERT_TRUE(message->ParseFromString(HexBytes(wire)));
    const FieldDescriptor* field = message->GetDescriptor()->FindFieldByNumber(c.number);
    EXPECT_EQ(message->GetReflection()->GetEnumValue(*message, field), c.value);
    // Closed enums leave undeclared values among the unknown fields. Here the number must sit in
    // the field itself, so nothing may be left over.
    EXPECT_EQ(message->GetReflection()->GetUnknownFields(*message).field_count(), 0);
    EXPECT_EQ(SerializedHex(*message), wire);
    // A merge carries the undeclared number over as well.
    std::unique_ptr<Message> copy(message->New());
    copy->MergeFrom(*message);
    EXPECT_EQ(copy->GetReflection()->GetEnumValue(*copy, field), c.value);
  }
}

// ---------------------------------------------------------------------------
// Oneofs: the last member on the wire wins, the same member merges.

TEST(SearchOneofs, LastMemberWinsOnTheWire) {
  QueryOptions options;
  // 30 01 sets field 6 to true and 38 00 sets field 7 to false. The later record takes over the
  // oneof even though its value is the default, so readers must look at the case and not at the
  // boolean.
  ASSERT_TRUE(options.ParseFromString(HexBytes("30 01 38 00")));
  EXPECT_EQ(options.result_restriction_case(), QueryOptions::kReturnOnlySearchResults);
  EXPECT_FALSE(options.return_only_search_results());
  EXPECT_FALSE(options.has_return_only_suggestions());

  SearchResult result;  // document_metadata, then person
  ASSERT_TRUE(result.ParseFromString(HexBytes("22 02 0A 00 2A 00")));
  EXPECT_EQ(result.content_case(), SearchResult::kPerson);
  EXPECT_FALSE(result.has_document_metadata());
  // The replaced member is discarded, not moved to the unknown fields, so it cannot come back when
  // the message is written.
  EXPECT_EQ(result.GetReflection()->GetUnknownFields(result).field_count(), 0);

  FacetBucket bucket;  // range, then value
  // Field 2 comes first and field 1 second: arrival order decides, not the field number.
  ASSERT_TRUE(bucket.ParseFromString(HexBytes("12 00 0A 00")));
  EXPECT_EQ(bucket.bucket_value_case(), FacetBucket::kValue);

  SourceResultCount count;  // exact 5, then estimate 7
  ASSERT_TRUE(count.ParseFromString(HexBytes("20 05 18 07")));
  EXPECT_EQ(count.result_count_case(), SourceResultCount::kResultCountEstimate);
  EXPECT_EQ(count.result_count_estimate(), 7);

  Value value;  // string, then integer
  ASSERT_TRUE(value.ParseFromString(HexBytes("0A 01 61 10 03")));
  EXPECT_EQ(value.value_case(), Value::kIntegerValue);
  EXPECT_EQ(SerializedHex(value), "10 03");

  OvalentPrincipal ovalent;  // user address, then group address
  ASSERT_TRUE(ovalent.ParseFromString(HexBytes("0A 01 75 12 01 67")));
  EXPECT_EQ(ovalent.ovalent_principal_case(), OvalentPrincipal::kOvalentGroupEmail);

  Principal principal;  // directory principal, then a user resource name
  ASSERT_TRUE(principal.ParseFromString(HexBytes("0A 03 0A 01 75 12 01 72")));
  EXPECT_EQ(principal.principal_case(), Principal::kUserResourceName);
  EXPECT_EQ(SerializedHex(principal), "12 01 72");

  NamedProperty property;  // text_values ["a"], then date_values [{}]
  ASSERT_TRUE(property.ParseFromString(HexBytes("6A 03 0A 01 61 52 02 0A 00")));
  EXPECT_EQ(property.value_case(), NamedProperty::kDateValues);
  EXPECT_EQ(property.date_values().values_size(), 1);

  LocationValue location;  // lat_lng, formatted address, then postal address
  // lat_lng lies outside the oneof, so it survives the switch from formatted address to postal
  // address.
  ASSERT_TRUE(location.ParseFromString(HexBytes("0A 00 1A 01 61 12 00")));
  EXPECT_EQ(location.address_case(), LocationValue::kPostalAddress);
  EXPECT_TRUE(location.has_lat_lng());
}

TEST(SearchOneofs, SameMemberMergesOnTheWire) {
  SuggestResult result;  // query_suggestion {type: 1}, then query_suggestion {}
  // The second record is empty and names the member that is already set, so it is merged into it.
  // An empty message changes nothing, and type stays 1.
  ASSERT_TRUE(result.ParseFromString(HexBytes("1A 02 08 01 1A 00")));
  EXPECT_EQ(result.suggestion_case(), SuggestResult::kQuerySuggestion);
  EXPECT_EQ(result.query_suggestion().type(), QuerySuggestion::QUERY_HISTORY);

  Principal principal;  // ovalent user address, then ovalent domain
  // Both records are the same outer member and merge, but inside them the address and the domain
  // share another oneof, so there the later one replaces the earlier.
  ASSERT_TRUE(principal.ParseFromString(HexBytes("0A 03 0A 01 75 0A 02 18 01")));
  EXPECT_EQ(principal.ovalent_principal().ovalent_principal_case(),
            OvalentPrincipal::kOvalentDomain);
  EXPECT_TRUE(principal.ovalent_principal().ovalent_domain());

  NamedProperty property;  // two text_values members of one element each
  // Merging appends list elements, so "a" from the first record is followed by "b" from the
  // second.
  ASSERT_TRUE(property.ParseFromString(HexBytes("6A 03 0A 01 61 6A 03 0A 01 62")));
  ASSERT_EQ(property.text_values().values_size(), 2);
  EXPECT_EQ(property.text_values().values(1), "b");

  Value value;  // two user_value records merge into one principal
  ASSERT_TRUE(value.ParseFromString(HexBytes("3A 00 3A 03 12 01 72")));
  EXPECT_EQ(value.user_value().user_resource_name(), "r");
}

TEST(SearchMerge, OneofsFollowTheSourceCase) {
  QueryOptions target;
  target.set_return_only_suggestions(true);
  QueryOptions source;
  source.set_return_only_search_results(true);
  target.MergeFrom(source);
  EXPECT_EQ(target.result_restriction_case(), QueryOptions::kReturnOnlySearchResults);
  // A source with no member set leaves the target's case alone; merging cannot clear a oneof.
  target.MergeFrom(QueryOptions());
  EXPECT_EQ(target.result_restriction_case(), QueryOptions::kReturnOnlySearchResults);

  Filter filter;
  filter.mutable_composite_filter()->add_sub_filters();
  Filter value_filter;
  value_filter.mutable_value_filter()->set_operator_name("op");
  filter.MergeFrom(value_filter);
  EXPECT_EQ(filter.filter_case(), Filter::kValueFilter);
  EXPECT_EQ(filter.SerializeAsString(), value_filter.SerializeAsString());

  LocationValue formatted;
  formatted.set_formatted_address("a");
  LocationValue postal;
  postal.mutable_postal_address()->set_region_code("CH");
  formatted.MergeFrom(postal);
  EXPECT_EQ(formatted.address_case(), LocationValue::kPostalAddress);
  LocationValue empty_formatted;
  // An empty string set in a oneof still counts as the chosen member, so the merge takes it over
  // and replaces the postal address. In a plain proto3 string field the same value would have been
  // skipped.
  empty_formatted.set_formatted_address("");
  formatted.MergeFrom(empty_formatted);
  EXPECT_EQ(formatted.address_case(), LocationValue::kFormattedAddress);
  EXPECT_EQ(formatted.formatted_address(), "");

  Principal with_email;
  with_email.mutable_ovalent_principal()->set_ovalent_user_email("u");
  Principal with_domain;
  with_domain.mutable_ovalent_principal()->set_ovalent_domain(true);
  // Both sides hold an ovalent principal, so the merge goes into it and switches the inner case
  // from the address to the domain. The later merge with a resource name switches the outer case
  // and drops the nested record with it.
  with_email.MergeFrom(with_domain);
  EXPECT_TRUE(with_email.ovalent_principal().ovalent_domain());
  Principal with_name;
  with_name.set_user_resource_name("r");
  with_email.MergeFrom(with_name);
  EXPECT_EQ(with_email.principal_case(), Principal::kUserResourceName);
}

TEST(SearchMerge, ImplicitPresenceNeverClearsAndListsAppend) {
  QueryOperator op;
  op.set_is_facetable(true);
  op.add_enum_values("a");
  QueryOperator other;
  // A plain bool set to false looks the same as one that was not set, so the merge skips it and
  // the target keeps true. Resetting such a field takes a direct set or clear call.
  other.set_is_facetable(false);
  other.add_enum_values("b");
  op.MergeFrom(other);
  EXPECT_TRUE(op.is_facetable());
  EXPECT_EQ(op.enum_values(1), "b");

  Filter::CompositeFilter composite;
  composite.set_logic_operator(Filter::CompositeFilter::NOT);
  composite.add_sub_filters()->mutable_value_filter()->set_operator_name("first");
  Filter::CompositeFilter or_filter;
  or_filter.set_logic_operator(Filter::CompositeFilter::OR);
  or_filter.add_sub_filters();
  or_filter.add_sub_filters();
  // OR is non-zero and replaces NOT, while the lists join: one sub-filter plus two makes three,
  // with the target's own first.
  composite.MergeFrom(or_filter);
  EXPECT_EQ(composite.logic_operator(), Filter::CompositeFilter::OR);
  ASSERT_EQ(composite.sub_filters_size(), 3);
  EXPECT_EQ(composite.sub_filters(0).value_filter().operator_name(), "first");
  composite.MergeFrom(Filter::CompositeFilter());  // AND is zero: no change
  EXPECT_EQ(composite.logic_operator(), Filter::CompositeFilter::OR);

  PersonWorkProfile profile;
  profile.set_total_direct_reports_count(5);
  profile.add_managers()->set_name("m1");
  PersonWorkProfile more;
  more.add_managers();
  more.add_managers();
  profile.MergeFrom(more);
  EXPECT_EQ(profile.total_direct_reports_count(), 5);
  ASSERT_EQ(profile.managers_size(), 3);
  EXPECT_EQ(profile.managers(0).name(), "m1");

  ErrorInfo errors;
  errors.add_error_messages()->set_error_message("1");
  ErrorInfo later;
  later.add_error_messages()->set_error_message("2");
  errors.MergeFrom(later);
  EXPECT_EQ(errors.error_messages(1).error_message(), "2");

  DebugOptions debug;
  debug.set_enable_debugging(true);
  debug.add_zelq_params("x");
  DebugOptions debug_more;
  debug_more.add_zelq_params("y");
  debug.MergeFrom(debug_more);
  EXPECT_TRUE(debug.enable_debugging());
  EXPECT_EQ(debug.zelq_params_size(), 2);
}

// ---------------------------------------------------------------------------
// UTF-8: a bad string fails the parse of every message around it; writing
// one only logs.

struct Utf8Case {
  const char* type;
  const char* hex;
  const char* field;
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, BadStringFailsTheWholeParse) {
  const Utf8Case& c = GetParam();
  std::unique_ptr<Message> message = NewMessage(std::string("varnel.apps.search.v2beta2.") + c.type);
  ASSERT_NE(message, nullptr);
  LogCapture log;
  EXPECT_FALSE(message->ParseFromString(HexBytes(c.hex)));
  const std::string field = std::string("varnel.apps.search.v2beta2.") + c.field;
  bool named = false;
  for (const std::string& line : log.lines()) {
    // The field name and the word must occur in the same line, so an unrelated error elsewhere in
    // the log does not satisfy the check.
    named = named || (line.find(field) != std::string::npos &&
                      line.find("parsing") != std::string::npos);
  }
  EXPECT_TRUE(named) << "no log line names " << field;
}

// C3 announces a two-byte character and 28 is not a continuation byte; FF never occurs in UTF-8.
// In nested rows the lengths must add up: 5A 01 61 5A 01 FF is six bytes, so 22 06 wraps it, and
// those eight bytes go under 0A 08. The expected field is the innermost string, not one of the
// outer record.
const Utf8Case kUtf8Cases[] = {
    {"SearchRequest", "12 02 C3 28", "SearchRequest.query"},
    {"SearchResponse", "22 03 12 01 FF", "SearchResult.title"},
    {"SearchResponse", "12 03 0A 01 FF", "QueryInterpretation.suggested_query_replacement"},
    {"Snippet", "0A 01 FF", "Snippet.snippet"},
    {"QueryOptions", "0A 01 FF", "QueryOptions.search_application_id"},
    {"FacetResult", "22 01 FF", "FacetResult.object_type"},
    {"ResponseDebugInfo", "0A 01 FF", "ResponseDebugInfo.formatted_debug_info"},
    {"ErrorMessage", "12 01 FF", "ErrorMessage.error_message"},
    {"QueryOperator", "5A 01 61 5A 01 FF", "QueryOperator.enum_values"},
    {"ListQuerySourcesResponse", "0A 08 22 06 5A 01 61 5A 01 FF", "QueryOperator.enum_values"},
    {"Group", "0A 01 FF", "Group.name"},
    {"Person", "1A 03 0A 01 FF", "Name.display_name"},
    {"TextValues", "0A 01 61 0A 01 FF", "TextValues.values"},
    {"Principal", "12 01 FF", "Principal.user_resource_name"},
    {"DebugOptions", "42 01 FF", "DebugOptions.zelr_params"},
    {"FilterOptions", "12 07 0A 05 1A 03 0A 01 FF", "Value.string_value"},
};

// Rows are named by index because types such as SearchResponse repeat and test names must be
// unique. Inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(All, Utf8Test, ::testing::ValuesIn(kUtf8Cases),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(SearchUtf8, BadStringIsWrittenUnchangedWithALoggedError) {
  SearchRequest request;
  request.set_query(std::string("\xC3\x28", 2));
  LogCapture log;
  std::string out;
  // Writing does not fail on the bad string: the bytes go out as they are. A reader using this
  // schema then refuses them, as the SearchRequest row above shows for the same four bytes.
  ASSERT_TRUE(request.SerializeToString(&out));
  EXPECT_EQ(Hex(out), "12 02 C3 28");
  ASSERT_FALSE(log.lines().empty());
  EXPECT_NE(log.lines()[0].find("varnel.apps.search.v2beta2.SearchRequest.query"),
            std::string::npos);
  EXPECT_NE(log.lines()[0].find("serializ"), std::string::npos);

  // The fields read before the bad string stay, and so does the string.
  Snippet snippet;
  LogCapture quiet;
  // The match range 12 00 is read before the bad 0A 01 FF and stays. A failed parse can leave the
  // message partly filled, so callers have to test the return value and not the contents.
  EXPECT_FALSE(snippet.ParseFromString(HexBytes("12 00 0A 01 FF")));
  EXPECT_EQ(snippet.match_ranges_size(), 1);
  EXPECT_EQ(snippet.snippet(), "\xFF");
}

// ---------------------------------------------------------------------------
// Nesting: recursive records parse up to the library's recursion limit.

// The deepest chain (in levels of `make`) that still parses.
int DeepestParsed(const std::function<std::string(int)>& make,
                  const std::function<std::unique_ptr<Message>()>& fresh) {
  int deepest = 0;
  // Stops at the first depth that fails, so the result is the last one that parsed, or 0 if depth
  // 1 already fails. The bound caps the answer at 199, so the library limit has to be lower for
  // the comparisons below to hold.
  for (int depth = 1; depth < 200; ++depth) {
    std::unique_ptr<Message> message = fresh();
    if (!message->ParseFromString(make(depth))) break;
    deepest = depth;
  }
  return deepest;
}

TEST(SearchNesting, RecursiveRecordsStopAtTheRecursionLimit) {
  // Asked of the library instead of written as a number, so the expectations move with it. With a
  // limit of 100 they are 100, 50, 33 and 50.
  const int limit = google::protobuf::io::CodedInputStream::GetDefaultRecursionLimit();

  // Results clustered under results: one nesting level each.
  auto results = [](int depth) {
    SearchResult root;
    SearchResult* at = &root;
    // The pointer steps into the child just added, which makes a single chain and not a wide list.
    // The children belong to root, and root itself does not use up a level.
    for (int i = 0; i < depth; ++i) at = at->add_clustered_result();
    return root.SerializeAsString();
  };
  EXPECT_EQ(DeepestParsed(results, [] { return std::make_unique<SearchResult>(); }), limit);

  // Composite filters: a filter and its composite are two levels.
  auto filters = [](int depth) {
    Filter root;
    Filter* at = &root;
    // A step enters composite_filter and then a sub-filter, so with a limit of 100, depth 50 just
    // fits and depth 51 would need 102 levels.
    for (int i = 0; i < depth; ++i) at = at->mutable_composite_filter()->add_sub_filters();
    return root.SerializeAsString();
  };
  EXPECT_EQ(DeepestParsed(filters, [] { return std::make_unique<Filter>(); }), limit / 2);

  // Objects: property, object list and object are three levels.
  auto objects = [](int depth) {
    StructuredDataObject root;
    StructuredDataObject* at = &root;
    for (int i = 0; i < depth; ++i) {
      // With three levels a step the expected division rounds down: at a limit of 100, 33 steps
      // use 99 levels and 34 would need 102.
      at = at->add_properties()->mutable_object_values()->add_values();
    }
    return root.SerializeAsString();
  };
  EXPECT_EQ(DeepestParsed(objects, [] { return std::make_unique<StructuredDataObject>(); }),
            limit / 3);

  // Reporting lines nest people through work profiles: two levels each.
  auto people = [](int depth) {
    Person root;
    Person* at = &root;
    for (int i = 0; i < depth; ++i) at = at->mutable_work_profile()->add_managers();
    return root.SerializeAsString();
  };
  EXPECT_EQ(DeepestParsed(people, [] { return std::make_unique<Person>(); }), limit / 2);
}

TEST(SearchArena, WholeTreesLiveOnAnArena) {
  // The arena owns the message and its children, so nothing is deleted here, and the arena has to
  // outlive the use of the pointer.
  google::protobuf::Arena arena;
  auto* response = google::protobuf::Arena::CreateMessage<SearchResponse>(&arena);
  // 22 06 is a search result, 2A 04 its person, 42 02 the work profile and 42 00 one empty
  // manager. 3A 02 10 00 sets an exact count of 0, which still selects that oneof member.
  ASSERT_TRUE(response->ParseFromString(HexBytes("22 06 2A 04 42 02 42 00 3A 02 10 00")));
  EXPECT_EQ(response->search_result(0).person().work_profile().managers_size(), 1);
  EXPECT_EQ(response->result_counts().result_count_case(), ResultCounts::kResultCountExact);
  EXPECT_EQ(response->GetArena(), &arena);
  EXPECT_EQ(response->search_result(0).GetArena(), &arena);
}

}  // namespace
}  // namespace varnel::apps::search::v2beta2
