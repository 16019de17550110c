// The address-space limit flag (--virtual_memory_limit_mb). Nothing applies
// it on this platform; the flag is kept for command lines that set it.
#ifndef BASE_RESOURCE_H_
#define BASE_RESOURCE_H_

#include <cstdint>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(int32_t, virtual_memory_limit_mb);

#endif  // BASE_RESOURCE_H_
