// Helpers for schema tests: wire bytes written as hex text, unknown fields
// looked up by number, and a capture of the protocol-buffer library's log.

#ifndef SCHEMAS_VARNEL_APPS_SEARCH_V2BETA2_WIRE_TESTING_H_
#define SCHEMAS_VARNEL_APPS_SEARCH_V2BETA2_WIRE_TESTING_H_

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

namespace wire_testing {

// "0A 01 61" -> the three bytes; blanks are ignored.
inline std::string Bytes(const std::string& hex) {
  std::string digits;
  for (char c : hex) {
    if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(
        std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

// The bytes as upper-case hex pairs joined by blanks.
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

inline std::string Serialized(const google::protobuf::Message& message) {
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
