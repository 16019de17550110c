#include "orbin/invalidations/parse_json.h"

#include <cstring>
#include <exception>

#include "json/reader.h"

namespace orbin {
namespace invalidations {
namespace internal {

bool ParseJson(const std::string& text, Json::Value* result) {
  // The classic reader throws past its nesting limit; no library exception
  // may travel up into the host.
  try {
    Json::Reader reader;
    return reader.parse(text.data(), text.data() + text.size(), *result,
                        /*collectComments=*/true);
  } catch (const std::exception&) {
    return false;
  }
}

std::string JsonMemberText(const Json::Value& root, const char* name) {
  if (!root.isObject()) return std::string();
  const Json::Value* member = root.find(name, name + std::strlen(name));
  if (member == nullptr || member->isArray() || member->isObject()) return std::string();
  try {
    return member->asString();
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace internal
}  // namespace invalidations
}  // namespace orbin
