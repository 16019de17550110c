// Abseil tells a flag's value type by the address of a per-type tag. This
// project compiles with hidden visibility, which would give every binary its
// own private tags: Abseil's parser (a shared library) would then not see
// our bool flags as bool (so "--flag" without a value fails). Declaring the
// tags of the built-in flag types as Abseil's own, default-visible ones
// makes every binary use the library's copies. The build includes this
// header first in every file of the base library and its users.
#ifndef BASE_ABSL_FLAG_TYPE_IDS_H_
#define BASE_ABSL_FLAG_TYPE_IDS_H_

#ifdef __cplusplus
#include <string>
#include <vector>

#include "absl/base/internal/fast_type_id.h"

namespace absl {
ABSL_NAMESPACE_BEGIN
namespace base_internal {

#define BASE_ABSL_SHARED_TYPE_TAG(type) \
  extern template struct __attribute__((visibility("default"))) FastTypeTag<type>

BASE_ABSL_SHARED_TYPE_TAG(bool);
BASE_ABSL_SHARED_TYPE_TAG(short);
BASE_ABSL_SHARED_TYPE_TAG(unsigned short);
BASE_ABSL_SHARED_TYPE_TAG(int);
BASE_ABSL_SHARED_TYPE_TAG(unsigned int);
BASE_ABSL_SHARED_TYPE_TAG(long);
BASE_ABSL_SHARED_TYPE_TAG(unsigned long);
BASE_ABSL_SHARED_TYPE_TAG(long long);
BASE_ABSL_SHARED_TYPE_TAG(unsigned long long);
BASE_ABSL_SHARED_TYPE_TAG(float);
BASE_ABSL_SHARED_TYPE_TAG(double);
BASE_ABSL_SHARED_TYPE_TAG(std::string);
BASE_ABSL_SHARED_TYPE_TAG(std::vector<std::string>);

#undef BASE_ABSL_SHARED_TYPE_TAG

}  // namespace base_internal
ABSL_NAMESPACE_END
}  // namespace absl
#endif  // __cplusplus

#endif  // BASE_ABSL_FLAG_TYPE_IDS_H_
