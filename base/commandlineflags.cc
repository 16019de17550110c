/*
 * Connects plain global variables to Abseil's flag registry. The type name given at registration
 * picks a V1FlagKind, which selects both the FlagOps that clone, parse, print and copy the untyped
 * storage and the signature a validator is called through. A flag is entered in the registry, for
 * lookup by name, and in a hash table keyed by the address of its current variable, which is how
 * validators reach it; a validator can therefore be installed only after its flag is registered.
 * New text is tried on a scratch copy and reaches the variable only once it parses and validates.
 * SaveState hands a copy of the value and the bits to a V1FlagState, which can put them back.
 */
#include "base/commandlineflags.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/internal/parse.h"
#include "absl/flags/internal/private_handle_accessor.h"
#include "absl/flags/internal/registry.h"
#include "absl/flags/reflection.h"
#include "absl/flags/usage_config.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"

namespace base {

// Refusing here makes TrySetValue fail at the parse step, before a validator could be asked about
// a value of unknown type.
bool AbslParseFlag(absl::string_view, UnknownType*, std::string*) { return false; }
std::string AbslUnparseFlag(const UnknownType&) { return std::string(); }

namespace {

using absl::flags_internal::FlagOpFn;

// OpsOf, TypeName and RegisterV1Flag search the table of these rows. A new type needs a row there
// and also a case in ValuesDiffer and in RunValidator.
struct V1FlagType {
  const char* name;
  V1FlagKind kind;
  FlagOpFn ops;
};

// The library's own per-type tables, so V1 flags and Abseil flags of one
// type report the same type identity.
constexpr V1FlagType kV1FlagTypes[] = {
    {"bool", V1FlagKind::kBool, &absl::flags_internal::FlagOps<bool>},
    {"int32", V1FlagKind::kInt32, &absl::flags_internal::FlagOps<int32_t>},
    {"int64", V1FlagKind::kInt64, &absl::flags_internal::FlagOps<int64_t>},
    {"uint64", V1FlagKind::kUint64, &absl::flags_internal::FlagOps<uint64_t>},
    {"double", V1FlagKind::kDouble, &absl::flags_internal::FlagOps<double>},
    {"string", V1FlagKind::kString, &absl::flags_internal::FlagOps<std::string>},
};

FlagOpFn OpsOf(V1FlagKind kind) {
  for (const V1FlagType& type : kV1FlagTypes) {
    if (type.kind == kind) return type.ops;
  }
  // kUnknown has no row and ends up here. UnknownType is a single char, so cloning such a flag's
  // storage touches one byte, whatever the variable really is.
  return &absl::flags_internal::FlagOps<UnknownType>;
}

// Both pointers must point to live objects of type T; the caller's kind is the only evidence of
// that.
template <typename T>
bool Differ(const void* a, const void* b) {
  return *static_cast<const T*>(a) != *static_cast<const T*>(b);
}

// NaN differs from everything, itself included.
bool ValuesDiffer(V1FlagKind kind, const void* a, const void* b) {
  // Strings compare by content, and 0.0 equals -0.0, so assigning the one over the other does not
  // count as a modification.
  switch (kind) {
    case V1FlagKind::kBool:
      return Differ<bool>(a, b);
    case V1FlagKind::kInt32:
      return Differ<int32_t>(a, b);
    case V1FlagKind::kInt64:
      return Differ<int64_t>(a, b);
    case V1FlagKind::kUint64:
      return Differ<uint64_t>(a, b);
    case V1FlagKind::kDouble:
      return Differ<double>(a, b);
    case V1FlagKind::kString:
      return Differ<std::string>(a, b);
    // Storage of unknown type can't be compared, so detection leaves such a flag unmodified.
    case V1FlagKind::kUnknown:
      return false;
  }
  return false;
}

// Lookup of a flag by the address of its current-value variable: a fixed
// number of buckets, each a list that grows by a quarter when full.
constexpr size_t kAddressIndexBuckets = 163;

// Entries are only added, and the flags are not deleted, so a pointer found in a bucket stays
// usable after the mutex is released.
struct V1FlagAddressIndex {
  absl::Mutex mutex;
  std::vector<CommandLineV1Flag*> buckets[kAddressIndexBuckets] ABSL_GUARDED_BY(mutex);
};

// Built on first use, because flags register from load-time initialisers whose order across source
// files is unspecified. It is not destroyed, so lookups during process exit still find it.
V1FlagAddressIndex& AddressIndex() {
  static V1FlagAddressIndex* const index = new V1FlagAddressIndex();
  return *index;
}

// Address 4096 lands in bucket 21 (4096 - 25 * 163), and 4104 in bucket 29. As 163 is prime,
// addresses a multiple of 8 apart can still reach all the buckets.
size_t BucketOf(const void* address) {
  return reinterpret_cast<uintptr_t>(address) % kAddressIndexBuckets;
}

void AddToAddressIndex(CommandLineV1Flag* flag) {
  V1FlagAddressIndex& index = AddressIndex();
  absl::MutexLock lock(&index.mutex);
  std::vector<CommandLineV1Flag*>& bucket = index.buckets[BucketOf(flag->current_location())];
  if (bucket.size() == bucket.capacity()) {
    // Size 2 grows to 3, 4 to 5, and 6 to 8 (7.5 rounded up). Sizes 0 and 1 yield 0 and 1, which
    // is no growth, so there push_back enlarges the vector by itself.
    const size_t grown = (bucket.size() * 5 + 2) / 4;  // size * 1.25, rounded half up
    if (grown > bucket.size()) bucket.reserve(grown);
  }
  bucket.push_back(flag);
}

// Different addresses can share a bucket, hence the full comparison. Only the start of a
// current-value variable matches; the address of the default is not indexed.
CommandLineV1Flag* FindByAddress(const void* address) {
  V1FlagAddressIndex& index = AddressIndex();
  absl::MutexLock lock(&index.mutex);
  for (CommandLineV1Flag* flag : index.buckets[BucketOf(address)]) {
    if (flag->current_location() == address) return flag;
  }
  return nullptr;
}

bool RegisterValidatorAt(const void* address, V1FlagValidator validator) {
  CommandLineV1Flag* flag = FindByAddress(address);
  if (flag == nullptr) {
    LOG(WARNING) << "Ignoring RegisterValidateFunction() for flag address " << address
                 << ": no flag found at that address";
    return false;
  }
  // SetValidator expects its caller to hold the flag's lock. The index mutex was released when
  // FindByAddress returned, so the two are not held together and can't deadlock by order.
  absl::MutexLock lock(&flag->lock());
  return flag->SetValidator(validator);
}

// A function pointer survives a cast to another function pointer type and back, but calling it
// through the wrong type is undefined. The erased form is therefore only stored and compared until
// TypedValidator restores the type.
template <typename Validator>
V1FlagValidator ErasedValidator(Validator validator) {
  return reinterpret_cast<V1FlagValidator>(validator);
}

template <typename Validator>
Validator TypedValidator(V1FlagValidator validator) {
  return reinterpret_cast<Validator>(validator);
}

// Retired flags stay in the registry so that old command lines still parse; here they are turned
// into null.
absl::CommandLineFlag* FindLiveFlag(absl::string_view name) {
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
  return flag == nullptr || flag->IsRetired() ? nullptr : flag;
}

}  // namespace

// `type_name` must describe the real C++ type of both variables, since the kind derived from it
// decides how the void pointers are read and written. Both variables must live as long as the
// process, as the flag keeps using them in place.
void RegisterV1Flag(const char* name, const char* type_name, const char* help, const char* file,
                    void* current_value, void* default_value) {
  absl::string_view type = type_name;
  const size_t colon = type.rfind(':');
  // Keeps what follows the last colon: "std::string" becomes "string", while "int32" has no colon
  // and is used whole.
  if (colon != absl::string_view::npos) type.remove_prefix(colon + 1);
  V1FlagKind kind = V1FlagKind::kUnknown;
  for (const V1FlagType& known : kV1FlagTypes) {
    if (type == known.name) kind = known.kind;
  }
  // The flag is registered all the same, so its name is known; its value prints as empty text and
  // refuses any new text.
  if (kind == V1FlagKind::kUnknown) LOG(ERROR) << "Unknown flag type '" << type << "'";
  // Not freed, because the registry and the address index both go on pointing to it.
  auto* flag = new CommandLineV1Flag(name, file, help == nullptr ? "" : help, kind, current_value,
                                     default_value);
  absl::flags_internal::RegisterCommandLineFlag(*flag, nullptr);
  AddToAddressIndex(flag);
}

// ---------------------------------------------------------------------------
// CommandLineV1Flag

CommandLineV1Flag::CommandLineV1Flag(const char* name, const char* file, const char* help,
                                     V1FlagKind kind, void* current_value, void* default_value)
    : name_(name),
      file_(file),
      ops_(OpsOf(kind)),
      help_(help),
      default_(default_value),
      current_(current_value),
      kind_(kind) {}

absl::string_view CommandLineV1Flag::Name() const { return name_; }

std::string CommandLineV1Flag::Filename() const {
  return absl::flags_internal::GetUsageConfig().normalize_filename(file_);
}

std::string CommandLineV1Flag::Help() const { return help_; }

// Locked because ParseFrom with SET_FLAGS_DEFAULT may be rewriting the default variable.
std::string CommandLineV1Flag::DefaultValue() const {
  absl::MutexLock lock(&lock_);
  return absl::flags_internal::Unparse(ops_, default_);
}

// Reads the variable itself, so a value that code assigned directly shows up here without prior
// detection.
std::string CommandLineV1Flag::CurrentValue() const {
  absl::MutexLock lock(&lock_);
  return absl::flags_internal::Unparse(ops_, current_);
}

absl::string_view CommandLineV1Flag::TypeName() const {
  for (const V1FlagType& type : kV1FlagTypes) {
    if (type.kind == kind_) return type.name;
  }
  return "";
}

// Reports the stored bit only. Call DetectModification first if a direct assignment should count
// too.
bool CommandLineV1Flag::IsModified() const {
  absl::MutexLock lock(&lock_);
  return modified_;
}

// The validator runs with lock_ held, here as in TrySetValue and ValidateInputValue. absl::Mutex
// is not reentrant, so a validator must not read or set its own flag by name; that would deadlock.
bool CommandLineV1Flag::DefaultIsValid() const {
  absl::MutexLock lock(&lock_);
  return modified_ || RunValidator(default_);
}

bool CommandLineV1Flag::HasValidator() const {
  absl::MutexLock lock(&lock_);
  return validator_ != nullptr;
}

// Installing a validator does not check the value the flag already has; it applies to later sets
// and to explicit checks. Installing the same one twice succeeds and changes nothing.
bool CommandLineV1Flag::SetValidator(V1FlagValidator validator) {
  if (validator == validator_) return true;
  if (validator == nullptr || validator_ == nullptr) {
    validator_ = validator;
    // Counted as a change so that Restore acts even when only the validator was added or removed
    // since the save.
    ++change_counter_;
    return true;
  }
  ABSL_INTERNAL_LOG(WARNING, absl::StrCat("Ignoring SetValidator() for flag '", name_,
                                          "': validate-fn already registered"));
  return false;
}

void CommandLineV1Flag::DetectModification() const {
  absl::MutexLock lock(&lock_);
  DetectModificationLocked();
}

// Compares afresh and leaves the modified bit alone, so the answer can be false for a flag that
// was modified and later set back to its default.
bool CommandLineV1Flag::ValueDiffersFromDefault() const {
  absl::MutexLock lock(&lock_);
  return ValuesDiffer(kind_, current_, default_);
}

// Only ever sets the bit. If code assigns 7 over a default of 3, detection runs, and code then
// assigns 3 again, the flag remains modified. It is const because the bit is mutable, which lets
// const readers trigger detection.
void CommandLineV1Flag::DetectModificationLocked() const {
  if (!modified_ && ValuesDiffer(kind_, current_, default_)) modified_ = true;
}

bool CommandLineV1Flag::RunValidator(const void* value) const {
  if (validator_ == nullptr) return true;
  // `value` must have the type that kind_ names; the same kind selects the signature the erased
  // validator had when it was registered.
  switch (kind_) {
    case V1FlagKind::kBool:
      return TypedValidator<BoolFlagValidator>(validator_)(name_, *static_cast<const bool*>(value));
    case V1FlagKind::kInt32:
      return TypedValidator<Int32FlagValidator>(validator_)(name_, *static_cast<const int32_t*>(value));
    case V1FlagKind::kInt64:
      return TypedValidator<Int64FlagValidator>(validator_)(name_, *static_cast<const int64_t*>(value));
    case V1FlagKind::kUint64:
      return TypedValidator<Uint64FlagValidator>(validator_)(name_, *static_cast<const uint64_t*>(value));
    case V1FlagKind::kDouble:
      return TypedValidator<DoubleFlagValidator>(validator_)(name_, *static_cast<const double*>(value));
    case V1FlagKind::kString:
      return TypedValidator<StringFlagValidator>(validator_)(name_,
                                                      *static_cast<const std::string*>(value));
    case V1FlagKind::kUnknown:
      break;
  }
  // Reached only when a validator was attached to a flag of unknown type, for which there is no
  // signature to call. The fatal log ends the process.
  ABSL_INTERNAL_LOG(FATAL, absl::StrCat("Flag '", name_,
                                        "' of encapsulated type should not have a validator"));
  return false;
}

// All or nothing: on failure `destination`, the counter and the modified bit stay as they were,
// and only `error` is written. Parsing "abc" for an int32 flag gives "Illegal value 'abc'
// specified for int32 flag 'retries'", followed by the parser's reason if it has one.
bool CommandLineV1Flag::TrySetValue(void* destination, absl::string_view text,
                                    std::string* error) {
  // Cloning the default yields a constructed object of the right type for Parse to overwrite; raw
  // memory would not do for a std::string.
  void* scratch = absl::flags_internal::Clone(ops_, default_);
  std::string parse_error;
  bool accepted = false;
  if (!absl::flags_internal::Parse(ops_, text, scratch, &parse_error)) {
    const absl::string_view type = TypeName();
    *error = absl::StrCat("Illegal value '", text, "' specified for",
                          type.empty() ? "" : absl::StrCat(" ", type), " flag '", name_, "'",
                          parse_error.empty() ? "" : absl::StrCat("; ", parse_error));
  } else if (!RunValidator(scratch)) {
    *error = absl::StrCat("Failed validation of new value '",
                          absl::flags_internal::Unparse(ops_, scratch), "' for flag '", name_,
                          "'");
  } else {
    // Lets a V1FlagState saved earlier notice this set, even if the new value equals the old one.
    ++change_counter_;
    absl::flags_internal::Copy(ops_, scratch, destination);
    accepted = true;
  }
  // Runs on all three outcomes, so the scratch copy is released after a refusal too.
  absl::flags_internal::Delete(ops_, scratch);
  return accepted;
}

bool CommandLineV1Flag::ParseFrom(absl::string_view value,
                                  absl::flags_internal::FlagSettingMode mode,
                                  absl::flags_internal::ValueSource source, std::string& error) {
  absl::MutexLock lock(&lock_);
  // Must come before the mode is acted on. With default 3 and 7 assigned directly,
  // SET_FLAGS_DEFAULT with "5" gives default 5 and keeps 7; without this step the bit would still
  // be clear and the 7 would be overwritten.
  DetectModificationLocked();
  switch (mode) {
    case SET_FLAGS_DEFAULT: {
      const bool accepted = TrySetValue(default_, value, &error);
      // An unmodified flag follows its default: from 3 and 3, "5" leads to 5 and 5. Without the
      // copy, the next detection would see a difference and mark the flag modified.
      if (accepted && !modified_) absl::flags_internal::Copy(ops_, default_, current_);
      return accepted;
    }
    case SET_FLAG_IF_DEFAULT:
      // A modified flag keeps its value and the call succeeds; the text is not even parsed.
      if (modified_) return true;
      if (!TrySetValue(current_, value, &error)) return false;
      modified_ = true;
      return true;
    case SET_FLAGS_VALUE:
      if (!TrySetValue(current_, value, &error)) return false;
      modified_ = true;
      // Only a value from the command line sets this bit; SetFlagValue passes kProgrammaticChange
      // and leaves it as it is.
      if (source == absl::flags_internal::kCommandLine) on_command_line_ = true;
      return true;
  }
  return false;
}

absl::flags_internal::FlagFastTypeId CommandLineV1Flag::TypeId() const {
  return absl::flags_internal::FastTypeId(ops_);
}

// The clone passes into the ownership of the V1FlagState, whose destructor deletes it with the
// same ops.
std::unique_ptr<absl::flags_internal::FlagStateInterface> CommandLineV1Flag::SaveState() {
  absl::MutexLock lock(&lock_);
  return std::make_unique<V1FlagState>(this, change_counter_, validator_, modified_,
                                       on_command_line_,
                                       absl::flags_internal::Clone(ops_, current_));
}

// `destination` must be raw storage of the flag's type: the value is copy-constructed there, not
// assigned over an existing object.
void CommandLineV1Flag::Read(void* destination) const {
  absl::ReaderMutexLock lock(&lock_);
  absl::flags_internal::CopyConstruct(ops_, current_, destination);
}

bool CommandLineV1Flag::IsSpecifiedOnCommandLine() const {
  absl::MutexLock lock(&lock_);
  return on_command_line_;
}

// A dry run of TrySetValue: same scratch copy and same checks, but nothing is stored and the error
// text is dropped. The validator is asked only if the text parses.
bool CommandLineV1Flag::ValidateInputValue(absl::string_view value) const {
  absl::MutexLock lock(&lock_);
  void* scratch = absl::flags_internal::Clone(ops_, default_);
  std::string error;
  const bool valid =
      absl::flags_internal::Parse(ops_, value, scratch, &error) && RunValidator(scratch);
  absl::flags_internal::Delete(ops_, scratch);
  return valid;
}

// ---------------------------------------------------------------------------
// V1FlagState

V1FlagState::V1FlagState(CommandLineV1Flag* flag, uint64_t change_counter,
                         V1FlagValidator validator, bool modified, bool on_command_line,
                         void* saved_value)
    : flag_(flag),
      change_counter_(change_counter),
      validator_(validator),
      modified_(modified),
      on_command_line_(on_command_line),
      saved_value_(saved_value),
      ops_(flag->ops_) {}

V1FlagState::~V1FlagState() { absl::flags_internal::Delete(ops_, saved_value_); }

void V1FlagState::Restore() const {
  bool value_restored = false;
  {
    absl::MutexLock lock(&flag_->lock_);
    // The bits are put back in any case, even when the value needs no restoring.
    flag_->modified_ = modified_;
    flag_->on_command_line_ = on_command_line_;
    // The counter reveals sets made through this class; the comparison reveals direct assignments,
    // which do not move the counter.
    if (flag_->change_counter_ != change_counter_ ||
        ValuesDiffer(flag_->kind_, flag_->current_, saved_value_)) {
      absl::flags_internal::Copy(ops_, saved_value_, flag_->current_);
      // The counter moves on, not back to the saved number, so another state saved in the meantime
      // still sees a change.
      ++flag_->change_counter_;
      flag_->SetValidator(validator_);
      value_restored = true;
    }
  }
  if (!value_restored) return;
  // CurrentValue and ValidateInputValue take the flag's lock themselves, so they have to run after
  // the block above has released it. A failed validation is only logged; the restored value stays.
  const std::string current = flag_->CurrentValue();
  if (!flag_->ValidateInputValue(current)) {
    LOG(WARNING) << "Saved value " << current << " did not pass validation for flag "
                 << flag_->Name();
  }
  LOG(INFO) << "Restore saved value of " << flag_->Name() << " to: " << current;
}

}  // namespace base

