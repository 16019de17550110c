/*
 * Turns registered flags into records and listings, and prints this program's help and version
 * text. InstallFlagUsageConfiguration hands Abseil the callbacks that name files and choose which
 * flags each help flag lists. The Print...Help functions that work by mode set Abseil's
 * process-wide help mode and then go through HandleUsageFlagRequests, which sends a --helpon
 * request to PrintModuleHelp and leaves the rest to the library. PrintModuleHelp swaps the
 * installed configuration for the length of one call, so help printing and changes to that
 * configuration must not overlap.
 */
#include "base/commandlineflags_reporting.h"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <tuple>

#include "absl/flags/internal/private_handle_accessor.h"
#include "absl/flags/internal/program_name.h"
#include "absl/flags/internal/registry.h"
#include "absl/flags/internal/usage.h"
#include "absl/flags/reflection.h"
#include "absl/flags/usage.h"
#include "absl/flags/usage_config.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "base/build_stamp.h"
#include "base/commandlineflags.h"
#include "base/logging.h"

namespace {

absl::CommandLineFlag* FindLiveFlag(absl::string_view name) {
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
  return flag == nullptr || flag->IsRetired() ? nullptr : flag;
}

// Everything after the last '/' or '\'.
absl::string_view BaseName(absl::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == absl::string_view::npos ? path : path.substr(slash + 1);
}

// Everything through the last '/' or '\'; empty when there is none.
absl::string_view DirectoryPart(absl::string_view path) {
  // The slash stays in the result so that a prefix comparison ends at a directory boundary:
  // "base/" does not begin "base_x/".
  const size_t slash = path.find_last_of("/\\");
  return slash == absl::string_view::npos ? absl::string_view() : path.substr(0, slash + 1);
}

absl::string_view UsageOrProgramUsage(absl::string_view usage) {
  return usage.empty() ? absl::ProgramUsageMessage() : usage;
}

// Runs the usage handler in `mode` for one call.
void PrintHelpInMode(absl::flags_internal::HelpMode mode, absl::string_view substring,
                     absl::string_view usage) {
  // HandleUsageFlagRequests reads the mode and the match text from the library, so both must be
  // set before it runs.
  absl::flags_internal::SetFlagsHelpMode(mode);
  if (mode == absl::flags_internal::HelpMode::kMatch) {
    absl::flags_internal::SetFlagsHelpMatchSubstr(substring);
  }
  HandleUsageFlagRequests(std::cout, UsageOrProgramUsage(usage));
  // Leaves no request behind that a later usage check would serve again; a mode set before this
  // call is gone too.
  absl::flags_internal::SetFlagsHelpMode(absl::flags_internal::HelpMode::kNone);
}

// The library's match text for --helpon=M is "/M.": the flags of the files
// named M.<ext>.
bool IsModuleMatch(absl::string_view match) {
  // Three characters are the least that leave a name between '/' and '.': "/a." is a module match,
  // "/." is not.
  return match.size() >= 3 && match.front() == '/' && match.back() == '.';
}

// Flag file names carry no extension here; a module match reads each as if
// it had one, so base/logging is in "/logging." and base/logging_x is not.
bool InModuleMatch(absl::string_view file_name, absl::string_view match) {
  // A name that has an extension matches as well, since "base/logging.cc." also contains
  // "/logging."; a name without a directory does not, having no '/'.
  return absl::StrContains(absl::StrCat(file_name, "."), match);
}

// The library's match compares its text with each file name as it stands, so
// a module match is served as a package listing (the same layout) whose
// package, for this one call, is the module.
int PrintModuleHelp(std::ostream& out, absl::string_view match, absl::string_view usage) {
  const absl::FlagsUsageConfig installed = absl::flags_internal::GetUsageConfig();
  absl::FlagsUsageConfig by_module = installed;
  // The callback owns a copy of the text, so it does not depend on the caller's view while the
  // library holds it.
  by_module.contains_helppackage_flags = [match = std::string(match)](absl::string_view file) {
    return InModuleMatch(file, match);
  };
  absl::SetFlagsUsageConfig(by_module);
  absl::flags_internal::SetFlagsHelpMode(absl::flags_internal::HelpMode::kPackage);
  const int exit_code = absl::flags_internal::HandleUsageFlags(out, usage);
  // Mode and configuration both go back to what HandleUsageFlagRequests found; otherwise later
  // --help and --helppackage listings would be filtered by this module.
  absl::flags_internal::SetFlagsHelpMode(absl::flags_internal::HelpMode::kMatch);
  absl::SetFlagsUsageConfig(installed);
  return exit_code;
}

}  // namespace

