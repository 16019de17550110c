// Flag information records, flag listings and this program's help output.
//
// The usage configuration installed into Abseil decides how flag file names
// are shown (NormalizeFlagFileName), which flags --helpshort lists (those of
// the program's main file), which --help and --helppackage list (those of
// the program's package directories) and what --version prints;
// HandleUsageFlagRequests serves those flags.
#ifndef BASE_COMMANDLINEFLAGS_REPORTING_H_
#define BASE_COMMANDLINEFLAGS_REPORTING_H_

#include <iosfwd>
#include <set>
#include <string>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/strings/string_view.h"

// What one flag is and holds.
struct CommandLineFlagInfo {
  std::string name;
  std::string type;  // a V1 type name; "" for Abseil flags and unknown types
  std::string help;
  std::string current_value;
  std::string default_value;
  std::string file_name;  // normalised
  bool has_validator = false;
  // Not given on the command line, and holding the default value; the same
  // for V1 and library flags.
  bool is_default = true;
  const void* value_address = nullptr;  // a V1 flag's current-value variable
};

// False for an empty, unknown or retired name.
bool GetFlagInfo(absl::string_view name, CommandLineFlagInfo* info);
// The same; such a name ends the process.
CommandLineFlagInfo GetFlagInfoOrDie(absl::string_view name);
void FillFlagInfo(const absl::CommandLineFlag& flag, CommandLineFlagInfo* info);

// Appends a record for every flag that is not retired, then sorts the whole
// list (earlier records included) by file name and then by name.
void GetAllFlags(std::vector<CommandLineFlagInfo>* flags);
// "--<name>=<current value>\n" for each flag, in GetAllFlags order.
std::string AllFlagsAsText();

// Installs the configuration below into Abseil's usage reporting.
void InstallFlagUsageConfiguration();

// '\' becomes '/', everything through the last "/varnel3/" and then leading
// slashes are dropped: D:\src\varnel3\base\logging gives base/logging.
std::string NormalizeFlagFileName(absl::string_view file_name);
// Whether `file_name` (by its base name) is <program>.*, <program>-main.* or
// <program>_main.*.
bool IsProgramMainFile(absl::string_view file_name);
// Whether the file lies in one of the program's package directories.
bool ContainsHelppackageFlags(absl::string_view file_name);
// The package directories, computed once: the build target's package and
// the directories of the program's main files.
const std::set<std::string>& GetCandidatePackageDirs();
// The --version text: program name and build stamp.
std::string BuildVersionText();

// The flag library's handling of its usage flags (--help, --helpfull,
// --helpon, --version, ...): prints what they ask for and answers the exit
// status, or -1 when none was given. --helpon=M (the match text "/M.") lists
// the flags of the files named M, whose names here carry no extension
// (base/logging), where the library's own match finds none.
int HandleUsageFlagRequests(std::ostream& out, absl::string_view usage);

// Abseil's help entry for one flag; an unknown name ends the process.
std::string DescribeOneFlag(absl::string_view name);

// Help to standard output; none of them ends the process. An empty usage
// message stands for the program's usage message.
void PrintHelpForMatchOrAll(absl::string_view substring, absl::string_view usage);
void PrintHelpForMatch(absl::string_view substring, absl::string_view usage);
void PrintShortHelp(absl::string_view usage);
void PrintFullHelp(absl::string_view usage);
void PrintFlagsHelp(absl::string_view program_name, absl::string_view filter);
void PrintAllFlagsHelp();

#endif  // BASE_COMMANDLINEFLAGS_REPORTING_H_