// ---------------------------------------------------------------------------
// By name.

bool GetFlagValueByName(absl::string_view name, std::string* value) {
  // `value` is written only when a live flag is found; otherwise the caller's string is left
  // alone.
  const absl::CommandLineFlag* flag = base::FindLiveFlag(name);
  if (flag == nullptr) return false;
  *value = flag->CurrentValue();
  return true;
}

// The answer quotes the current value, which need not be `value`: a modified flag at 7, given "5"
// with SET_FLAG_IF_DEFAULT or SET_FLAGS_DEFAULT, answers "retries set to 7\n".
std::string SetFlagValueWithMode(absl::string_view name, absl::string_view value,
                                 FlagSettingMode mode) {
  absl::CommandLineFlag* flag = base::FindLiveFlag(name);
  if (flag == nullptr) return std::string();
  std::string error;
  if (!absl::flags_internal::PrivateHandleAccessor::ParseFrom(
          *flag, value, mode, absl::flags_internal::kProgrammaticChange, error)) {
    // The false argument marks the error as not fatal, so the process carries on.
    absl::flags_internal::ReportUsageError(error, false);
    return std::string();
  }
  return absl::StrCat(flag->Name(), " set to ", flag->CurrentValue(), "\n");
}

std::string SetFlagValue(absl::string_view name, absl::string_view value) {
  return SetFlagValueWithMode(name, value, SET_FLAGS_VALUE);
}

