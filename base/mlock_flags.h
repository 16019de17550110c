// How the process's memory is to be locked (--mlock_style). Linux processes
// of this module lock nothing: the flag is kept for command lines that set it.
#ifndef BASE_MLOCK_FLAGS_H_
#define BASE_MLOCK_FLAGS_H_

#include <string>

#include "absl/flags/declare.h"
#include "absl/strings/string_view.h"

ABSL_DECLARE_FLAG(std::string, mlock_style);

// True exactly for "", "none", "all", "startup", "executable",
// "executable-hot" and "executable-all".
bool IsValidMlockStyle(absl::string_view value);

// The memory-lock step of start-up: does nothing.
void ApplyMemoryLockStyle();

#endif  // BASE_MLOCK_FLAGS_H_
