// Wire behaviour of the enterprise metadata records: closed enums, required
// statuses, unpacked lists, oneofs, out-of-order declarations and the file's
// registration.

#include "apps/vessa/ulmarek/proto/enterprise_metadata.pb.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "gtest/gtest.h"
#include "schemas/varnel/apps/search/v2beta2/wire_testing.h"

namespace vessa::lx {
namespace {

using ::google::protobuf::Descriptor;
using ::google::protobuf::DescriptorPool;
using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::Message;
using ::wire_testing::Build;
using ::wire_testing::HexBytes;
using ::wire_testing::SerializedHex;
using ::wire_testing::UnknownVarints;

// The pool looks files up by this exact string, so it has to match the path under which the proto
// was registered, not a path on disk.
constexpr char kFile[] = "apps/vessa/ulmarek/proto/enterprise_metadata.proto";
// Minus one as a varint: the value is sign-extended to 64 bits and cut into groups of seven. Nine
// FF bytes carry 63 one-bits and the closing 01 carries the last. It serves both as input for
// HexBytes and as part of expected output.
constexpr char kMinusOne[] = "FF FF FF FF FF FF FF FF FF 01";

TEST(EnterpriseMetadataFile, RegistersWithImportsInOrder) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName(kFile);
  // The lookup gives null for an unregistered name, so this has to stop the test before the
  // pointer is used.
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "vessa.lx");
  const std::vector<std::string> imports = {
      "apps/vessa/ulmarek/proto/ulmarek_request_descriptor.proto",
      "apps/vessa/ulmarek/proto/date.proto",
      "apps/vessa/ulmarek/proto/delta_type.proto",
      "apps/vessa/ulmarek/proto/error.proto",
      "apps/vessa/ulmarek/proto/item.proto",
      "apps/vessa/ulmarek/proto/permission.proto",
      "apps/vessa/ulmarek/proto/status.proto",
      "apps/vessa/storage/api/authorized_item_id.proto",
      "varnel/type/color.proto",
      "java/com/varnel/apps/lattix/lattix.proto",
  };
  // A fatal check, because the loop below indexes imports with the file's own count and would run
  // past the vector if the two differed.
  ASSERT_EQ(file->dependency_count(), static_cast<int>(imports.size()));
  for (int i = 0; i < file->dependency_count(); ++i) {
    EXPECT_EQ(file->dependency(i)->name(), imports[i]);
  }
  // Counts top-level messages; nested ones such as those of Attribute are counted by their parent.
  // The count also fixes the last valid index used below, 46. A message inserted in the middle of
  // the proto shifts the later indexes.
  EXPECT_EQ(file->message_type_count(), 47);
  // Zero because the count covers top-level enums, while the enums this file declares sit inside
  // messages, as AttributeValue.ValueType does.
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  // Spot checks of the declaration order, which is not alphabetical or by use.
  EXPECT_EQ(file->message_type(6)->name(), "CategoryMetadataDeltaResponse");
  EXPECT_EQ(file->message_type(22)->name(), "DisplayHints");
  EXPECT_EQ(file->message_type(25)->name(), "BadgeColors");
  EXPECT_EQ(file->message_type(46)->name(), "BadgeColorOptions");
  EXPECT_EQ(Attribute::descriptor()->nested_type_count(), 13);
  EXPECT_EQ(Attribute::descriptor()->nested_type(12)->name(), "DateOptions");
}

TEST(EnterpriseMetadataFile, EnumDescriptorsFollowTheFileOrder) {
  // Paired by position with names below. Many of these enums share the short name Operator, so the
  // full name is what tells a mixed-up accessor from the right one.
  const std::vector<const google::protobuf::EnumDescriptor*> in_order = {
      AttributeValue_ValueType_descriptor(),
      SimpleAttributeValue_ValueType_descriptor(),
      Attribute_DateOptions_DateFormat_descriptor(),
      BooleanSpec_Operator_descriptor(),
      TextSpec_Operator_descriptor(),
      TextListSpec_Operator_descriptor(),
      SelectionSpec_Operator_descriptor(),
      SelectionListSpec_Operator_descriptor(),
      IntegerSpec_Operator_descriptor(),
      IntegerListSpec_Operator_descriptor(),
      CategoryUserSpec_Operator_descriptor(),
      CategoryUserListSpec_Operator_descriptor(),
      CategoryDateSpec_Operator_descriptor(),
      LabelField_ValueType_descriptor(),
  };
  const std::vector<std::string> names = {
      "vessa.lx.AttributeValue.ValueType",
      "vessa.lx.SimpleAttributeValue.ValueType",
      "vessa.lx.Attribute.DateOptions.DateFormat",
      "vessa.lx.BooleanSpec.Operator",
      "vessa.lx.TextSpec.Operator",
      "vessa.lx.TextListSpec.Operator",
      "vessa.lx.SelectionSpec.Operator",
      "vessa.lx.SelectionListSpec.Operator",
      "vessa.lx.IntegerSpec.Operator",
      "vessa.lx.IntegerListSpec.Operator",
      "vessa.lx.CategoryUserSpec.Operator",
      "vessa.lx.CategoryUserListSpec.Operator",
      "vessa.lx.CategoryDateSpec.Operator",
      "vessa.lx.LabelField.ValueType",
  };
  // The bound comes from in_order but also indexes names, so a new enum needs an entry at the same
  // position in both lists.
  for (size_t i = 0; i < in_order.size(); ++i) {
    EXPECT_EQ(in_order[i]->full_name(), names[i]);
  }
}

