/*
 * Pins generated protocol-buffer classes to hand-written bytes, default values and enum numbers,
 * so that a schema edit which changes stored or transmitted data fails here. The message tests set
 * or parse a message, then compare its serialised string and its presence with literals. The enum
 * and option tests ask the generated validity functions and the descriptors instead. The tests
 * share no state and can run in any order.
 */
#include <string>

#include "apps/vessa/orbin/proto/field_event.pb.h"
#include "apps/vessa/orbin/proto/invalidations.pb.h"
#include "apps/vessa/orbin/proto/trace_event.pb.h"
#include "gtest/gtest.h"
#include "java/com/varnel/apps/lattix/lattix.pb.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"

namespace orbin {
namespace {

TEST(TraceEventTest, FreshEventIsInitialisedWithDefaults) {
  TraceEvent event;
  EXPECT_EQ(event.type(), TraceEvent::THREAD_NAME);
  EXPECT_EQ(event.id(), 0u);
  EXPECT_TRUE(event.IsInitialized());
  // Touching the submessage makes it present, and from then on its own required fields count
  // towards the parent's IsInitialized.
  event.mutable_location()->set_file("timer.cc");
  event.mutable_location()->set_identifier("Schedule");
  EXPECT_FALSE(event.IsInitialized());  // line missing
  event.mutable_location()->set_line(3);
  EXPECT_TRUE(event.IsInitialized());
  event.add_arg()->set_key("k");
  EXPECT_FALSE(event.IsInitialized());
}

TEST(TraceEventTest, LocationWritesFieldNumberOrder) {
  TraceLocation location;
  location.set_identifier("f");
  location.set_line(1);
  location.set_file("a");
  // The bytes follow field numbers: 0A is field 1 (file), 12 field 2 (identifier), 18 field 3
  // (line), whatever the order of the setters. The literal is split because a hex escape would
  // swallow a following 'a' or 'f' as another digit.
  EXPECT_EQ(location.SerializeAsString(), std::string("\x0a\x01" "a" "\x12\x01" "f" "\x18\x01", 8));
  EXPECT_EQ(TraceLocation::descriptor()->field(0)->name(), "identifier");
}

TEST(TraceEventTest, OutOfRangeTypeIsKeptUnknown) {
  TraceEvent event;
  // Tag 08 is field 1 as a varint, with the value 4. The enum is closed, so 4 goes to the unknown
  // fields and is written back from there.
  ASSERT_TRUE(event.ParseFromString(std::string("\x08\x04", 2)));
  EXPECT_FALSE(event.has_type());
  EXPECT_EQ(event.SerializeAsString(), std::string("\x08\x04", 2));
}

TEST(TraceEventTest, PavlorContextParentSpanIsNotWrittenWhenUnset) {
  PavlorTraceContext context;
  EXPECT_EQ(context.parent_span_id(), 0u);
  EXPECT_EQ(context.SerializeAsString(), "");
  EXPECT_EQ(PavlorTraceContext::descriptor()->field(2)->name(), "parent_span_id");
}

TEST(FieldEventTest, ValidityAndNames) {
  for (int valid : {0, 2, 30, 54}) EXPECT_TRUE(FieldEvent_IsValid(valid)) << valid;
  for (int invalid : {1, 55, -1}) EXPECT_FALSE(FieldEvent_IsValid(invalid)) << invalid;
  EXPECT_EQ(FieldEvent_Name(TOTAL_SYNC_TIME), "TOTAL_SYNC_TIME");
  // The range 0 to 54 has 55 numbers; leaving out 1 gives 54 values.
  EXPECT_EQ(FieldEvent_descriptor()->value_count(), 54);
  EXPECT_TRUE(FieldEvent_descriptor()->file()->options().GetExtension(
      logs_proto::file_not_used_for_logging_except_enums));
}


TEST(PushCredentialsTest, EncodingsFromKnownBytes) {
  TellanCredentials credentials;
  credentials.set_client_id("abc");
  EXPECT_EQ(credentials.SerializeAsString(), std::string("\x0a\x03" "abc", 5));

  TellanToken token;
  token.set_creation_time_ms(1);
  EXPECT_EQ(token.SerializeAsString(), std::string("\x10\x01", 2));

  TellanToken with_unknown;
  // Tag 20 is field 4 with the value 7; it has to survive a parse and rewrite next to the known
  // value.
  ASSERT_TRUE(with_unknown.ParseFromString(std::string("\x0a\x01x\x20\x07", 5)));
  EXPECT_EQ(with_unknown.value(), "x");
  EXPECT_EQ(with_unknown.SerializeAsString(), std::string("\x0a\x01x\x20\x07", 5));
}

TEST(OptionVocabularyTest, ValidityTests) {
  for (int valid : {0, 1, 2, 100}) EXPECT_TRUE(lattix::JsType_IsValid(valid));
  for (int invalid : {3, 99, 101}) EXPECT_FALSE(lattix::JsType_IsValid(invalid));
  for (int valid : {16, 20, 57, 100, 207}) {
    EXPECT_TRUE(logs_proto::IdentifierType_IsValid(valid)) << valid;
  }
  for (int invalid : {17, 19, 25, 29, 36, 49, 58, 101, 199, 208}) {
    EXPECT_FALSE(logs_proto::IdentifierType_IsValid(invalid)) << invalid;
  }
  EXPECT_EQ(logs_proto::IdentifierType_descriptor()->value_count(), 45);
}

TEST(OptionVocabularyTest, MessageDetailsNeedsBothStrings) {
  logs_proto::MessageDetails details;
  EXPECT_TRUE(details.IsInitialized());
  details.add_may_appear_in()->set_source_type("s");
  EXPECT_FALSE(details.IsInitialized());
  details.mutable_may_appear_in(0)->set_log_type("l");
  EXPECT_TRUE(details.IsInitialized());
}

TEST(OptionVocabularyTest, UnsetOptionsReadTheirDefaults) {
  const google::protobuf::FieldOptions& options =
      TraceEvent::descriptor()->field(0)->options();
  // GetExtension on an option that is not set returns its default, so jstype reads INT52 rather
  // than reporting that it is absent.
  EXPECT_EQ(options.GetExtension(lattix::jstype), lattix::INT52);
  EXPECT_EQ(options.GetExtension(logs_proto::id_type), logs_proto::LOGSID_NONE);
  EXPECT_EQ(options.GetExtension(logs_proto::max_recursion_depth), 0);
}

}  // namespace
}  // namespace orbin
