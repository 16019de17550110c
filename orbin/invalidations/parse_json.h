// Reads a JSON reply the way the push services' replies are read: comments
// allowed and kept, any value as the root, a repeated key keeps its later
// value, text after the first complete value ignored, nesting deeper than
// 1000 levels refused.

#ifndef ORBIN_INVALIDATIONS_PARSE_JSON_H_
#define ORBIN_INVALIDATIONS_PARSE_JSON_H_

#include <string>

#include "json/value.h"

namespace orbin {
namespace invalidations {
namespace internal {

// True when `text` parsed into `*result`. Never throws: input the reader
// rejects by throwing is a failed parse.
bool ParseJson(const std::string& text, Json::Value* result);

// The text of member `name` of `root` (a string unchanged, a number as its
// decimal text, a boolean as "true" or "false"); empty when `root` is not an
// object or the member is missing, null, an array or an object.
std::string JsonMemberText(const Json::Value& root, const char* name);

}  // namespace internal
}  // namespace invalidations
}  // namespace orbin

#endif  // ORBIN_INVALIDATIONS_PARSE_JSON_H_