bool FlagSpecifiedOnCommandLine(absl::string_view name) {
  return absl::flags_internal::WasPresentOnCommandLine(name);
}

bool IsNotV1Flag(const absl::CommandLineFlag& flag) {
  // The registry hands out both sorts of flag as absl::CommandLineFlag, so the dynamic type is
  // what tells them apart.
  return dynamic_cast<const base::CommandLineV1Flag*>(&flag) == nullptr;
}

bool FlagHasValidator(const absl::CommandLineFlag& flag) {
  const auto* v1_flag = dynamic_cast<const base::CommandLineV1Flag*>(&flag);
  return v1_flag != nullptr && v1_flag->HasValidator();
}

bool IsValidFlagValue(absl::string_view name, absl::string_view value) {
  // Looks the flag up directly, because FindLiveFlag would hide the difference between a retired
  // flag and an unknown one.
  const absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
  if (flag == nullptr) return false;
  if (flag->IsRetired()) return true;
  return absl::flags_internal::PrivateHandleAccessor::ValidateInputValue(*flag, value);
}

// The overloads tie the validator's signature to the variable's type at compile time, before
// ErasedValidator drops it.
bool RegisterValidateFunction(const bool* flag, BoolFlagValidator validator) {
  return base::RegisterValidatorAt(flag, base::ErasedValidator(validator));
}
bool RegisterValidateFunction(const int32_t* flag, Int32FlagValidator validator) {
  return base::RegisterValidatorAt(flag, base::ErasedValidator(validator));
}
bool RegisterValidateFunction(const int64_t* flag, Int64FlagValidator validator) {
  return base::RegisterValidatorAt(flag, base::ErasedValidator(validator));
}
bool RegisterValidateFunction(const uint64_t* flag, Uint64FlagValidator validator) {
  return base::RegisterValidatorAt(flag, base::ErasedValidator(validator));
}
bool RegisterValidateFunction(const double* flag, DoubleFlagValidator validator) {
  return base::RegisterValidatorAt(flag, base::ErasedValidator(validator));
}
bool RegisterValidateFunction(const std::string* flag, StringFlagValidator validator) {
  return base::RegisterValidatorAt(flag, base::ErasedValidator(validator));
}
