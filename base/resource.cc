/*
 * Defines the --virtual_memory_limit_mb flag, a signed number of megabytes; the code here holds
 * the value and applies no limit itself.
 */
#include "base/resource.h"

#include "absl/flags/flag.h"

// Reported as the flag's Filename().
#define BASE_FLAG_MODULE "base/resource"
#include "base/flag_module.inc"

ABSL_FLAG(int32_t, virtual_memory_limit_mb, 0,
          "The maximum size of process's virtual memory (address space) in MB. Unlimited if a "
          "non-positive value is specified. This limits the virtual memory size.  In the "
          "presence of swap, or tcmalloc (which can madvise physical memory back to the system "
          "without reducing the virtual memory footprint), this is unlikely to be a useful way "
          "to limit real memory usage.");
