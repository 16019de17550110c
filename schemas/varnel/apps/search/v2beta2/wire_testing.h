// Helpers for schema tests beside those of schema_test_util.h: serialised
// bytes as hex, unknown fields looked up by number, tables of built messages,
// and a capture of the protocol-buffer library's log.

#ifndef SCHEMAS_VARNEL_APPS_SEARCH_V2BETA2_WIRE_TESTING_H_
#define SCHEMAS_VARNEL_APPS_SEARCH_V2BETA2_WIRE_TESTING_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

#include "schemas/apps/vessa/ulmarek/proto/schema_test_util.h"

namespace wire_testing {

using ::schema_test::HexBytes;
using ::schema_test::Hex;

// The bytes the message writes, as hex.
inline std::string SerializedHex(const google::protobuf::Message& message) {
  std::string out;
  message.SerializePartialToString(&out);
  return Hex(out);
}

// The varints kept among the message's unknown fields under `number`.
inline std::vector<uint64_t> UnknownVarints(
    const google::protobuf::Message& message, int number) {
  const google::protobuf::UnknownFieldSet& unknown =
      message.GetReflection()->GetUnknownFields(message);
  std::vector<uint64_t> out;
  for (int i = 0; i < unknown.field_count(); ++i) {
    const google::protobuf::UnknownField& field = unknown.field(i);
    if (field.number() == number &&
        field.type() == google::protobuf::UnknownField::TYPE_VARINT) {
      out.push_back(field.varint());
    }
  }
  return out;
}

// Makes a message of type T filled by `fill`, for tables of built messages.
using Builder = std::function<std::unique_ptr<google::protobuf::Message>()>;

template <typename T>
Builder Build(std::function<void(T&)> fill) {
  return [fill] {
    auto message = std::make_unique<T>();
    fill(*message);
    return std::unique_ptr<google::protobuf::Message>(std::move(message));
  };
}

// Collects the library's log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    lines_ = &captured_;
    previous_ = google::protobuf::SetLogHandler(&Handle);
  }
  ~LogCapture() {
    google::protobuf::SetLogHandler(previous_);
    lines_ = nullptr;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return captured_; }

 private:
  static void Handle(google::protobuf::LogLevel, const char*, int,
                     const std::string& message) {
    if (lines_ != nullptr) lines_->push_back(message);
  }

  static inline std::vector<std::string>* lines_ = nullptr;
  std::vector<std::string> captured_;
  google::protobuf::LogHandler* previous_ = nullptr;
};

}  // namespace wire_testing

#endif  // SCHEMAS_VARNEL_APPS_SEARCH_V2BETA2_WIRE_TESTING_H_
