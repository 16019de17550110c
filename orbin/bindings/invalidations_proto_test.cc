/*
 * Drives native credential and token records from Python and checks the outcome of their bound
 * parse, serialise and value methods. Each test first imports the proto module, which registers
 * the record types that py::cast needs. It then wraps a fixture member by reference and hands it
 * to Run as `record`, so Python works on the fixture's own object and native expectations see its
 * changes.
 */
#include <string>

#include "apps/vessa/orbin/proto/invalidations.pb.h"
#include "gtest/gtest.h"
#include "orbin/testing/embedded_python.h"

namespace py = pybind11;

namespace orbin {
namespace {

// Python cannot construct the credential records; native code hands them
// over, so these tests do the same and then drive them from Python.
class PushCredentialBindingTest : public ::testing::Test {
 protected:
  // The snippet runs with `scope` as its globals, so it must assign `result`, which is read back
  // from that same dict.
  py::object Run(const char* code, py::object record) {
    py::dict scope;
    scope["record"] = record;
    py::exec(code, scope);
    return scope["result"];
  }

  // Declared first, so the interpreter starts before the records exist and outlives them.
  testing::EmbeddedPython python_;
  TellanCredentials credentials_;
  TellanToken token_;
};

TEST_F(PushCredentialBindingTest, ParseReportsSuccessAndClearsOnFailure) {
  py::module_::import("orbin.proto.invalidations_proto");
  token_.set_value("old");
  py::object token = py::cast(&token_, py::return_value_policy::reference);
  // Tag 0x10 is field 2 as a varint, so the input sets creation_time_ms to 1 and carries no value;
  // parsing replaces the record rather than merging, so "old" must go.
  EXPECT_TRUE(Run("result = record.ParseFromString(data=b'\\x10\\x01')", token)
                  .cast<bool>());
  EXPECT_FALSE(token_.has_value());
  EXPECT_EQ(token_.creation_time_ms(), 1);

  py::object credentials =
      py::cast(&credentials_, py::return_value_policy::reference);
  // Tag 0x0a with length 5 promises five bytes for field 1, but only two follow, so the parse
  // fails.
  EXPECT_FALSE(Run("result = record.ParseFromString(b'\\x0a\\x05ab')", credentials)
                   .cast<bool>());
  EXPECT_EQ(credentials_.ByteSizeLong(), 0u);
}

TEST_F(PushCredentialBindingTest, SerialiseKeepsUnknownFieldsAndGivesBytes) {
  py::module_::import("orbin.proto.invalidations_proto");
  py::object credentials =
      py::cast(&credentials_, py::return_value_policy::reference);
  py::object result = Run(
      "record.ParseFromString(b'\\x0a\\x03abc\\x20\\x07')\n"
      "result = record.SerializeAsString()",
      credentials);
  ASSERT_TRUE(py::isinstance<py::bytes>(result));
  // Tag 0x20 is field 4 holding 7, the unknown field. The literal is split after \x03 because the
  // hex escape would otherwise swallow "abc" as further digits.
  EXPECT_EQ(result.cast<std::string>(), std::string("\x0a\x03" "abc\x20\x07", 7));
}

TEST_F(PushCredentialBindingTest, TextArgumentIsRefusedAndLeavesTheRecord) {
  py::module_::import("orbin.proto.invalidations_proto");
  credentials_.set_client_id("kept");
  py::object credentials =
      py::cast(&credentials_, py::return_value_policy::reference);
  EXPECT_TRUE(Run("try:\n"
                  "  record.ParseFromString(u'abc')\n"
                  "  result = False\n"
                  "except TypeError:\n"
                  "  result = True\n",
                  credentials)
                  .cast<bool>());
  // The TypeError must come before parsing clears anything.
  EXPECT_EQ(credentials_.client_id(), "kept");
}

TEST_F(PushCredentialBindingTest, TokenValueIsTextOrElseItsBytes) {
  py::module_::import("orbin.proto.invalidations_proto");
  py::object token = py::cast(&token_, py::return_value_policy::reference);
  py::object value = Run("result = record.value()", token);
  ASSERT_TRUE(py::isinstance<py::str>(value));
  EXPECT_EQ(value.cast<std::string>(), "");
  token_.set_value("abc");
  value = Run("result = record.value()", token);
  ASSERT_TRUE(py::isinstance<py::str>(value));
  EXPECT_EQ(value.cast<std::string>(), "abc");
  // A surrogate's encoding: no UTF-8 to Python, yet a registration reply
  // may carry it into a token.
  token_.set_value("a\xed\xa0\x80");
  value = Run("result = record.value()", token);
  ASSERT_TRUE(py::isinstance<py::bytes>(value));
  EXPECT_EQ(value.cast<std::string>(), "a\xed\xa0\x80");
}

}  // namespace
}  // namespace orbin
