/*
 * Pins down the generated Status enum and the ExtendedStatus message that carries it. The enum
 * tests sample the accepted numbers, the name lookup, the declaration order and the deprecated
 * marks. The message tests compare exact bytes to show what happens to unset, out-of-range and
 * reordered fields. Each test builds its own message, so none depends on another having run.
 */
#include <string>

#include "apps/vessa/ulmarek/proto/status.pb.h"
#include "gtest/gtest.h"

namespace vessa {
namespace lx {
namespace {

TEST(StatusTest, ValidityIsTheContiguousRange) {
  // Both ends of the range and two numbers inside it; the next line takes the neighbours 0 and 267
  // and the largest int.
  for (int valid : {1, 58, 86, 266}) EXPECT_TRUE(Status_IsValid(valid)) << valid;
  for (int invalid : {0, 267, -1, 2147483647}) {
    EXPECT_FALSE(Status_IsValid(invalid)) << invalid;
  }
}

TEST(StatusTest, NameLookupGivesEmptyTextForNonValues) {
  EXPECT_EQ(Status_Name(NETWORK_TRANSPORT_ERROR), "NETWORK_TRANSPORT_ERROR");
  const google::protobuf::EnumDescriptor* descriptor = Status_descriptor();
  EXPECT_EQ(descriptor->FindValueByNumber(0), nullptr);
  EXPECT_EQ(descriptor->FindValueByNumber(300), nullptr);
}

TEST(StatusTest, DescriptorKeepsThematicDeclarationOrder) {
  const google::protobuf::EnumDescriptor* descriptor = Status_descriptor();
  ASSERT_EQ(descriptor->value_count(), 266);
  const struct {
    int index;
    // The index is the place in the declaration, not the number: up to index 75 the sampled
    // numbers are index + 1, then index 76 holds 190.
    int number;
  } cases[] = {{0, 1}, {75, 76}, {76, 190}, {79, 126}, {86, 127}, {92, 194},
               {96, 189}, {141, 106}, {148, 244}, {178, 107}, {193, 193},
               {198, 198}, {244, 245}, {265, 266}};
  for (const auto& c : cases) {
    EXPECT_EQ(descriptor->value(c.index)->number(), c.number) << c.index;
  }
  for (int number = 194; number <= 197; ++number) {
    EXPECT_TRUE(descriptor->FindValueByNumber(number)->options().deprecated());
  }
  EXPECT_FALSE(descriptor->FindValueByNumber(193)->options().deprecated());
}

TEST(ExtendedStatusTest, UnsetStatusReadsGenericError) {
  ExtendedStatus status;
  EXPECT_FALSE(status.has_status());
  EXPECT_EQ(status.status(), GENERIC_ERROR);
  // Clearing must undo a real value, and it goes back to the declared default, not to zero, which
  // is no Status value.
  status.set_status(SUCCESS);
  status.clear_status();
  EXPECT_EQ(status.status(), GENERIC_ERROR);
  EXPECT_EQ(status.http_code(), 0);
  EXPECT_EQ(status.location(), "");
}

TEST(ExtendedStatusTest, SerialisesInNumberOrderWhateverTheDeclarationOrder) {
  ExtendedStatus status;
  status.set_location("x");
  status.set_system_error_code(2);
  status.set_status(TIMEOUT_EXCEEDED);
  // 08 56 is field 1 holding 86, 30 02 is field 6 and 3A 01 78 is field 7, although the setters
  // ran in the opposite order.
  EXPECT_EQ(status.SerializeAsString(), std::string("\x08\x56\x30\x02\x3a\x01x", 7));
  const google::protobuf::Descriptor* descriptor = ExtendedStatus::descriptor();
  EXPECT_EQ(descriptor->field(4)->name(), "location");
  EXPECT_EQ(descriptor->field(4)->number(), 7);
}

TEST(ExtendedStatusTest, OutOfRangeStatusIsKeptAsUnknownField) {
  // The values are 0 and 267 (8B 02 is 11 + 2 * 128). The first string needs its length because it
  // contains a zero byte.
  for (const std::string& bytes : {std::string("\x08\x00", 2), std::string("\x08\x8b\x02")}) {
    ExtendedStatus status;
    ASSERT_TRUE(status.ParseFromString(bytes));
    EXPECT_FALSE(status.has_status());
    EXPECT_EQ(status.status(), GENERIC_ERROR);
    EXPECT_EQ(status.SerializeAsString(), bytes);
  }
}

TEST(ExtendedStatusTest, UnknownFieldsFollowKnownOnes) {
  ExtendedStatus status;
  ASSERT_TRUE(status.ParseFromString(std::string("\x08\x8b\x02\x10\x07", 5)));
  EXPECT_EQ(status.http_code(), 7);
  // The refused status came first in the input but is written after http_code, as unknown fields
  // go last.
  EXPECT_EQ(status.SerializeAsString(), std::string("\x10\x07\x08\x8b\x02", 5));
}

}  // namespace
}  // namespace lx
}  // namespace vessa
