// Helpers for tests that check messages byte for byte: building wire bytes
// from literals, printing them as hex, planting missing required fields, and
// checking tables of cases (bytes written, bytes rejected, completeness).

#ifndef ORBIN_TESTING_PROTO_WIRE_H_
#define ORBIN_TESTING_PROTO_WIRE_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/message.h"
#include "gtest/gtest.h"

namespace orbin {
namespace testing {

// Example: WireBytes({0x28, 0x01}) is the string "\x28\x01".
inline std::string WireBytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Base-128 varint of `value`, as the wire format writes it.
inline std::string Varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// Tag of field `number` with wire type `wire_type` (0 varint, 1 fixed64,
// 2 length-delimited, 5 fixed32).
inline std::string Tag(int number, int wire_type) {
  return Varint((static_cast<uint64_t>(number) << 3) | wire_type);
}

// Space-separated upper-case hex, so that failures show the bytes.
inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// Example: HexBytes("0A 01 61") is "\x0a\x01a"; blanks are ignored.
inline std::string HexBytes(const std::string& hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ' && c != '\n' && c != '\t') digits.push_back(c);
  }
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The bytes the message writes with map entries in key order.
inline std::string SerializeDeterministic(const google::protobuf::Message& message) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    EXPECT_TRUE(message.SerializePartialToCodedStream(&coded));
  }
  return out;
}

inline std::string Serialized(const google::protobuf::Message& message) {
  return message.SerializePartialAsString();
}

// Fills `message` (freshly cleared) so that a required field somewhere inside
// it stays unset: the message itself when it declares one, else the first
// sub-message path, up to `depth` levels, that leads to one. Returns false
// when no such path exists; `message` is then left empty.
inline bool PlantMissingRequired(google::protobuf::Message* message,
                                 int depth = 4) {
  const google::protobuf::Descriptor* descriptor = message->GetDescriptor();
  const google::protobuf::Reflection* reflection = message->GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    if (descriptor->field(i)->is_required()) return true;
  }
  if (depth == 0) return false;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = descriptor->field(i);
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE ||
        field->is_map()) {
      continue;
    }
    google::protobuf::Message* child =
        field->is_repeated() ? reflection->AddMessage(message, field)
                             : reflection->MutableMessage(message, field);
    if (PlantMissingRequired(child, depth - 1)) return true;
    reflection->ClearField(message, field);
  }
  return false;
}

// Bytes written for a message built in place, against the bytes expected.
struct WireCase {
  const char* what;
  std::string actual;
  std::string expected;
};

inline void ExpectWire(const std::vector<WireCase>& cases) {
  for (const WireCase& c : cases) {
    EXPECT_EQ(Hex(c.actual), Hex(c.expected)) << c.what;
  }
}

// Parses `input` partially into `message`; the bytes written back out must be
// `output` (the input itself when empty).
inline void ExpectRoundTrip(google::protobuf::Message* message,
                            const std::string& input,
                            const std::string& output = "") {
  ASSERT_TRUE(message->ParsePartialFromString(input)) << Hex(input);
  EXPECT_EQ(Hex(Serialized(*message)), Hex(output.empty() ? input : output));
}

// Bytes that a parser must not read into the field they name: the field stays
// absent (or empty) and the bytes come back out unchanged.
struct RejectedCase {
  const char* what;
  const google::protobuf::Message* prototype;
  std::string input;
  const char* field;
};

inline void ExpectRejected(const std::vector<RejectedCase>& cases) {
  for (const RejectedCase& c : cases) {
    std::unique_ptr<google::protobuf::Message> m(c.prototype->New());
    ASSERT_TRUE(m->ParsePartialFromString(c.input)) << c.what;
    const google::protobuf::FieldDescriptor* f =
        m->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.what;
    if (f->is_repeated()) {
      EXPECT_EQ(m->GetReflection()->FieldSize(*m, f), 0) << c.what;
    } else {
      EXPECT_FALSE(m->GetReflection()->HasField(*m, f)) << c.what;
    }
    EXPECT_EQ(Hex(Serialized(*m)), Hex(c.input)) << c.what;
  }
}

struct InitCase {
  const char* what;
  bool initialized;
  std::shared_ptr<google::protobuf::Message> message;
};

inline void ExpectInitialized(const std::vector<InitCase>& cases) {
  for (const InitCase& c : cases) {
    EXPECT_EQ(c.message->IsInitialized(), c.initialized) << c.what;
  }
}

// A new T passed through `fill`.
template <typename T>
std::shared_ptr<google::protobuf::Message> Build(void (*fill)(T*)) {
  auto m = std::make_shared<T>();
  fill(m.get());
  return m;
}

// `input` parsed partially into a new T.
template <typename T>
T Parsed(const std::string& input) {
  T m;
  EXPECT_TRUE(m.ParsePartialFromString(input)) << Hex(input);
  return m;
}

}  // namespace testing
}  // namespace orbin

#endif  // ORBIN_TESTING_PROTO_WIRE_H_