void FillFlagInfo(const absl::CommandLineFlag& flag, CommandLineFlagInfo* info) {
  info->name = std::string(flag.Name());
  info->help = flag.Help();
  info->file_name = flag.Filename();
  info->current_value = flag.CurrentValue();
  info->default_value = flag.DefaultValue();
  // Callers may reuse a record, so the fields that only a V1 flag fills are reset first; a library
  // flag would otherwise show the previous flag's type and address.
  info->type.clear();
  info->has_validator = false;
  info->value_address = nullptr;
  // For library flags the comparison of the two texts stands; a V1 flag replaces it below with its
  // own answer.
  bool differs_from_default = info->current_value != info->default_value;
  if (const auto* v1_flag = dynamic_cast<const base::CommandLineV1Flag*>(&flag)) {
    v1_flag->DetectModification();
    info->type = std::string(v1_flag->TypeName());
    info->has_validator = v1_flag->HasValidator();
    info->value_address = v1_flag->current_location();
    differs_from_default = v1_flag->ValueDiffersFromDefault();
  }
  // One meaning for every flag: neither given on the command line nor holding
  // another value than its default. The library keeps the modified bit of its
  // own flags to itself, so a V1 flag's bit (which a set to the default value
  // raises too) is not what this reports.
  info->is_default =
      !absl::flags_internal::PrivateHandleAccessor::IsSpecifiedOnCommandLine(flag) &&
      !differs_from_default;
}

bool GetFlagInfo(absl::string_view name, CommandLineFlagInfo* info) {
  const absl::CommandLineFlag* flag = FindLiveFlag(name);
  if (flag == nullptr) return false;
  FillFlagInfo(*flag, info);
  return true;
}

CommandLineFlagInfo GetFlagInfoOrDie(absl::string_view name) {
  CommandLineFlagInfo info;
  if (!GetFlagInfo(name, &info)) LOG(FATAL) << "Flag '" << name << "' does not exist.";
  return info;
}

void GetAllFlags(std::vector<CommandLineFlagInfo>* flags) {
  absl::flags_internal::ForEachFlag([flags](absl::CommandLineFlag& flag) {
    if (flag.IsRetired()) return;
    // The record is added first and filled in place, and only after the retired check, so a
    // skipped flag leaves no empty record.
    flags->emplace_back();
    FillFlagInfo(flag, &flags->back());
  });
  std::sort(flags->begin(), flags->end(),
            [](const CommandLineFlagInfo& a, const CommandLineFlagInfo& b) {
              return std::tie(a.file_name, a.name) < std::tie(b.file_name, b.name);
            });
}

std::string AllFlagsAsText() {
  std::vector<CommandLineFlagInfo> flags;
  GetAllFlags(&flags);
  std::string text;
  for (const CommandLineFlagInfo& flag : flags) {
    absl::StrAppend(&text, "--", flag.name, "=", flag.current_value, "\n");
  }
  return text;
}

// The file-name callback shapes the names that flags report, and GetCandidatePackageDirs keeps
// what it read on its first call, so install this before anything asks for package directories.
void InstallFlagUsageConfiguration() {
  absl::FlagsUsageConfig config;
  config.contains_helpshort_flags = &IsProgramMainFile;
  config.contains_help_flags = &ContainsHelppackageFlags;
  config.contains_helppackage_flags = &ContainsHelppackageFlags;
  config.version_string = &BuildVersionText;
  config.normalize_filename = &NormalizeFlagFileName;
  absl::SetFlagsUsageConfig(config);
}

std::string NormalizeFlagFileName(absl::string_view file_name) {
  std::string normalized(file_name);
  // Comes before the search, because the source root is spelled with '/' and would not be found in
  // a path with backslashes.
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  constexpr absl::string_view kSourceRoot = "/varnel3/";
  // The last root wins. In D:/src/varnel3/base/logging it is found at 6 and is 9 characters long,
  // so the first 15 go and base/logging is left. A name that starts with varnel3/, without a slash
  // before it, is not cut here.
  const size_t root = normalized.rfind(kSourceRoot.data(), std::string::npos, kSourceRoot.size());
  if (root != std::string::npos) normalized.erase(0, root + kSourceRoot.size());
  const size_t first = normalized.find_first_not_of('/');
  return first == std::string::npos ? std::string() : normalized.substr(first);
}

bool IsProgramMainFile(absl::string_view file_name) {
  const absl::string_view base = BaseName(file_name);
  // Held in a local because `program` is a view into it.
  const std::string invocation = absl::flags_internal::ProgramInvocationName();
  const absl::string_view program = BaseName(invocation);
  // The name must be longer than the program's, which also guarantees that rest[0] exists below.
  if (base.size() <= program.size() || base.substr(0, program.size()) != program) return false;
  const absl::string_view rest = base.substr(program.size());
  if (rest[0] == '.') return true;
  // Both markers are six characters. For program prog, prog_main.cc leaves "_main.cc" and matches;
  // prog_main leaves "_main", five characters, and does not; nor does progress.cc, which leaves
  // "ress.cc".
  return rest.size() >= 6 && (rest.substr(0, 6) == "-main." || rest.substr(0, 6) == "_main.");
}

