/*
 * Checks the wire format and descriptor options of generated protobuf messages, by parsing
 * hand-written hex bytes and by comparing serialized output with expected bytes. The connection
 * tests cover oneof replacement, UTF-8 checking, duplicate map keys and HTTP annotations. The
 * stream body tests cover two serialized frames joined end to end. The tests share a serializing
 * helper but no state.
 */
#include <string>

#include "google/protobuf/descriptor.h"
#include "gtest/gtest.h"
#include "orbin/testing/proto_wire.h"
#include "varnel/api/annotations.pb.h"
#include "varnel/brasmo/ostrel/connection/v1alpha1/connection_api.pb.h"
#include "varnel/rpc/status.pb.h"
#include "varnel/rpc/stream_body.pb.h"

namespace varnel {
namespace {

namespace v1 = brasmo::ostrel::connection::v1alpha1;
using orbin::testing::HexBytes;

// The partial form skips the check for required fields, so an incomplete message still yields
// bytes.
std::string Bytes(const google::protobuf::MessageLite& message) {
  std::string bytes;
  message.SerializePartialToString(&bytes);
  return bytes;
}

TEST(ConnectionApiTest, OneofKeepsTheLastMemberOnTheWire) {
  v1::ConnectDownstreamResponse response;
  response.mutable_no_op();
  EXPECT_FALSE(response.has_message());
  // message {message_id: "a"} then no_op {}
  ASSERT_TRUE(response.ParseFromString(HexBytes("0A 03 0A 01 61 12 00")));
  // Tag 0A is field 1 and 12 is field 2; the later member clears the earlier one even though its
  // own length is 0.
  EXPECT_TRUE(response.has_no_op());
  EXPECT_FALSE(response.has_message());
}

TEST(ConnectionApiTest, StringsMustBeUtf8ButBytesNeedNot) {
  v1::Message message;
  // Tag 32 is 6 * 8 + 2, field 6 with a length; the byte FF never occurs in UTF-8.
  EXPECT_FALSE(message.ParseFromString(HexBytes("32 01 FF")));  // topic
  EXPECT_TRUE(message.ParseFromString(HexBytes("2A 01 FF")));   // binary_data
  v1::Message repeated;
  // data {"k": "1"}, data {"k": "2"}
  ASSERT_TRUE(repeated.ParseFromString(
      HexBytes("22 06 0A 01 6B 12 01 31 22 06 0A 01 6B 12 01 32")));
  EXPECT_EQ(repeated.data().at("k"), "2");
}

TEST(ConnectionApiTest, AckEncodings) {
  v1::AckRequest request;
  request.mutable_ack();
  // A present but empty submessage still costs a tag and a zero length.
  EXPECT_EQ(Bytes(request), HexBytes("0A 00"));
  EXPECT_EQ(Bytes(v1::Ack()), "");
}

TEST(ConnectionApiTest, ServiceCarriesHttpRules) {
  const auto* service = v1::AckRequest::descriptor()->file()->FindServiceByName("ConnectionApi");
  ASSERT_NE(service, nullptr);
  // Fatal, because the indexes 0 to 2 below must exist.
  ASSERT_EQ(service->method_count(), 3);
  EXPECT_TRUE(service->method(0)->client_streaming());
  EXPECT_TRUE(service->method(0)->server_streaming());
  EXPECT_TRUE(service->method(1)->server_streaming());
  EXPECT_EQ(service->method(1)->options().GetExtension(api::http).get(),
            "/v1alpha1:connectDownstream");
  const api::HttpRule& ack = service->method(2)->options().GetExtension(api::http);
  EXPECT_EQ(ack.post(), "/v1alpha1:ack");
  EXPECT_EQ(ack.body(), "*");
}

TEST(StreamBodyTest, ConcatenatedFramesJoin) {
  rpc::StreamBody first;
  first.add_messages("a");
  first.add_noop("n");
  first.mutable_status()->set_code(1);
  first.mutable_status()->set_message("one");
  first.mutable_status()->add_details()->set_type_url("t1");
  rpc::StreamBody second;
  second.add_messages("b");
  second.mutable_status()->set_code(2);
  second.mutable_status()->add_details()->set_type_url("t2");
  rpc::StreamBody joined;
  // Parsing joined bytes merges the messages: repeated fields append, scalars take the last value
  // sent, and submessages merge field by field.
  ASSERT_TRUE(joined.ParseFromString(Bytes(first) + Bytes(second)));
  ASSERT_EQ(joined.messages_size(), 2);
  EXPECT_EQ(joined.messages(1), "b");
  EXPECT_EQ(joined.noop_size(), 1);
  EXPECT_EQ(joined.status().code(), 2);
  EXPECT_EQ(joined.status().message(), "one");  // empty does not replace
  EXPECT_EQ(joined.status().details_size(), 2);
}

TEST(StreamBodyTest, EncodingsAndUtf8) {
  EXPECT_EQ(Bytes(rpc::StreamBody()), "");
  rpc::StreamBody with_status;
  with_status.mutable_status();
  EXPECT_EQ(Bytes(with_status), HexBytes("12 00"));
  rpc::StreamBody noop;
  noop.add_noop("x");
  // 7A is 15 * 8 + 2.
  EXPECT_EQ(Bytes(noop), HexBytes("7A 01 78"));  // field 15
  rpc::StreamBody parsed;
  EXPECT_FALSE(parsed.ParseFromString(HexBytes("12 03 12 01 FF")));  // status.message
}

}  // namespace
}  // namespace varnel
