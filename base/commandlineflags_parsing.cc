/*
 * Keeps a copy of the command line, runs Abseil's parser over it and reorders the caller's argv to
 * match what the parse entry points promise. The arguments are saved first, because the reordering
 * changes argv and the getters should still show the original. Usage flags are handled after the
 * parse and may end the process. Separate helpers read typed defaults from environment variables
 * and write error text to stderr.
 */
#include "base/commandlineflags_parsing.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "absl/container/flat_hash_set.h"
#include "absl/flags/internal/parse.h"
#include "absl/flags/internal/program_name.h"
#include "absl/flags/marshalling.h"
#include "absl/flags/usage.h"
#include "absl/strings/str_join.h"
#include "base/commandlineflags_reporting.h"

namespace {

// Only an unset variable yields the default. One that is set, even to empty text, goes to the
// parser, and text it refuses ends the process with status 1.
template <typename T>
T ValueFromEnvironment(const char* name, T default_value) {
  const char* text = std::getenv(name);
  if (text == nullptr) return default_value;
  T value{};
  std::string error;
  if (absl::ParseFlag(text, &value, &error)) return value;
  ReportFlagErrorf("ERROR: error parsing env variable '%s' with value '%s'%s%s\n", name, text,
                   error.empty() ? "" : "; ", error.c_str());
  std::exit(1);
}

// Until the first save, argument_zero reads "UNKNOWN" and the rest is empty.
struct ArgumentStore {
  std::string argument_zero = "UNKNOWN";
  std::vector<std::string> arguments;
  std::string command_line;
  uint32_t checksum = 0;
  bool saved = false;
};

// Not destroyed, so the getters still work during process exit. No lock guards it; save the
// arguments before other threads read them.
ArgumentStore& Store() {
  static ArgumentStore* const store = new ArgumentStore();
  return *store;
}

bool unknown_flags_allowed = false;

// Leaves the positional arguments in the caller's array as the parse entry
// points promise; answers the index to hand back.
int RearrangeArguments(int* argc, char*** argv, const std::vector<char*>& positional,
                       bool remove_flags) {
  char** array = *argv;
  const int count = *argc;
  const int kept = static_cast<int>(positional.size());
  if (remove_flags) {
    // Packs the kept arguments at the end of the array. With prog --a=1 x --b y, the three kept
    // ones go to slots 2 to 4, *argv advances by 2 and *argc becomes 3. The end stays put, so a
    // null pointer after the last argument still follows it.
    for (int i = 0; i < kept; ++i) array[count - kept + i] = positional[i];
    *argv = array + (count - kept);
    *argc = kept;
    return 1;
  }
  // Positional arguments are told apart by identity: a flag argument may
  // have the same text as one.
  const absl::flat_hash_set<const char*> positional_set(positional.begin(), positional.end());
  // The array is rewritten in place below, so the loop needs an untouched copy to read from.
  const std::vector<char*> original(array, array + count);
  int next = 1;
  for (int i = 1; i < count; ++i) {
    if (!positional_set.contains(original[i])) array[next++] = original[i];
  }
  // Flags come first, then positionals: prog x --a=1 y becomes prog --a=1 x y, and the answer is
  // 2, the index of x. Slot 0 is not touched.
  const int first_positional = next;
  for (int i = 1; i < kept; ++i) array[next++] = positional[i];
  *argc = next;
  return first_positional;
}

// The library's parse; the usage flags it found are then served here (as the
// library would, but finding --helpon's files) and end the process.
std::vector<char*> ParseArguments(int argc, char** argv, bool handle_usage,
                                  absl::flags_internal::OnUndefinedFlag on_undefined) {
  // kIgnoreUsage stops the library from serving the usage flags and exiting before the handling
  // below.
  const std::vector<char*> positional = absl::flags_internal::ParseCommandLineImpl(
      argc, argv, absl::flags_internal::ArgvListAction::kRemoveParsedArgs,
      absl::flags_internal::UsageFlagsAction::kIgnoreUsage, on_undefined);
  if (handle_usage) {
    const int exit_code = HandleUsageFlagRequests(std::cout, absl::ProgramUsageMessage());
    // -1 means that no usage flag asked for an exit; any other number becomes the exit status.
    if (exit_code != -1) std::exit(exit_code);
  }
  return positional;
}

int ParseCommandLine(int* argc, char*** argv, bool remove_flags, bool handle_usage) {
  InstallFlagUsageConfiguration();
  // Must precede RearrangeArguments, which changes the caller's array.
  SaveArgumentsOnce(*argc, *argv);
  const std::vector<char*> positional = ParseArguments(
      *argc, *argv, handle_usage,
      unknown_flags_allowed ? absl::flags_internal::OnUndefinedFlag::kIgnoreUndefined
                            : absl::flags_internal::OnUndefinedFlag::kAbortIfUndefined);
  return RearrangeArguments(argc, argv, positional, remove_flags);
}

}  // namespace

