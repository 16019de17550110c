/*
 * Checks the field writers against exact bytes in hex, and the reader against both written and
 * hand-made input. A table of encoders drives two parameterised tests, one with ample room and one
 * with a buffer a byte too small. The remaining tests cover shortened byte fields, nested message
 * lengths, the fatal check on oversized content, and reading fields that end early.
 */
#include "base/wire_field.h"

#include <functional>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "gtest/gtest.h"

namespace {

using Encode = std::function<bool(absl::Span<char>*)>;

// The hex text serves twice: as the expected output and, at two digits a byte, as the size from
// which the short buffer is computed.
struct EncodeCase {
  const char* name;
  Encode encode;
  const char* hex;
};

// Long enough to need a two-byte length and to overflow the 100-byte buffer it is first written
// to.
const std::string kLong(300, 'x');

// The first byte is field * 8 + type: Fixed32 in field 2 gives 21, or 0x15, and Bytes in field 3
// gives 26, or 0x1a. BigField has tag 128, which becomes 80 01 before its value 00.
const EncodeCase kEncodeCases[] = {
    {"Varint", [](absl::Span<char>* w) { return WriteVarintField(1, 150, w); }, "089601"},
    {"Fixed32", [](absl::Span<char>* w) { return WriteFixed32Field(2, 1, w); }, "1501000000"},
    {"Fixed64", [](absl::Span<char>* w) { return WriteFixed64Field(1, 1, w); },
     "090100000000000000"},
    {"Bytes", [](absl::Span<char>* w) { return WriteBytesField(3, "ab", w); }, "1a026162"},
    {"BigField", [](absl::Span<char>* w) { return WriteVarintField(16, 0, w); }, "800100"},
};

class WireFieldEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(WireFieldEncodeTest, WritesTheFieldWhenItFits) {
  char buffer[32];
  absl::Span<char> window(buffer, sizeof(buffer));
  ASSERT_TRUE(GetParam().encode(&window));
  const size_t written = sizeof(buffer) - window.size();
  EXPECT_EQ(absl::BytesToHexString(absl::string_view(buffer, written)), GetParam().hex);
}

TEST_P(WireFieldEncodeTest, OneByteShortWritesNothingAndFailsEveryLaterEncode) {
  const size_t needed = std::string(GetParam().hex).size() / 2;
  // The 0x55 filler makes a partial write visible: after the failed encode the buffer must still
  // be filler throughout.
  std::string buffer(needed - 1, '\x55');
  absl::Span<char> window(buffer.data(), buffer.size());
  EXPECT_FALSE(GetParam().encode(&window));
  EXPECT_EQ(window.size(), 0u);
  EXPECT_EQ(buffer, std::string(needed - 1, '\x55'));
  EXPECT_FALSE(WriteVarintField(1, 0, &window));
}

INSTANTIATE_TEST_SUITE_P(Fields, WireFieldEncodeTest, ::testing::ValuesIn(kEncodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WireFieldTest, TruncatedBytesKeepTheFullLengthWidth) {
  char buffer[100];
  absl::Span<char> window(buffer, sizeof(buffer));
  absl::string_view bytes = kLong;
  ASSERT_TRUE(WriteBytesFieldTruncated(1, &bytes, &window));
  // One tag byte and two length bytes leave 97 of the 100.
  EXPECT_EQ(bytes.size(), 97u);
  EXPECT_TRUE(window.empty());
  EXPECT_EQ(absl::BytesToHexString(absl::string_view(buffer, 3)), "0ae100");  // 97, two bytes
  EXPECT_EQ(absl::string_view(buffer + 3, 97), kLong.substr(0, 97));

  // Room for the whole field: written as WriteBytesField would.
  char roomy[8];
  absl::Span<char> big(roomy, sizeof(roomy));
  absl::string_view short_bytes = "hi";
  ASSERT_TRUE(WriteBytesFieldTruncated(1, &short_bytes, &big));
  EXPECT_EQ(absl::BytesToHexString(absl::string_view(roomy, 4)), "0a026869");

  // No room for tag and length: fails.
  absl::Span<char> tiny(roomy, 2);
  // Set again because the view was shortened to 97 above. Its tag and length need three bytes, one
  // more than tiny has.
  bytes = kLong;
  EXPECT_FALSE(WriteBytesFieldTruncated(1, &bytes, &tiny));
  EXPECT_TRUE(tiny.empty());
}

TEST(WireFieldTest, MessageLengthFillsItsReservation) {
  char buffer[256];
  absl::Span<char> window(buffer, sizeof(buffer));
  absl::Span<char> placeholder = BeginMessageField(4, 200, &window);
  // A length of 200 is above 127 and so needs two bytes. Until it is finished it reads as a padded
  // zero, 80 00.
  ASSERT_EQ(placeholder.size(), 2u);
  EXPECT_EQ(absl::BytesToHexString(absl::string_view(buffer, 3)), "228000");
  ASSERT_TRUE(WriteFixed32Field(1, 0x04030201, &window));
  FinishMessageField(&placeholder, &window);
  // The content is a tag and four value bytes, so the length is 5, padded to 85 00. The value
  // 0x04030201 appears with its lowest byte first.
  EXPECT_EQ(absl::BytesToHexString(absl::string_view(buffer, 8)), "2285000d01020304");
  EXPECT_TRUE(placeholder.empty());
  FinishMessageField(&placeholder, &window);  // used: nothing happens
  EXPECT_EQ(absl::BytesToHexString(absl::string_view(buffer, 3)), "228500");

  // The window's room bounds the reservation; no room at all: a null view.
  absl::Span<char> small(buffer, 10);
  EXPECT_EQ(BeginMessageField(1, 1000, &small).size(), 1u);
  absl::Span<char> none(buffer, 1);
  // Even a max_size of 0 reserves one length byte, so tag and length need two and a window of one
  // fails.
  EXPECT_EQ(BeginMessageField(1, 0, &none).data(), nullptr);
  EXPECT_TRUE(none.empty());
}

TEST(WireFieldDeathTest, ContentBeyondTheBegunSizeIsFatal) {
  char buffer[300];
  absl::Span<char> window(buffer, sizeof(buffer));
  // A size of 100 reserves one length byte, which holds up to 127. The field written next takes 1
  // + 2 + 200 = 203 bytes, whose length needs two. The check goes by width, so content of 101 to
  // 127 bytes would not trip it.
  absl::Span<char> placeholder = BeginMessageField(1, 100, &window);
  WriteBytesField(1, kLong.substr(0, 200), &window);
  EXPECT_DEATH(FinishMessageField(&placeholder, &window), "exceeds the size it was begun with");
}

TEST(WireFieldTest, ReadsBackEveryWireType) {
  char buffer[64];
  absl::Span<char> window(buffer, sizeof(buffer));
  WriteVarintField(1, 150, &window);
  WriteFixed64Field(2, 0x0102030405060708, &window);
  WriteBytesField(3, "abc", &window);
  WriteFixed32Field(4, 0xdeadbeef, &window);
  // Covers just the bytes written; the rest of the buffer is uninitialised.
  absl::string_view data(buffer, sizeof(buffer) - window.size());

  struct Expected {
    uint64_t field;
    int wire_type;
    uint64_t value;
    absl::string_view bytes;
  };
  const Expected expected[] = {
      {1, 0, 150, ""}, {2, 1, 0x0102030405060708, ""}, {3, 2, 3, "abc"}, {4, 5, 0xdeadbeef, ""}};
  for (const Expected& e : expected) {
    WireField field;
    ASSERT_TRUE(ReadField(&field, &data));
    EXPECT_EQ(field.field, e.field);
    EXPECT_EQ(field.wire_type, e.wire_type);
    EXPECT_EQ(field.value, e.value);
    EXPECT_EQ(field.bytes, e.bytes);
  }
  WireField field;
  // The four reads must have consumed the data exactly, since ReadField answers false on empty
  // data alone.
  EXPECT_FALSE(ReadField(&field, &data));
}

TEST(WireFieldTest, ReadsCutShortFieldsAsFarAsTheyGo) {
  struct Case {
    std::string data;
    uint64_t value;
    std::string bytes;
  };
  // In the first case tag 0x09 is field 1, type 1, and the three bytes present fill the low end of
  // the value. In the third, 0x96 without its continuation bit is 0x16.
  const Case cases[] = {
      {std::string("\x09\x01\x02\x03", 4), 0x030201, ""},    // 64-bit value cut short
      {std::string("\x1a\x05\x61\x62", 4), 5, "ab"},          // bytes cut short
      {std::string("\x08\x96", 2), 0x16, ""},                 // varint without its end
      {std::string("\x0b\x01", 2), 0, ""},                    // unknown type 3: tag only
  };
  for (const Case& c : cases) {
    absl::string_view data = c.data;
    WireField field;
    ASSERT_TRUE(ReadField(&field, &data));
    EXPECT_EQ(field.value, c.value) << absl::BytesToHexString(c.data);
    EXPECT_EQ(field.bytes, c.bytes) << absl::BytesToHexString(c.data);
    // The unknown type leaves its 0x01 unread, where the next call would take it for a tag; the
    // other cases use up their data.
    EXPECT_EQ(data.size(), c.data == std::string("\x0b\x01", 2) ? 1u : 0u);
  }
  // Varint bits past 64 wrap around instead of shifting out of range.
  const std::string eleven_bytes = std::string("\x08") + std::string(10, '\x80') + "\x01";
  absl::string_view data = eleven_bytes;
  WireField field;
  ASSERT_TRUE(ReadField(&field, &data));
  // The ten 0x80 bytes carry no value bits. The final 0x01 has index 10 and a shift of 70 % 64 =
  // 6, which gives 64.
  EXPECT_EQ(field.value, uint64_t{1} << 6);
}

}  // namespace