TEST(EnterpriseMetadataFile, OutOfOrderDeclarationsKeepTheirOrder) {
  const auto* value_type = AttributeValue_ValueType_descriptor();
  std::vector<std::string> names;
  // value(i) goes by place in the declaration, not by number, so the list collected here shows the
  // order in which the proto spells the values.
  for (int i = 0; i < value_type->value_count(); ++i) {
    names.push_back(value_type->value(i)->name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "UNKNOWN_VALUE_TYPE", "BOOLEAN", "DATE", "INTEGER_LIST",
                       "INTEGER", "TEXT_LIST", "TEXT", "LONG_TEXT",
                       "SELECTION_LIST", "SELECTION", "USER_SCOPED",
                       "USER_LIST", "USER"}));
  // Number and place differ: DATE stands third in the list above yet has number 12, and INTEGER
  // stands fifth with number 7. Sorting the declarations would leave these two lookups alone but
  // break the list.
  EXPECT_EQ(value_type->FindValueByNumber(12)->name(), "DATE");
  EXPECT_EQ(value_type->FindValueByNumber(7)->name(), "INTEGER");

  // Returns the wire numbers in declaration order, since field(i) takes a declaration index.
  // AttributeValue therefore starts with 4 and ends with 1, 2, 3, although the encoding cases
  // further down show its bytes sorted by number.
  auto field_numbers = [](const Descriptor* d) {
    std::vector<int> out;
    for (int i = 0; i < d->field_count(); ++i) out.push_back(d->field(i)->number());
    return out;
  };
  EXPECT_EQ(field_numbers(AttributeValue::descriptor()),
            (std::vector<int>{4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 16, 17, 13, 14,
                              1, 2, 3}));
  EXPECT_EQ(field_numbers(Attribute::descriptor()),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 13, 19, 12, 11, 10, 15, 14,
                              9, 8, 18, 17, 16}));
  EXPECT_EQ(field_numbers(AttributeSpec::descriptor()),
            (std::vector<int>{1, 2, 15, 3, 14, 11, 12, 9, 8, 7, 6, 5, 4, 10}));
  EXPECT_EQ(field_numbers(PublishedCategory::descriptor()),
            (std::vector<int>{1, 2, 14, 3, 4, 15, 5, 6, 7, 8, 9, 10, 11, 12,
                              13}));
  EXPECT_EQ(field_numbers(Attribute::SelectionOptions::Choice::descriptor()),
            (std::vector<int>{1, 2, 5, 3, 4}));
}

TEST(EnterpriseMetadataFile, DeclaredOptionsAndReservedNumbers) {
  // Reading the option through the descriptor avoids calling the deprecated accessor, which would
  // draw a compiler warning.
  EXPECT_TRUE(AttributeValue::descriptor()->FindFieldByName("name")->options().deprecated());
  EXPECT_TRUE(Attribute::DateOptions::descriptor()
                  ->FindFieldByName("date_format")
                  ->options()
                  .deprecated());
  const FieldDescriptor* skip = ListLabelsRequest::descriptor()->FindFieldByName("skip_localstore");
  // The value false is also what a bool without a declared default returns, so has_default_value
  // is the check that proves the proto spells the default out.
  EXPECT_TRUE(skip->has_default_value());
  EXPECT_FALSE(skip->default_value_bool());

  const Descriptor* request = PublishedCategoriesRequest::descriptor();
  // The count is of ranges, not of numbers. Number 3 lies between reserved ones but is in use: it
  // is the limit field read in the round-trip test near the end.
  ASSERT_EQ(request->reserved_range_count(), 3);
  EXPECT_TRUE(request->IsReservedNumber(1));
  EXPECT_TRUE(request->IsReservedNumber(2));
  EXPECT_FALSE(request->IsReservedNumber(3));
  EXPECT_TRUE(request->IsReservedNumber(4));
  // Proto2 lists stay unpacked.
  EXPECT_FALSE(AttributeValue::descriptor()->FindFieldByName("integer_values")->is_packed());
  EXPECT_FALSE(BooleanSpec::descriptor()->FindFieldByName("values")->is_packed());
}

