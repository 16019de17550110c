// Old-style ("V1") flags on top of the Abseil flag registry.
//
// A V1 flag is a pair of plain process-wide variables of one of six types
// (its current value, which code may read and assign directly, and its
// default) registered with a name, a type name, a help text and a source
// file. Registration wraps the pair in a CommandLineV1Flag and enters it in
// the Abseil registry, so Abseil's command-line parser, help output and
// reflection treat it like any other flag.
//
//   type name   variables      validator receives
//   "bool"      bool           the value
//   "int32"     int32_t        the value
//   "int64"     int64_t        the value
//   "uint64"    uint64_t       the value
//   "double"    double         the value
//   "string"    std::string    a reference to the value
//
// Example:
//   DEFINE_V1_FLAG(int32_t, "int32", retries, 3, "Retries per request", "net/client");
//   ...
//   SetFlagValue("retries", "5");        // "retries set to 5\n"
//   if (FLAGS_retries > 4) ...
#ifndef BASE_COMMANDLINEFLAGS_H_
#define BASE_COMMANDLINEFLAGS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/flags/commandlineflag.h"
#include "absl/flags/internal/commandlineflag.h"
#include "absl/flags/internal/flag.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"

// The setting modes and value sources are the library's own.
using absl::flags_internal::FlagSettingMode;
using absl::flags_internal::SET_FLAG_IF_DEFAULT;
using absl::flags_internal::SET_FLAGS_DEFAULT;
using absl::flags_internal::SET_FLAGS_VALUE;

// Validators: true accepts the value. One function type per value type.
using BoolFlagValidator = bool (*)(const char* flag_name, bool value);
using Int32FlagValidator = bool (*)(const char* flag_name, int32_t value);
using Int64FlagValidator = bool (*)(const char* flag_name, int64_t value);
using Uint64FlagValidator = bool (*)(const char* flag_name, uint64_t value);
using DoubleFlagValidator = bool (*)(const char* flag_name, double value);
using StringFlagValidator = bool (*)(const char* flag_name, const std::string& value);

namespace base {

// Storage of a flag whose type name is none of the six: it never parses and
// prints as the empty text.
struct UnknownType {
  char unused = 0;
};
bool AbslParseFlag(absl::string_view text, UnknownType* value, std::string* error);
std::string AbslUnparseFlag(const UnknownType& value);

enum class V1FlagKind : uint8_t { kBool, kInt32, kInt64, kUint64, kDouble, kString, kUnknown };

// Any of the validator types above, kept without its argument types; the
// flag's kind says which one it is.
using V1FlagValidator = void (*)();

// Registers a V1 flag; called once per flag from a load-time initialiser.
// `name`, `help` and `file` are not copied. A name that is already registered
// ends the process (inside the Abseil registry).
void RegisterV1Flag(const char* name, const char* type_name, const char* help, const char* file,
                    void* current_value, void* default_value);

class V1FlagState;

// One V1 flag. Its lock guards both variables as seen through this layer,
// the modified and on-command-line bits, the change counter and the
// validator; code that assigns the current variable directly is outside it.
class CommandLineV1Flag final : public absl::CommandLineFlag {
 public:
  CommandLineV1Flag(const char* name, const char* file, const char* help, V1FlagKind kind,
                    void* current_value, void* default_value);

  absl::string_view Name() const override;
  // The registered file name through the library's file-name normaliser.
  std::string Filename() const override;
  std::string Help() const override;
  std::string DefaultValue() const override;
  std::string CurrentValue() const override;

  // What Abseil's own flags do not offer.
  bool IsNotV1Flag() const { return false; }
  bool IsModified() const;
  // True when modified; otherwise whether the validator accepts the default.
  bool DefaultIsValid() const;
  bool HasValidator() const;
  // Installs `validator` (null removes it) unless another non-null one is
  // installed: then a warning, false, and the old one stays.
  bool SetValidator(V1FlagValidator validator) ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // Sets the modified bit when the current value differs from the default
  // (code may have assigned it directly).
  void DetectModification() const;
  // Whether the current value differs from the default, compared as the
  // modified bit's detection compares them (a NaN always differs).
  bool ValueDiffersFromDefault() const;

  V1FlagKind kind() const { return kind_; }
  // "bool", "int32", ... or "" for the unknown type.
  absl::string_view TypeName() const;
  void* current_location() const { return current_; }
  absl::Mutex& lock() const ABSL_LOCK_RETURNED(lock_) { return lock_; }

 private:
  friend class V1FlagState;

