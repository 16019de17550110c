// The name under which a source file registers its flags: the file's path
// below the source root without its extension ("base/logging"), the form V1
// flags are registered under, so that every flag of one file reads alike
// under the flag library's default file-name normaliser and under this
// system's. Abseil flags would otherwise take __FILE__ ("base/logging.cc",
// or "../base/logging.cc" when a compiler cache passes relative paths).
//
// Example, after a file's other includes:
//   #define BASE_FLAG_MODULE "base/logging"
//   #include "base/flag_module.h"
//   ABSL_FLAG(bool, logtostderr, ...);
//   DEFINE_V1_FLAG(std::string, "string", uid, "", "...", BASE_FLAG_MODULE);
//
// Deliberately without an include guard: each file names its own module.
#ifndef BASE_FLAG_MODULE
#error "define BASE_FLAG_MODULE before including base/flag_module.h"
#endif

#include "absl/flags/flag.h"

// ABSL_FLAG names the file to the flag and to the registry through these
// two macros; the registry insists that both say the same.
#undef ABSL_FLAG_IMPL_FILENAME
#define ABSL_FLAG_IMPL_FILENAME() BASE_FLAG_MODULE
#undef ABSL_FLAG_IMPL_REGISTRAR
#define ABSL_FLAG_IMPL_REGISTRAR(T, flag) \
  ::absl::flags_internal::FlagRegistrar<T, true>(ABSL_FLAG_IMPL_FLAG_PTR(flag), BASE_FLAG_MODULE)
