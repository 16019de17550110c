// The checks behind the schema case tables; each schema's test file
// instantiates them with its own cases.

#include <memory>
#include <string>

#include "schemas/apps/vessa/ulmarek/proto/schema_test_util.h"
#include "gtest/gtest.h"

namespace schema_test {
namespace {

// Gives a singular field's value as text format prints it: enums by name, bools as true or false.
// The index -1 marks the field as not repeated. An unset field prints its default, so the tables
// can state the expected reading as text such as STATE_UNKNOWN.
std::string ReadField(const google::protobuf::Message& message,
                      const google::protobuf::FieldDescriptor* field) {
  std::string text;
  google::protobuf::TextFormat::PrintFieldValueToString(message, field, -1,
                                                        &text);
  return text;
}

// Sets a singular scalar field to a value other than the one it reads.
void SetToOtherValue(google::protobuf::Message* message,
                     const google::protobuf::FieldDescriptor* field) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* r = message->GetReflection();
  // The new value is worked out from the current reading, so a row needs no second value: false
  // becomes true, an int32 at 0 becomes 1, an int64 at 0 becomes -1.
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      r->SetBool(message, field, !r->GetBool(*message, field));
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      r->SetInt32(message, field, r->GetInt32(*message, field) + 1);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      r->SetInt64(message, field, r->GetInt64(*message, field) - 1);
      break;
    case FieldDescriptor::CPPTYPE_ENUM: {
      const google::protobuf::EnumDescriptor* type = field->enum_type();
      const int now = r->GetEnumValue(*message, field);
      // Takes the first declared value whose number differs. Adding 1 would not do, since a closed
      // enum field does not hold an undeclared number. Comparing numbers also passes over aliases
      // of the current value. If there is no other number, nothing is set and the caller's
      // presence check fails.
      for (int i = 0; i < type->value_count(); ++i) {
        if (type->value(i)->number() != now) {
          r->SetEnumValue(message, field, type->value(i)->number());
          return;
        }
      }
      break;
    }
    default:
      ADD_FAILURE() << field->full_name() << ": no other value to set";
  }
}

// Tells whether n lies in one of the comma-separated parts, each a single number or an inclusive
// low-high pair. For "1-7,9-13" and n = 9, the part "1-7" does not match, pos moves to 4, and
// "9-13" gives lo 9 and hi 13, so the answer is true. Empty text accepts nothing, and an empty
// part between two commas makes std::stoi throw.
bool InRanges(const std::string& ranges, int n) {
  size_t pos = 0;
  while (pos < ranges.size()) {
    size_t end = ranges.find(',', pos);
    if (end == std::string::npos) end = ranges.size();
    const std::string part = ranges.substr(pos, end - pos);
    // The search starts at index 1 so that a leading minus is read as a sign: "-1" is one number,
    // not a range.
    const size_t dash = part.find('-', 1);
    const int lo = std::stoi(part.substr(0, dash));
    const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
    if (n >= lo && n <= hi) return true;
    pos = end + 1;
  }
  return false;
}


}  // namespace

TEST_P(TableDefaultTest, UnsetFieldReadsDefaultWithoutPresence) {
  const DefaultCase& c = GetParam();
  std::unique_ptr<google::protobuf::Message> message = NewMessage(c.type);
  ASSERT_NE(message, nullptr);
  const google::protobuf::FieldDescriptor* field =
      message->GetDescriptor()->FindFieldByName(c.field);
  ASSERT_NE(field, nullptr) << c.type << "." << c.field;
  const google::protobuf::Reflection* reflection = message->GetReflection();
  EXPECT_FALSE(reflection->HasField(*message, field));
  EXPECT_EQ(ReadField(*message, field), c.reads) << c.type << "." << c.field;
  // Reading the default must not have stored it: a field without presence adds no bytes.
  EXPECT_EQ(message->ByteSizeLong(), 0u);

  SetToOtherValue(message.get(), field);
  EXPECT_TRUE(reflection->HasField(*message, field));
  EXPECT_NE(ReadField(*message, field), c.reads);
  message->Clear();
  EXPECT_FALSE(reflection->HasField(*message, field));
  EXPECT_EQ(ReadField(*message, field), c.reads) << "after Clear";
}

TEST_P(TableEncodingTest, WritesExactBytesAndParsesBack) {
  const EncodeCase& c = GetParam();
  std::unique_ptr<google::protobuf::Message> message = FromText(c.type, c.text);
  ASSERT_NE(message, nullptr);
  // Map entries have no fixed order in ordinary output, so rows with several entries in one map
  // ask for deterministic output. The partial form lets a row leave required fields unset.
  const std::string wire = c.deterministic ? SerializeDeterministic(*message)
                                           : message->SerializePartialAsString();
  // The table text is turned into bytes and back, so both sides have the same layout and a
  // mismatch prints as hex.
  EXPECT_EQ(Hex(wire), Hex(HexBytes(c.hex))) << c.type << " {" << c.text << "}";
  std::unique_ptr<google::protobuf::Message> back = NewMessage(c.type);
  ASSERT_TRUE(back->ParsePartialFromString(wire));
  EXPECT_EQ(back->DebugString(), message->DebugString());
}