// One closed enum: its generated validity function and the largest number it accepts. The range is
// taken to start at 0, so an enum starting elsewhere does not fit this table.
struct EnumRange {
  const char* name;
  bool (*is_valid)(int);
  int highest;
};

TEST(EnterpriseMetadataEnums, ValidityIsTheContiguousRange) {
  const EnumRange cases[] = {
      {"AttributeValue.ValueType", AttributeValue_ValueType_IsValid, 12},
      {"SimpleAttributeValue.ValueType", SimpleAttributeValue_ValueType_IsValid, 8},
      {"Attribute.DateOptions.DateFormat", Attribute_DateOptions_DateFormat_IsValid, 4},
      {"BooleanSpec.Operator", BooleanSpec_Operator_IsValid, 1},
      {"TextSpec.Operator", TextSpec_Operator_IsValid, 3},
      {"TextListSpec.Operator", TextListSpec_Operator_IsValid, 1},
      {"SelectionSpec.Operator", SelectionSpec_Operator_IsValid, 1},
      {"SelectionListSpec.Operator", SelectionListSpec_Operator_IsValid, 1},
      {"IntegerSpec.Operator", IntegerSpec_Operator_IsValid, 3},
      {"IntegerListSpec.Operator", IntegerListSpec_Operator_IsValid, 1},
      {"CategoryUserSpec.Operator", CategoryUserSpec_Operator_IsValid, 1},
      {"CategoryUserListSpec.Operator", CategoryUserListSpec_Operator_IsValid, 1},
      {"CategoryDateSpec.Operator", CategoryDateSpec_Operator_IsValid, 3},
      {"LabelField.ValueType", LabelField_ValueType_IsValid, 7},
  };
  for (const EnumRange& c : cases) {
    // All cases fail on the same lines below, so the trace is what puts the enum's name into the
    // failure message.
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.is_valid(0));
    EXPECT_TRUE(c.is_valid(c.highest));
    // Both ends are probed from inside and outside. For DateFormat with highest 4, the numbers 0
    // and 4 must pass while 5 and -1 must fail. Adding an enum value means raising highest here
    // and moving the rejected numbers in the closed enum cases.
    EXPECT_FALSE(c.is_valid(c.highest + 1));
    EXPECT_FALSE(c.is_valid(-1));
  }
}

// A closed enum field that reads a number its enum lacks keeps its earlier
// state and hands the number to the unknown fields, which come back last.
struct ClosedEnumCase {
  const char* name;
  // Points at a default instance, which belongs to the generated code and outlives the tests. It
  // is used just to create fresh messages of its type.
  const Message* prototype;
  int number;
  const char* rejected;  // the varint, as hex
  // Has to be the same number as the hex in rejected. For example 8B 02 is 0x0B plus 2 shifted
  // left by seven, 11 + 256 = 267, and the ten bytes of minus one read as a uint64 with all bits
  // set.
  uint64_t rejected_value;
};

class ClosedEnumTest : public ::testing::TestWithParam<ClosedEnumCase> {};

TEST_P(ClosedEnumTest, RejectedNumberBecomesAnUnknownField) {
  const ClosedEnumCase& c = GetParam();
  // A key is the field number shifted left by three plus the wire type, which is 0 for a varint.
  // Field 4 gives 0x20. One byte holds numbers up to 15; 16 would give 0x80, whose top bit
  // announces another byte.
  const uint8_t key = static_cast<uint8_t>(c.number << 3);
  // New returns a message the caller owns, hence the unique_ptr.
  std::unique_ptr<Message> message(c.prototype->New());
  // Room for two hex digits and the terminator. The digits are joined to the value without a
  // space, so field 4 with 13 becomes "200D".
  char key_hex[4];
  std::snprintf(key_hex, sizeof(key_hex), "%02X", key);
  const std::string wire = HexBytes(std::string(key_hex) + c.rejected);
  // The partial parse is needed because some cases target a required status or type. The rejected
  // number leaves that field unset, and the checking parse would then report failure.
  ASSERT_TRUE(message->ParsePartialFromString(wire));
  const FieldDescriptor* field = message->GetDescriptor()->FindFieldByNumber(c.number);
  EXPECT_FALSE(message->GetReflection()->HasField(*message, field));
  // An unset enum field reads as its first declared value. That value is found by index, and its
  // number need not be 0: the status of CategoryMetadataResponse is among the fields here that
  // reject 0.
  EXPECT_EQ(message->GetReflection()->GetEnum(*message, field),
            field->enum_type()->value(0));
  EXPECT_EQ(UnknownVarints(*message, c.number),
            std::vector<uint64_t>{c.rejected_value});
  std::string again;
  // The partial form again, since a required field may still be missing. The message holds nothing
  // but the unknown record, so the bytes must equal the input.
  message->SerializePartialToString(&again);
  EXPECT_EQ(again, wire);
}