const std::set<std::string>& GetCandidatePackageDirs() {
  // Built on the first call and never freed, so the reference stays valid until the process ends.
  // A program name set later does not change the set.
  static const std::set<std::string>* const dirs = [] {
    auto* found = new std::set<std::string>();
    absl::string_view label = base::BuildTargetLabel();
    if (label.size() >= 2 && label.substr(0, 2) == "//") {
      // For example, //tools/flags:prog becomes tools/flags/; a label without a colon adds
      // nothing.
      label.remove_prefix(2);
      const size_t colon = label.find(':');
      if (colon != absl::string_view::npos) found->insert(absl::StrCat(label.substr(0, colon), "/"));
    }
    absl::flags_internal::ForEachFlag([found](absl::CommandLineFlag& flag) {
      if (flag.IsRetired()) return;
      const std::string file_name = flag.Filename();
      if (IsProgramMainFile(file_name)) found->insert(std::string(DirectoryPart(file_name)));
    });
    return found;
  }();
  return *dirs;
}

bool ContainsHelppackageFlags(absl::string_view file_name) {
  const absl::string_view dir = DirectoryPart(file_name);
  for (const std::string& candidate : GetCandidatePackageDirs()) {
    // A prefix test, so subdirectories count: candidate tools/ accepts tools/sub/x.cc. The
    // candidate's closing slash keeps tools_x/ out, and a directory shorter than the candidate
    // simply compares unequal.
    if (dir.substr(0, candidate.size()) == candidate) return true;
  }
  return false;
}

std::string BuildVersionText() {
  std::string text = absl::StrCat(absl::flags_internal::ShortProgramInvocationName(), "\n",
                                   base::BuiltOn(), "\nBuilt by ", base::BuiltBy(),
                                   "\nBuilt as ", base::BuildTargetLabel());
  // This line and the build label appear only when the stamp has them, so their places in the text
  // are not fixed.
  if (!base::BuiltFrom().empty()) absl::StrAppend(&text, "\nBuilt from ", base::BuiltFrom());
  if (!base::BuildLabel().empty()) absl::StrAppend(&text, "\nBuild label: ", base::BuildLabel());
  absl::StrAppend(&text, "\nBuild tool: ", base::BuildTool(), "\nBuild target ",
                  base::BuildTargetPath(), "\nBuilt with --verifiable=",
                  base::BuiltVerifiable() ? "true" : "false",
                  "\nBuild FDO type: ", base::BuildFdoType(),
                  "\nBuild LTO type: ", base::BuildLtoType(),
                  "\nNo package version information is available for this build.\n");
  return text;
}

int HandleUsageFlagRequests(std::ostream& out, absl::string_view usage) {
  // Only a match text of the form "/M." is taken over; other match texts and modes go to the
  // library unchanged.
  if (absl::flags_internal::GetFlagsHelpMode() == absl::flags_internal::HelpMode::kMatch) {
    const std::string match = absl::flags_internal::GetFlagsHelpMatchSubstr();
    if (IsModuleMatch(match)) return PrintModuleHelp(out, match, usage);
  }
  return absl::flags_internal::HandleUsageFlags(out, usage);
}

std::string DescribeOneFlag(absl::string_view name) {
  // Looks the name up directly, without FindLiveFlag's test for retired flags, so only a name that
  // is not found ends the process.
  const absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
  if (flag == nullptr) LOG(FATAL) << "Flag '" << name << "' does not exist.";
  std::ostringstream out;
  absl::flags_internal::FlagHelp(out, *flag);
  return out.str();
}

void PrintHelpForMatchOrAll(absl::string_view substring, absl::string_view usage) {
  PrintHelpInMode(absl::flags_internal::HelpMode::kMatch, substring, usage);
}

// A substring shaped like "/logging." is served as a module listing, because the call goes through
// HandleUsageFlagRequests.
void PrintHelpForMatch(absl::string_view substring, absl::string_view usage) {
  PrintHelpInMode(absl::flags_internal::HelpMode::kMatch, substring, usage);
}

void PrintShortHelp(absl::string_view usage) {
  PrintHelpInMode(absl::flags_internal::HelpMode::kShort, "", usage);
}

void PrintFullHelp(absl::string_view usage) {
  PrintHelpInMode(absl::flags_internal::HelpMode::kFull, "", usage);
}

// Calls the library's listing directly, so the help mode is neither read nor changed, unlike in
// the functions above.
void PrintFlagsHelp(absl::string_view, absl::string_view filter) {
  absl::flags_internal::FlagsHelp(std::cout, filter, absl::flags_internal::HelpFormat::kHumanReadable,
                                  absl::ProgramUsageMessage());
}

void PrintAllFlagsHelp() { PrintFlagsHelp("", ""); }