TEST_P(TableWireTest, ParsesAndWritesBack) {
  const WireCase& c = GetParam();
  std::unique_ptr<google::protobuf::Message> message = NewMessage(c.type);
  ASSERT_NE(message, nullptr);
  // The partial parse accepts missing required fields, so a failure here is about the bytes
  // themselves. The two checks below then cover the required fields, once on this message and once
  // through a parse that enforces them.
  ASSERT_TRUE(message->ParsePartialFromString(HexBytes(c.in))) << c.type;
  EXPECT_EQ(message->IsInitialized(), c.initialized)
      << message->InitializationErrorString();
  EXPECT_EQ(NewMessage(c.type)->ParseFromString(HexBytes(c.in)), c.initialized);
  const google::protobuf::Descriptor* descriptor = message->GetDescriptor();
  const google::protobuf::Reflection* reflection = message->GetReflection();
  // An empty name means the row makes no claim about an absent field; the same holds for `present`
  // below.
  if (*c.absent != '\0') {
    const google::protobuf::FieldDescriptor* field =
        descriptor->FindFieldByName(c.absent);
    ASSERT_NE(field, nullptr) << c.absent;
    EXPECT_FALSE(reflection->HasField(*message, field)) << c.absent;
  }
  if (*c.present != '\0') {
    const google::protobuf::FieldDescriptor* field =
        descriptor->FindFieldByName(c.present);
    ASSERT_NE(field, nullptr) << c.present;
    EXPECT_TRUE(reflection->HasField(*message, field)) << c.present;
  }
  // Unknown fields, among them enum numbers the schema does not declare, are part of this output,
  // so `out` must list them too.
  EXPECT_EQ(Hex(message->SerializePartialAsString()), Hex(HexBytes(c.out)))
      << c.type << " from " << c.in;
}

TEST_P(TableInitializationTest, ReportsMissingFieldsByPath) {
  const InitCase& c = GetParam();
  std::unique_ptr<google::protobuf::Message> message = FromText(c.type, c.text);
  ASSERT_NE(message, nullptr);
  const bool complete = *c.missing == '\0';
  EXPECT_EQ(message->IsInitialized(), complete);
  EXPECT_EQ(message->InitializationErrorString(), c.missing);
  // The bytes are written with the partial call so that the gap reaches the parse, which must be
  // the one to refuse it.
  EXPECT_EQ(NewMessage(c.type)->ParseFromString(
                message->SerializePartialAsString()),
            complete);
}

TEST_P(TableMergeTest, MergesByFieldRules) {
  const MergeCase& c = GetParam();
  std::unique_ptr<google::protobuf::Message> target = FromText(c.type, c.into);
  std::unique_ptr<google::protobuf::Message> source = FromText(c.type, c.from);
  std::unique_ptr<google::protobuf::Message> expected =
      FromText(c.type, c.expect);
  // All three messages come from the same type name, so one check covers the lookup for each of
  // them.
  ASSERT_NE(target, nullptr);
  target->MergeFrom(*source);
  // Debug text prints fields by number, so the order in which a row writes different fields in
  // `expect` does not matter, while the order of repeated elements does.
  EXPECT_EQ(target->DebugString(), expected->DebugString());
}

TEST_P(TableEnumTest, AcceptsExactlyDeclaredNumbers) {
  const EnumCase& c = GetParam();
  // Comparing both answers for each number catches a missing value as well as an extra one. With
  // "0-2", the numbers 0, 1 and 2 must pass while -2, -1 and 3 to 300 must be refused.
  for (int n = -2; n <= 300; ++n) {
    EXPECT_EQ(c.is_valid(n), InRanges(c.accepted, n)) << c.type << " " << n;
  }
}

TEST_P(TableOptionTest, MessageOptionIsRecorded) {
  const OptionCase& c = GetParam();
  const google::protobuf::DescriptorPool* pool =
      google::protobuf::DescriptorPool::generated_pool();
  const google::protobuf::FieldDescriptor* extension =
      pool->FindExtensionByName(c.extension);
  const google::protobuf::Descriptor* descriptor =
      pool->FindMessageTypeByName(c.type);
  ASSERT_NE(extension, nullptr) << c.extension;
  ASSERT_NE(descriptor, nullptr) << c.type;
  const google::protobuf::MessageOptions& options = descriptor->options();
  const google::protobuf::Reflection* reflection = options.GetReflection();
  // One flag drives both checks: an option that is not set reads false. An option written out as
  // false would fail either way, being present yet not true.
  EXPECT_EQ(reflection->HasField(options, extension), c.set);
  EXPECT_EQ(reflection->GetBool(options, extension), c.set);
}

TEST_P(TableMalformedTest, ParseFails) {
  const MalformedCase& c = GetParam();
  std::unique_ptr<google::protobuf::Message> message = NewMessage(c.type);
  ASSERT_NE(message, nullptr);
  // A partial parse ignores missing required fields, so only the bytes can make it fail.
  EXPECT_FALSE(message->ParsePartialFromString(HexBytes(c.hex)))
      << c.type << " " << c.hex;
}

}  // namespace schema_test