// Most rejected numbers sit one past the enum's highest, such as 13 where the highest is 12, so a
// grown enum shows up here at once. The others try 0, minus one and a two-byte varint.
const ClosedEnumCase kClosedEnumCases[] = {
    {"AttributeValueType13", &AttributeValue::default_instance(), 4, "0D", 13},
    {"AttributeValueTypeMinusOne", &AttributeValue::default_instance(), 4, kMinusOne,
     ~uint64_t{0}},
    {"UserScopedValueType13", &UserScopedAttributeValue::default_instance(), 2, "0D", 13},
    {"SimpleValueType9", &SimpleAttributeValue::default_instance(), 1, "09", 9},
    {"AttributeValueType", &Attribute::default_instance(), 7, "0D", 13},
    {"UserScopedSubtype", &Attribute::UserScopedOptions::default_instance(), 2, "0D", 13},
    {"DateFormat5", &Attribute::DateOptions::default_instance(), 1, "05", 5},
    {"TextSpecOperator4", &TextSpec::default_instance(), 2, "04", 4},
    {"TextListSpecOperator2", &TextListSpec::default_instance(), 2, "02", 2},
    {"CategoryDateSpecOperator4", &CategoryDateSpec::default_instance(), 2, "04", 4},
    {"LabelFieldValueType8", &LabelField::default_instance(), 2, "08", 8},
    {"CategoryMetadataResponseStatus0", &CategoryMetadataResponse::default_instance(), 1,
     "00", 0},
    {"PublishedCategoryResponseStatus267", &PublishedCategoryResponse::default_instance(),
     1, "8B 02", 267},
    {"UpdateItemResponseStatus267", &UpdateCategoryMetadataItemResponse::default_instance(),
     2, "8B 02", 267},
    {"ListLabelsResponseStatusMinusOne", &ListLabelsResponse::default_instance(), 1,
     kMinusOne, ~uint64_t{0}},
    {"DeltaCategoryMetadataType5", &DeltaCategoryMetadata::default_instance(), 1, "05", 5},
};

