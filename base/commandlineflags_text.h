// Setting flags from text in the flag-file format.
//
// One setting per line; blank lines and lines starting with '#' are skipped:
//   --name=value     -name=value    (sets the flag)
//   --boolflag       --noboolflag   (true / false)
//   --flagfile=a,b   reads the files a and b in the same format
//   --fromenv=x,y    sets x and y from $FLAGS_x and $FLAGS_y (must exist)
//   --tryfromenv=x   the same, skipping variables that are not set
//   --undefok=x      forgives unknown flags named x (or nox)
// A line that does not start with '-' names programs: the flag lines after
// it (up to the next such line) apply only when one of its blank-separated
// words is this program's path or base name.
//
// Reading is all or nothing: when any setting fails, every flag is put back
// as it was and the errors are written to stderr as "ERROR: " lines.
#ifndef BASE_COMMANDLINEFLAGS_TEXT_H_
#define BASE_COMMANDLINEFLAGS_TEXT_H_

#include <map>
#include <string>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/internal/commandlineflag.h"
#include "absl/strings/string_view.h"
#include "port/file.h"

// The state of one read, nested flag files and environment lists included.
class FlagTextParser {
 public:
  explicit FlagTextParser(absl::flags_internal::ValueSource source) : source_(source) {}

  absl::flags_internal::ValueSource source() const { return source_; }
  // Flag name to error text, ordered by name; an empty text is no error.
  std::map<std::string, std::string>& errors() { return errors_; }
  // Names that the environment lists named but no flag has.
  std::map<std::string, std::string>& undefined_names() { return undefined_names_; }
  // The flag files being read now, outermost first.
  std::vector<orbin::port::FileIdentity>& open_files() { return open_files_; }
  // The flags whose environment values are being applied now.
  std::vector<std::string>& environment_flags() { return environment_flags_; }

 private:
  const absl::flags_internal::ValueSource source_;
  std::map<std::string, std::string> errors_;
  std::map<std::string, std::string> undefined_names_;
  std::vector<orbin::port::FileIdentity> open_files_;
  std::vector<std::string> environment_flags_;
};

// Sets flags from `text`. False (and every flag as it was) when a setting
// failed; with errors_are_fatal the process exits with status 1 instead.
// A --help or --version request left pending by ParseNonHelpFlags is
// served first, and ends the process.
bool ReadFlagsFromText(absl::string_view text, const char* program_name, bool errors_are_fatal);

// The steps of a read; each answers the "<name> set to <value>\n" messages
// of the settings it made.
std::string ProcessFlagText(FlagTextParser* parser, absl::string_view text,
                            absl::string_view source_name);
std::string ProcessOneFlagSetting(FlagTextParser* parser, absl::CommandLineFlag* flag,
                                  absl::string_view value);
std::string ProcessFlagsFromEnvironment(FlagTextParser* parser,
                                        const std::vector<std::string>& names,
                                        bool errors_are_fatal);

#endif  // BASE_COMMANDLINEFLAGS_TEXT_H_