bool BoolFromEnvironment(const char* name, bool default_value) {
  return ValueFromEnvironment(name, default_value);
}
int32_t Int32FromEnvironment(const char* name, int32_t default_value) {
  return ValueFromEnvironment(name, default_value);
}
int64_t Int64FromEnvironment(const char* name, int64_t default_value) {
  return ValueFromEnvironment(name, default_value);
}
uint64_t Uint64FromEnvironment(const char* name, uint64_t default_value) {
  return ValueFromEnvironment(name, default_value);
}
double DoubleFromEnvironment(const char* name, double default_value) {
  return ValueFromEnvironment(name, default_value);
}

// No parsing, so nothing can fail: a variable set to empty text gives an empty string, not the
// default.
std::string StringFromEnvironment(const char* name, absl::string_view default_value) {
  const char* text = std::getenv(name);
  return text == nullptr ? std::string(default_value) : std::string(text);
}

void ReportFlagError(absl::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fflush(stderr);
}

void ReportFlagErrorf(const char* format, ...) {
  char buffer[255];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (written < 0) return;
  // vsnprintf returns the length the whole message would have had. For 300 characters the buffer
  // holds 254 and a terminator, so 254 are written and the rest is cut.
  ReportFlagError(absl::string_view(
      buffer, std::min(static_cast<size_t>(written), sizeof(buffer) - 1)));
}

// The first save wins, so parsing again, or parsing after an explicit SaveArguments, keeps the
// earlier record.
void SaveArgumentsOnce(int argc, char** argv) {
  if (!Store().saved) SaveArguments(argc, argv);
}

// Replaces an earlier record without asking. With argc 0 the old argument_zero stays, while the
// list and the text become empty.
void SaveArguments(int argc, char** argv) {
  ArgumentStore& store = Store();
  store.saved = true;
  if (argc > 0) {
    absl::flags_internal::SetProgramInvocationName(argv[0]);
    store.argument_zero = argv[0];
  }
  store.arguments.assign(argv, argv + argc);
  store.command_line = absl::StrJoin(store.arguments, " ");
  store.checksum = 0;
  // A plain byte sum, wrapping at 32 bits: "a b" gives 97 + 32 + 98 = 227. The cast keeps bytes
  // above 127 from counting as negative where char is signed.
  for (const char c : store.command_line) store.checksum += static_cast<unsigned char>(c);
}

// A reference into the store, so a later SaveArguments changes what the caller sees.
const std::vector<std::string>& GetArgumentList() { return Store().arguments; }
std::string GetCommandLineText() { return Store().command_line; }
std::string GetArgumentZero() { return Store().argument_zero; }
std::string GetProgramPath() { return Store().argument_zero; }
uint32_t GetCommandLineChecksum() { return Store().checksum; }

std::string GetProgramBaseName() {
  const std::string& zero = Store().argument_zero;
  size_t cut = zero.rfind('/');
  // Backslashes count only if there is no slash: "C:\\bin\\tool" gives "tool", but "a/b\\c" gives
  // "b\\c".
  if (cut == std::string::npos) cut = zero.rfind('\\');
  return cut == std::string::npos ? zero : zero.substr(cut + 1);
}

// Aborts on undefined flags even after AllowUnknownFlagsForReparsing, unlike the two entry points
// below.
void ParseFlagsAndMoveArguments(int* argc, char*** argv) {
  InstallFlagUsageConfiguration();
  SaveArgumentsOnce(*argc, *argv);
  const std::vector<char*> positional = ParseArguments(
      *argc, *argv, true, absl::flags_internal::OnUndefinedFlag::kAbortIfUndefined);
  RearrangeArguments(argc, argv, positional, true);
}

int ParseFlags(int* argc, char*** argv, bool remove_flags) {
  return ParseCommandLine(argc, argv, remove_flags, true);
}

int ParseNonHelpFlags(int* argc, char*** argv, bool remove_flags) {
  return ParseCommandLine(argc, argv, remove_flags, false);
}

// Read at the time of each parse, so call it before ParseFlags or ParseNonHelpFlags. Nothing here
// switches it off again.
void AllowUnknownFlagsForReparsing() { unknown_flags_allowed = true; }
bool UnknownFlagsAllowedForReparsing() { return unknown_flags_allowed; }