// The case name becomes part of the test name, so it must be unique within its table and made of
// letters and digits, without spaces or dots.
INSTANTIATE_TEST_SUITE_P(All, ClosedEnumTest, ::testing::ValuesIn(kClosedEnumCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EnterpriseMetadataEnums, LaterValidValueWinsAndRejectedOneGoesLast) {
  PublishedCategoriesResponse response;
  // status 267, then status 5, then an error message.
  ASSERT_TRUE(response.ParseFromString(HexBytes("08 8B 02 08 05 1A 01 78")));
  // 267 is rejected without touching the field, then 5 is stored. The required status is therefore
  // present and the checking parse succeeds.
  EXPECT_EQ(response.status(), static_cast<Status>(5));
  EXPECT_EQ(UnknownVarints(response, 1), std::vector<uint64_t>{267});
  // On the wire 267 came first, but known fields are written before unknown ones, so the record 08
  // 8B 02 moves to the end.
  EXPECT_EQ(SerializedHex(response), "08 05 1A 01 78 08 8B 02");

  // `operator` is a C++ keyword, so its accessors carry a trailing underscore.
  TextSpec text;
  ASSERT_TRUE(text.ParseFromString(HexBytes("10 03 10 04")));
  // The order is reversed here: 3 is accepted first, and the 4 that follows must not clear or
  // replace it.
  EXPECT_EQ(text.operator_(), TextSpec::STARTS_WITH);
  EXPECT_EQ(UnknownVarints(text, 2), std::vector<uint64_t>{4});

  DeltaCategoryMetadata delta;
  ASSERT_TRUE(delta.ParseFromString(HexBytes("08 05 08 03 20 07")));
  EXPECT_EQ(delta.type(), MOVE);
  // Type 5 goes aside, type 3 is MOVE and field 4 holds 7. The rejected 08 05 ends up behind both
  // known fields.
  EXPECT_EQ(SerializedHex(delta), "08 03 20 07 08 05");
}

TEST(EnterpriseMetadataRequired, StatusAndTypeDecideInitialization) {
  AppliedCategoriesResponse applied;
  // The getter answers SUCCESS although nothing was set. Code that needs to know whether a status
  // arrived has to ask has_status, as the next line does.
  EXPECT_EQ(applied.status(), SUCCESS);
  EXPECT_FALSE(applied.has_status());
  EXPECT_FALSE(applied.IsInitialized());
  EXPECT_EQ(SerializedHex(applied), "");
  // Storing the value the getter already returned still marks the field as present, which is why
  // 08 01 is written and the message counts as initialized.
  applied.set_status(SUCCESS);
  applied.add_applied_category();
  EXPECT_TRUE(applied.IsInitialized());
  EXPECT_EQ(SerializedHex(applied), "08 01 12 00");

  // The checking parse fails on a missing status; the partial parse keeps
  // everything it read.
  CategoryMetadataResponse metadata;
  // Status 267 is a number the enum lacks, so the required status counts as missing although a
  // record for it was on the wire.
  EXPECT_FALSE(metadata.ParseFromString(HexBytes("08 8B 02 1A 01 78")));
  ASSERT_TRUE(metadata.ParsePartialFromString(HexBytes("08 8B 02 1A 01 78")));
  EXPECT_EQ(metadata.error_message(), "x");
  EXPECT_FALSE(metadata.IsInitialized());

  PublishedCategoriesResponse published;
  published.set_status(SUCCESS);
  published.add_published_category();
  EXPECT_TRUE(published.IsInitialized());
  // Clear drops the presence bit as well as the value, so the getter falls back to the default and
  // the message needs a status again.
  published.Clear();
  EXPECT_FALSE(published.has_status());
  EXPECT_EQ(published.status(), SUCCESS);

  DeltaCategoryMetadata delta;
  EXPECT_EQ(delta.type(), INSERT);
  EXPECT_FALSE(delta.IsInitialized());
  delta.set_type(DELETE);
  EXPECT_EQ(SerializedHex(delta), "08 02");
  EXPECT_TRUE(delta.IsInitialized());

  CategoryMetadataDeltaResponse deltas;
  EXPECT_TRUE(deltas.IsInitialized());  // the status is optional here
  // The response has no missing field of its own, but IsInitialized also descends into list
  // elements, and the new delta lacks its required type.
  deltas.add_category_metadata();
  EXPECT_FALSE(deltas.IsInitialized());
  // 12 00 is one empty delta in field 2. The bytes are well formed; the parse fails on the check
  // for required fields.
  EXPECT_FALSE(deltas.ParseFromString(HexBytes("12 00")));
}

TEST(EnterpriseMetadataRequired, EmbeddedRecordsThatRequireFields) {
  ChangeCategoryLinksResponse links;
  EXPECT_TRUE(links.IsInitialized());
  // Calling the mutable accessor creates the submessage even if nothing is stored in it, and from
  // then on its required fields count for the parent.
  links.mutable_team_vessa();
  EXPECT_FALSE(links.IsInitialized());  // the item lacks its id
  links.mutable_team_vessa()->set_id("i");
  EXPECT_TRUE(links.IsInitialized());

  UpdateCategoryMetadataItemResponse update;
  update.mutable_error();
  EXPECT_FALSE(update.IsInitialized());  // the error lacks its type

  // Nothing below a published category requires a field.
  PublishedCategory category;
  category.add_attributes()->mutable_user_scoped_options()->mutable_date_options();
  category.mutable_created_by();
  EXPECT_TRUE(category.IsInitialized());
}

// Built messages and the exact bytes they serialise to.
struct EncodingCase {
  // Used as the test name suffix, so letters and digits only.
  const char* name;
  ::wire_testing::Builder build;
  // A std::string rather than a char pointer because some entries are joined at run time with
  // kMinusOne.
  std::string hex;
};

class EncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(EncodingTest, SerialisesInNumberOrderAndParsesBack) {
  std::unique_ptr<Message> message = GetParam().build();
  EXPECT_EQ(SerializedHex(*message), GetParam().hex);
  // A fresh message of the same type, so the second comparison proves that the expected bytes
  // alone carry the whole content.
  std::unique_ptr<Message> parsed(message->New());
  ASSERT_TRUE(parsed->ParsePartialFromString(HexBytes(GetParam().hex)));
  EXPECT_EQ(SerializedHex(*parsed), GetParam().hex);
}

// The setters run out of number order on purpose, so sorted output can't come from call order.
// Several cases pin presence: an explicit false gives 20 00 and an empty submessage keeps its key
// with length 0. The last case stores C3 28, which is not valid UTF-8, and expects it back
// unchanged.
const EncodingCase kEncodingCases[] = {
    {"AttributeValueNameFirstDateLast", Build<AttributeValue>([](AttributeValue& v) {
       // Field 17 is set first but written last. Its key is 17 * 8 + 2 = 138, which no longer fits
       // seven bits and becomes 8A 01.
       v.set_date_string_value("d");
       v.set_id("i");
       // name is deprecated; reflection sets it without the warning.
       v.GetReflection()->SetString(&v, v.GetDescriptor()->FindFieldByName("name"), "n");
     }),
     "0A 01 6E 72 01 69 8A 01 01 64"},
    {"AttributeValueIntegersUnpacked", Build<AttributeValue>([](AttributeValue& v) {
       // Each element repeats the key 60, field 12 as a varint. A packed list would have one key,
       // 62, and a length instead.
       v.add_integer_values(1);
       v.add_integer_values(-1);
     }),
     std::string("60 01 60 ") + kMinusOne},
    {"ChoiceDescriptionAfterDisplayHints",
     Build<Attribute::SelectionOptions::Choice>([](Attribute::SelectionOptions::Choice& c) {
       // description is field 5 and is declared before 3 and 4, yet its key 2A comes after theirs,
       // 1A and 22.
       c.set_description("e");
       c.mutable_display_hints();
       c.mutable_capabilities();
       c.set_value("v");
       c.set_label("l");
     }),
     "0A 01 6C 12 01 76 1A 00 22 00 2A 01 65"},
    {"EmptySelectionListOptionsKept",
     Build<Attribute::SelectionListOptions>(
         [](Attribute::SelectionListOptions& o) { o.mutable_options(); }),
     "12 00"},
    {"AttributeUserOptionsTwoByteKey",
     Build<Attribute>([](Attribute& a) { a.mutable_user_options(); }), "8A 01 00"},
    {"UserScopedOptions", Build<Attribute::UserScopedOptions>([](Attribute::UserScopedOptions& o) {
       o.set_can_read_collaborator_values(true);
       // TEXT has number 2, hence 10 02. The subtype is an ordinary field and is set separately
       // from the options member below it.
       o.set_subtype(AttributeValue::TEXT);
       o.mutable_text_options();
     }),
     "08 01 10 02 1A 00"},
    {"UserListOptions", Build<Attribute::UserListOptions>([](Attribute::UserListOptions& o) {
       o.set_max_entries(5);
       o.mutable_options();
     }),
     "08 05 12 00"},
    {"DeprecatedDateFormatStillWritten",
     Build<Attribute::DateOptions>([](Attribute::DateOptions& o) {
       o.set_date_format_string("d");
       // SetEnumValue takes the plain number and, going through reflection, avoids the warning of
       // the deprecated setter. SHORT_DATE is 4, the highest number DateFormat accepts.
       o.GetReflection()->SetEnumValue(
           &o, o.GetDescriptor()->FindFieldByName("date_format"),
           Attribute::DateOptions::SHORT_DATE);
     }),
     "08 04 22 01 64"},
    {"AttributeSpecInvertAfterMember", Build<AttributeSpec>([](AttributeSpec& s) {
       // invert is field 15, key 78, and the spec member is field 10, key 52. invert is declared
       // third but lands at the end of the bytes.
       s.set_invert(true);
       s.mutable_is_attribute_set_spec();
       s.set_query_guid("g");
     }),
     "0A 01 67 52 00 78 01"},
    {"CategoryQuerySpecEmptyElements", Build<CategoryQuerySpec>([](CategoryQuerySpec& q) {
       // An empty element still takes a key and a zero length; dropping it would change the size
       // of the list after a round trip.
       q.add_category_spec();
       q.add_category_spec();
     }),
     "0A 00 0A 00"},
    {"CategoryDateSpecEmptyDate",
     Build<CategoryDateSpec>([](CategoryDateSpec& s) { s.add_values(); }), "1A 00"},
    {"IntegerSpecMinusOne", Build<IntegerSpec>([](IntegerSpec& s) { s.add_values(-1); }),
     std::string("18 ") + kMinusOne},
    {"SkipLocalstoreFalseIsPresent",
     Build<ListLabelsRequest>([](ListLabelsRequest& r) { r.set_skip_localstore(false); }),
     "20 00"},
    {"BadgeInfoEmptyColorKept",
     Build<BadgeInfo>([](BadgeInfo& b) { b.mutable_color(); }), "1A 00"},
    {"PublishedCategoryLatestNameAfterCapabilities",
     Build<PublishedCategory>([](PublishedCategory& c) {
       // Numbers 15, 14, 13 and 1 are set in that order and come out reversed. latest_name, number
       // 14, is declared third, while capabilities, number 13, is declared last.
       c.set_learn_more_uri("u");
       c.set_latest_name("l");
       c.mutable_capabilities();
       c.set_name("n");
     }),
     "0A 01 6E 6A 00 72 01 6C 7A 01 75"},
    {"ProtoTwoStringsCarryAnyBytes",
     Build<Label>([](Label& l) { l.set_id(std::string("\xC3\x28", 2)); }), "0A 02 C3 28"},
};

INSTANTIATE_TEST_SUITE_P(All, EncodingTest, ::testing::ValuesIn(kEncodingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EnterpriseMetadataLists, UnpackedFieldsReadBothEncodings) {
  AttributeValue value;
  // A packed block of 1, 2, 3 and then one plain record of 4.
  ASSERT_TRUE(value.ParseFromString(HexBytes("62 03 01 02 03 60 04")));
  // Key 62 is field 12 with a length, key 60 the same field as a single varint. Both append to one
  // list in the order they arrive.
  EXPECT_EQ(std::vector<int64_t>(value.integer_values().begin(), value.integer_values().end()),
            (std::vector<int64_t>{1, 2, 3, 4}));
  // The reader accepts either form, but the writer follows the declaration, so the packed block
  // comes back as separate records.
  EXPECT_EQ(SerializedHex(value), "60 01 60 02 60 03 60 04");

  BooleanSpec booleans;
  ASSERT_TRUE(booleans.ParseFromString(HexBytes("18 01 1A 03 01 00 02")));
  // A non-zero varint reads as true, so the 2 in the packed block becomes true and is written back
  // as 01. The original byte is not kept.
  EXPECT_EQ(std::vector<bool>(booleans.values().begin(), booleans.values().end()),
            (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(SerializedHex(booleans), "18 01 18 01 18 00 18 01");
}

TEST(EnterpriseMetadataOneofs, LastMemberWinsAndSameMemberMerges) {
  Attribute attribute;
  // text_options {min_size: 1}, then boolean_options {}.
  ASSERT_TRUE(attribute.ParseFromString(HexBytes("42 02 08 01 6A 00")));
  EXPECT_EQ(attribute.type_options_case(), Attribute::kBooleanOptions);
  EXPECT_FALSE(attribute.has_text_options());
  // The replaced text_options is discarded outright. It must not reappear among the unknown
  // fields, where rejected enum numbers go.
  EXPECT_EQ(attribute.GetReflection()->GetUnknownFields(attribute).field_count(), 0);

  // text_options {min_size: 1}, then text_options {max_size: 9}.
  ASSERT_TRUE(attribute.ParseFromString(HexBytes("42 02 08 01 42 02 10 09")));
  EXPECT_EQ(attribute.type_options_case(), Attribute::kTextOptions);
  // Parsing clears the message first, so nothing is left of the previous boolean_options. Two
  // records of the same member then merge, and the second does not wipe the min_size of the first.
  EXPECT_EQ(attribute.text_options().min_size(), 1);
  EXPECT_EQ(attribute.text_options().max_size(), 9);

  AttributeSpec query;
  // text_spec {values: "a"}, text_spec {values: "b"}, then integer_spec {}.
  ASSERT_TRUE(query.ParseFromString(HexBytes("22 03 1A 01 61 22 03 1A 01 62")));
  EXPECT_EQ(query.text_spec().values_size(), 2);
  // MergeFromString adds to what is there. ParseFromString would clear the message first, and the
  // switch from text_spec to integer_spec would not be tested.
  ASSERT_TRUE(query.MergeFromString(HexBytes("42 00")));
  EXPECT_EQ(query.query_spec_case(), AttributeSpec::kIntegerSpec);
  EXPECT_FALSE(query.has_text_spec());

  // Number 13 is no member: it stays unknown and the member is untouched.
  ASSERT_TRUE(query.MergeFromString(HexBytes("6A 00")));
  EXPECT_EQ(query.query_spec_case(), AttributeSpec::kIntegerSpec);
  EXPECT_EQ(query.GetReflection()->GetUnknownFields(query).field_count(), 1);
}

TEST(EnterpriseMetadataOneofs, MergeFollowsTheSourceCase) {
  Attribute target;
  target.mutable_boolean_options()->set_true_label("yes");
  target.set_value_type(AttributeValue::DATE);
  Attribute source;
  source.mutable_text_options()->set_min_size(3);
  // The source has text_options set, so the target drops its boolean_options and takes that member
  // over.
  target.MergeFrom(source);
  EXPECT_EQ(target.type_options_case(), Attribute::kTextOptions);
  EXPECT_EQ(target.text_options().min_size(), 3);
  EXPECT_EQ(target.value_type(), AttributeValue::DATE);  // not tied to the member

  Attribute no_member;
  no_member.set_id("a");
  // A source without a member leaves the target's member alone; merging can switch a oneof but not
  // unset it.
  target.MergeFrom(no_member);
  EXPECT_EQ(target.type_options_case(), Attribute::kTextOptions);

  // display_hints lies outside the oneof, so Clear has to reset both kinds of field before the
  // output can be empty.
  target.mutable_display_hints()->set_hidden(true);
  target.Clear();
  EXPECT_EQ(target.type_options_case(), Attribute::TYPE_OPTIONS_NOT_SET);
  EXPECT_EQ(SerializedHex(target), "");
}

TEST(EnterpriseMetadataMerge, NestedRecordsMergeFieldByField) {
  Attribute::SelectionOptions::Choice target;
  target.mutable_display_hints()->set_disabled(true);
  Attribute::SelectionOptions::Choice source;
  source.mutable_display_hints()->mutable_badge_colors()->mutable_solo_color()->set_red(1);
  // Both sides have display_hints. The two are merged field by field rather than replaced, so
  // disabled from the target and the badge colors from the source both survive.
  target.MergeFrom(source);
  EXPECT_TRUE(target.display_hints().disabled());
  EXPECT_TRUE(target.display_hints().badge_colors().has_solo_color());

  LabelField field;
  field.add_user_list();
  field.mutable_badge_info()->set_title("t");
  LabelField more;
  more.add_user_list();
  more.add_user_list();
  field.MergeFrom(more);
  // Lists append, so one element plus two gives three, even though all of them are empty and
  // equal.
  EXPECT_EQ(field.user_list_size(), 3);
  EXPECT_EQ(field.badge_info().title(), "t");

  CategoryMetadataDelta delta;
  delta.add_revert_attribute_ids("a");
  delta.set_category_name("old");
  CategoryMetadataDelta next;
  next.add_revert_attribute_ids("b");
  // An explicit false is still present, and the merge copies it by presence rather than by value.
  next.set_remove_category(false);
  delta.MergeFrom(next);
  EXPECT_EQ(delta.revert_attribute_ids_size(), 2);
  // The source never set category_name, so its empty default does not overwrite "old".
  EXPECT_EQ(delta.category_name(), "old");
  EXPECT_TRUE(delta.has_remove_category());
}

TEST(EnterpriseMetadataUnknown, ReservedAndUndeclaredNumbersRoundTrip) {
  PublishedCategoriesRequest request;
  // Fields 1, 2 and 4 (reserved), then limit 3 and an empty descriptor.
  ASSERT_TRUE(request.ParseFromString(HexBytes("08 01 12 00 20 02 18 03 2A 00")));
  EXPECT_EQ(request.limit(), 3);
  // The known fields 3 and 5 come first in number order. The records for 1, 2 and 4 follow as they
  // were read, each with its own wire type.
  EXPECT_EQ(SerializedHex(request), "18 03 2A 00 08 01 12 00 20 02");

  PublishedCategoriesDeltaResponse empty;
  // Three wire types in a row: a varint, a length-delimited "x" and a 32-bit fixed value with key
  // 1D. Each must survive byte for byte.
  ASSERT_TRUE(empty.ParseFromString(HexBytes("08 01 12 01 78 1D 00 00 00 00")));
  EXPECT_EQ(SerializedHex(empty), "08 01 12 01 78 1D 00 00 00 00");

  // A known number in the wrong wire type is kept aside, not read.
  AppliedCategoriesRequest applied;
  ASSERT_TRUE(applied.ParseFromString(HexBytes("0A 01 69 12 00")));
  EXPECT_FALSE(applied.has_limit());
  EXPECT_EQ(SerializedHex(applied), "0A 01 69 12 00");
  // Repeated records of a message field merge; those of a list append.
  ASSERT_TRUE(applied.ParseFromString(HexBytes("1A 02 28 01 1A 02 20 01")));
  EXPECT_TRUE(applied.has_request_descriptor());
  // The two records for field 3 become one of length 4. Its contents are sorted by number as well:
  // 20 01 arrived second but is written before 28 01.
  EXPECT_EQ(SerializedHex(applied), "1A 04 20 01 28 01");
  ChangeCategoryLinksRequest links;
  ASSERT_TRUE(links.ParseFromString(HexBytes("12 00 12 00")));
  EXPECT_EQ(links.link_categories_size(), 2);
}

TEST(EnterpriseMetadataMerge, SameShapedRecordsReadEachOthersBytes) {
  Attribute::TextOptions text;
  text.set_min_size(10);
  text.set_max_size(-2);  // bounds are carried, not checked
  Attribute::LongTextOptions long_text;
  // The bytes carry field numbers and wire types but no message name, so a record with the same
  // numbers and types can read them. A renumbering in one of the two types would break this.
  ASSERT_TRUE(long_text.ParseFromString(text.SerializeAsString()));
  EXPECT_EQ(long_text.min_size(), 10);
  EXPECT_EQ(long_text.max_size(), -2);
  EXPECT_NE(Attribute::TextOptions::descriptor(), Attribute::LongTextOptions::descriptor());
}

}  // namespace
}  // namespace vessa::lx
