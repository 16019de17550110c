// Helpers for table-driven schema tests: wire bytes written as hex text,
// messages made by full name from the generated pool, and text-format
// fixtures.

#ifndef SCHEMAS_APPS_VESSA_ULMAREK_PROTO_SCHEMA_TEST_UTIL_H_
#define SCHEMAS_APPS_VESSA_ULMAREK_PROTO_SCHEMA_TEST_UTIL_H_

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include "gtest/gtest.h"
#include "orbin/testing/proto_wire.h"

namespace schema_test {

using orbin::testing::HexBytes;
using orbin::testing::Hex;

// -1 as a varint, written as ten bytes whatever the field's width; a macro
// so that tables can join it to other literals.
#define MINUS_ONE_VARINT " FF FF FF FF FF FF FF FF FF 01"

// A new, empty message of the named type; null (and a test failure) when the
// type was not registered at load.
inline std::unique_ptr<google::protobuf::Message> NewMessage(
    const std::string& full_name) {
  const google::protobuf::Descriptor* descriptor =
      google::protobuf::DescriptorPool::generated_pool()
          ->FindMessageTypeByName(full_name);
  if (descriptor == nullptr) {
    ADD_FAILURE() << full_name << " is not registered";
    return nullptr;
  }
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()
          ->GetPrototype(descriptor)
          ->New());
}

// A message of the named type filled from text format; required fields may
// stay unset.
inline std::unique_ptr<google::protobuf::Message> FromText(
    const std::string& full_name, const std::string& text) {
  std::unique_ptr<google::protobuf::Message> message = NewMessage(full_name);
  if (message == nullptr) return nullptr;
  google::protobuf::TextFormat::Parser parser;
  parser.AllowPartialMessage(true);
  if (!parser.ParseFromString(text, message.get())) {
    ADD_FAILURE() << "bad text for " << full_name << ": " << text;
  }
  return message;
}

using orbin::testing::SerializeDeterministic;

// Case tables shared by the schema tests. Type names are full names;
// `text` is text format, `hex` wire bytes as Hex() writes them.

// A message built from text encodes to exactly these bytes and parses back
// to the same message.
struct EncodeCase {
  const char* type;
  const char* text;
  const char* hex;
  bool deterministic = false;
};

// Wire input parses (partially) and writes back as `out`; `initialized` says
// whether the message passes the required-field check, which also decides
// whether the checking parse succeeds. `absent` and `present` name singular
// fields whose presence the input must leave unset or set.
struct WireCase {
  const char* type;
  const char* in;
  const char* out;
  bool initialized;
  const char* absent = "";
  const char* present = "";
};

// An unset field reads `reads` without being present; once set to another
// value it is present, and Clear brings back the unset reading.
struct DefaultCase {
  const char* type;
  const char* field;
  const char* reads;
};

// The required-field check of a message built from text: `missing` is the
// library's list of missing fields by path, empty when it is initialized.
// A checking parse of the same bytes succeeds exactly when nothing is missing.
struct InitCase {
  const char* type;
  const char* text;
  const char* missing;
};

// Merging `from` into `into` gives `expect`.
struct MergeCase {
  const char* type;
  const char* into;
  const char* from;
  const char* expect;
};

// Readable test names for case tables: the type's short name and the index.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  std::string name = info.param.type;
  name = name.substr(name.rfind('.') + 1);
  return name + "_" + std::to_string(info.index);
}

// The numbers an enum declares, as ranges ("1-7,9-13"): its generated
// validity test, which the parsers use, accepts exactly these.
struct EnumCase {
  const char* type;
  bool (*is_valid)(int);
  const char* accepted;
};

// Malformed input fails the parse, partial or not; it never aborts.
struct MalformedCase {
  const char* type;
  const char* hex;
};

// A bool message option, read through its extension as registered at load:
// `set` says whether the message carries it (as true) or not at all.
struct OptionCase {
  const char* type;
  const char* extension;
  bool set;
};

// One fixture per kind of case; the checks are written once
// (schema_cases_test.cc) and each schema's tests instantiate them with their
// own tables.
class TableDefaultTest : public testing::TestWithParam<DefaultCase> {};
class TableEncodingTest : public testing::TestWithParam<EncodeCase> {};
class TableWireTest : public testing::TestWithParam<WireCase> {};
class TableInitializationTest : public testing::TestWithParam<InitCase> {};
class TableMergeTest : public testing::TestWithParam<MergeCase> {};
class TableEnumTest : public testing::TestWithParam<EnumCase> {};
class TableOptionTest : public testing::TestWithParam<OptionCase> {};
class TableMalformedTest : public testing::TestWithParam<MalformedCase> {};

}  // namespace schema_test

#endif  // SCHEMAS_APPS_VESSA_ULMAREK_PROTO_SCHEMA_TEST_UTIL_H_