  bool ParseFrom(absl::string_view value, absl::flags_internal::FlagSettingMode mode,
                 absl::flags_internal::ValueSource source, std::string& error) override;
  absl::flags_internal::FlagFastTypeId TypeId() const override;
  std::unique_ptr<absl::flags_internal::FlagStateInterface> SaveState() override;
  void Read(void* destination) const override;
  bool IsSpecifiedOnCommandLine() const override;
  bool ValidateInputValue(absl::string_view value) const override;
  void CheckDefaultValueParsingRoundtrip() const override {}

  void DetectModificationLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // Parses `text` into a copy of the default, validates it and on success
  // copies it to `destination` and counts the change.
  bool TrySetValue(void* destination, absl::string_view text, std::string* error)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  bool RunValidator(const void* value) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);

  const char* const name_;
  const char* const file_;
  const absl::flags_internal::FlagOpFn ops_;
  const char* const help_;
  mutable absl::Mutex lock_;
  mutable bool modified_ ABSL_GUARDED_BY(lock_) = false;
  bool on_command_line_ ABSL_GUARDED_BY(lock_) = false;
  void* const default_;
  void* const current_;
  uint64_t change_counter_ ABSL_GUARDED_BY(lock_) = 0;
  V1FlagValidator validator_ ABSL_GUARDED_BY(lock_) = nullptr;
  const V1FlagKind kind_;
};

// A flag as it was, for the library's save and restore.
class V1FlagState final : public absl::flags_internal::FlagStateInterface {
 public:
  V1FlagState(CommandLineV1Flag* flag, uint64_t change_counter, V1FlagValidator validator,
              bool modified, bool on_command_line, void* saved_value);
  ~V1FlagState() override;
  V1FlagState(const V1FlagState&) = delete;
  V1FlagState& operator=(const V1FlagState&) = delete;

  // Puts back the bits; puts back the value, counter and validator when the
  // flag changed since the save, and then logs the restored value.
  void Restore() const override;

 private:
  CommandLineV1Flag* const flag_;
  const uint64_t change_counter_;
  const V1FlagValidator validator_;
  const bool modified_;
  const bool on_command_line_;
  void* const saved_value_;
  const absl::flags_internal::FlagOpFn ops_;
};

}  // namespace base

// ---------------------------------------------------------------------------
// Reading and setting by name. A retired flag counts as absent here.

// False for an empty, unknown or retired name; else the current value's text.
bool GetFlagValueByName(absl::string_view name, std::string* value);

// Parses `value` into the flag with `mode` as a programmatic change. Answers
// "<name> set to <value>\n", or "" when the name is unknown or the value is
// refused (then one "ERROR: " line goes to stderr).
std::string SetFlagValueWithMode(absl::string_view name, absl::string_view value,
                                 FlagSettingMode mode);
std::string SetFlagValue(absl::string_view name, absl::string_view value);

// Whether the command line named the flag; ends the process when the command
// line has not been parsed yet.
bool FlagSpecifiedOnCommandLine(absl::string_view name);

// Abseil's own flags are not V1 flags.
bool IsNotV1Flag(const absl::CommandLineFlag& flag);
bool FlagHasValidator(const absl::CommandLineFlag& flag);

// False when no flag has the name; true for a retired flag; otherwise whether
// the text parses and passes the flag's validator.
bool IsValidFlagValue(absl::string_view name, absl::string_view value);

// Installs a validator on the V1 flag whose current-value variable is at
// `flag`. False (with a warning) when no V1 flag lives there, or when another
// validator is installed already.
bool RegisterValidateFunction(const bool* flag, BoolFlagValidator validator);
bool RegisterValidateFunction(const int32_t* flag, Int32FlagValidator validator);
bool RegisterValidateFunction(const int64_t* flag, Int64FlagValidator validator);
bool RegisterValidateFunction(const uint64_t* flag, Uint64FlagValidator validator);
bool RegisterValidateFunction(const double* flag, DoubleFlagValidator validator);
bool RegisterValidateFunction(const std::string* flag, StringFlagValidator validator);

// ---------------------------------------------------------------------------
// Defining V1 flags.
//
// DEFINE_V1_FLAG(cpp_type, "type name", name, default, "help", "source file")
// defines FLAGS_<name> (the current value) and registers the flag at load.
#define DECLARE_V1_FLAG(cpp_type, name) extern cpp_type FLAGS_##name

#define DEFINE_V1_FLAG(cpp_type, type_name, name, default_value, help, file)             \
  cpp_type FLAGS_##name = default_value;                                                  \
  static cpp_type v1_flag_default_##name = default_value;                                 \
  [[maybe_unused]] static const bool v1_flag_registered_##name =                          \
      (::base::RegisterV1Flag(#name, type_name, help, file, &FLAGS_##name,                 \
                              &v1_flag_default_##name),                                   \
       true)

#endif  // BASE_COMMANDLINEFLAGS_H_
