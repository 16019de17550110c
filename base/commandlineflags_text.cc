/*
 * Applies flag settings read from text as one unit. ReadFlagsFromText saves the flags, runs the
 * text through ProcessFlagText and decides at the end whether to keep the result, restore or exit.
 * ProcessFlagText hands each setting to ProcessOneFlagSetting, which for flagfile, fromenv and
 * tryfromenv goes on into files or environment variables, and these lead back to it. All levels
 * share one FlagTextParser, which gathers the errors and holds the two stacks that stop endless
 * recursion.
 */
#include "base/commandlineflags_text.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "absl/flags/flag.h"
#include "absl/flags/internal/parse.h"
#include "absl/flags/internal/private_handle_accessor.h"
#include "absl/flags/internal/registry.h"
#include "absl/flags/reflection.h"
#include "absl/flags/usage.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/commandlineflags_parsing.h"
#include "base/commandlineflags_reporting.h"
#include "base/errno_text.h"
#include "base/logging.h"

namespace {

constexpr absl::string_view kWhiteSpace = " \t\n\v\f\r";

// Every registered flag's state, to put back when a read fails.
class SavedFlagStates {
 public:
  SavedFlagStates() {
    absl::flags_internal::ForEachFlag([this](absl::CommandLineFlag& flag) {
      if (auto state = absl::flags_internal::PrivateHandleAccessor::SaveState(flag)) {
        states_.push_back(std::move(state));
      }
    });
  }

  void RestoreAll() const {
    for (const auto& state : states_) state->Restore();
  }

 private:
  std::vector<std::unique_ptr<absl::flags_internal::FlagStateInterface>> states_;
};

// Program patterns are not supported: only exact names match.
bool MatchPath(absl::string_view, absl::string_view) {
  LOG(INFO) << "MatchPath called when not supported";
  return false;
}

bool NamesThisProgram(absl::string_view word) {
  const std::string zero = GetArgumentZero();
  const std::string base = GetProgramBaseName();
  if (word == zero || word == base) return true;
  MatchPath(word, zero);
  MatchPath(word, base);
  return false;
}

// Reads each file of the current --flagfile list into the parser. A file
// that is already being read (directly or through others) is refused, as
// is one that cannot be read: both are errors of the read, which then puts
// every flag back.
std::string ProcessFlagFiles(FlagTextParser* parser) {
  std::string messages;
  // A copy of the list is needed: a --flagfile line inside one of the files sets this same flag
  // while the loop is still running.
  const std::vector<std::string> files = absl::GetFlag(FLAGS_flagfile);
  for (const std::string& file : files) {
    std::string contents;
    orbin::port::FileIdentity identity;
    const int error = orbin::port::ReadWholeFile(file, &contents, &identity);
    const std::string error_key = absl::StrCat("flagfile ", file);
    if (error != 0) {
      parser->errors()[error_key] = absl::StrCat("ERROR: ", file, ": ", ErrnoText(error), "\n");
      continue;
    }
    std::vector<orbin::port::FileIdentity>& open_files = parser->open_files();
    // The comparison is by file identity, not by name, so dir/./a is found to be dir/a. A file
    // leaves the stack when it is done, so naming it twice in one list is allowed.
    if (std::find(open_files.begin(), open_files.end(), identity) != open_files.end()) {
      parser->errors()[error_key] =
          absl::StrCat("ERROR: flag file '", file, "' includes itself\n");
      continue;
    }
    open_files.push_back(identity);
    messages += ProcessFlagText(parser, contents, file);
    open_files.pop_back();
  }
  return messages;
}

}  // namespace

bool ReadFlagsFromText(absl::string_view text, const char*, bool errors_are_fatal) {
  // Must come before the first setting, since this is the state a failed read goes back to.
  const SavedFlagStates saved;
  FlagTextParser parser(absl::flags_internal::kProgrammaticChange);
  ProcessFlagText(&parser, text, "user-provided string");

  // -1 means that no help or version request is pending. The check comes after the text is
  // processed but before errors are looked at, so a request wins over a bad value.
  const int exit_code = HandleUsageFlagRequests(std::cout, absl::ProgramUsageMessage());
  if (exit_code != -1) std::exit(exit_code);

  std::map<std::string, std::string>& errors = parser.errors();
  const std::map<std::string, std::string>& undefined = parser.undefined_names();
  // Forgiving empties an error text instead of removing the entry, and applies only to names in
  // the undefined list, so a bad value for a known flag still fails the read.
  for (const std::string& name : absl::GetFlag(FLAGS_undefok)) {
    if (undefined.count(name) != 0) errors[name].clear();
    const std::string negated = absl::StrCat("no", name);
    if (undefined.count(negated) != 0) errors[negated].clear();
  }
  if (UnknownFlagsAllowedForReparsing()) {
    for (const auto& entry : undefined) errors[entry.first].clear();
  }

  std::string report;
  for (const auto& entry : errors) report += entry.second;
  if (report.empty()) return true;
  ReportFlagError(report);
  if (errors_are_fatal) std::exit(1);
  saved.RestoreAll();
  return false;
}

std::string ProcessFlagText(FlagTextParser* parser, absl::string_view text,
                            absl::string_view source_name) {
  std::string messages;
  // Starts true so that settings before the first line of program names apply to any program.
  bool relevant = true;
  bool in_name_section = false;
  size_t position = 0;
  while (true) {
    // This also skips newlines, so blank lines vanish here and the line found starts with a
    // non-blank character. Blanks at its end stay and become part of the value.
    position = text.find_first_not_of(kWhiteSpace, position);
    if (position == absl::string_view::npos) break;
    const size_t end = std::min(text.find('\n', position), text.size());
    absl::string_view line = text.substr(position, end - position);
    position = end;
    if (line.empty() || line[0] == '#') continue;

    // Program lines in a row form one section, and a match in any of them makes it relevant. Blank
    // and comment lines between them do not end the section, as they are skipped before
    // in_name_section is cleared.
    if (line[0] != '-') {
      // A line of program names starts a section unless it continues one.
      if (!in_name_section) {
        relevant = false;
        in_name_section = true;
      }
      for (absl::string_view word : absl::StrSplit(line, ' ')) {
        if (relevant) break;
        relevant = NamesThisProgram(word);
      }
      continue;
    }

    in_name_section = false;
    if (!relevant) continue;
    // One or two dashes are taken off; a third stays in the name, so ---x looks for a flag named
    // -x.
    line.remove_prefix(1);
    if (!line.empty() && line[0] == '-') line.remove_prefix(1);
    const size_t equals = line.find('=');
    const absl::string_view key = line.substr(0, equals);
    const bool has_value = equals != absl::string_view::npos;

    if (absl::CommandLineFlag* flag = absl::FindCommandLineFlag(key)) {
      if (has_value) {
        messages += ProcessOneFlagSetting(parser, flag, line.substr(equals + 1));
      } else if (flag->IsOfType<bool>()) {
        messages += ProcessOneFlagSetting(parser, flag, "1");
      }
      continue;
    }
    // Tried after the full name, so a flag whose own name starts with "no" is found first. Text
    // after '=' is ignored here: --nox=1 sets x to false.
    if (absl::StartsWith(key, "no")) {
      absl::CommandLineFlag* negated = absl::FindCommandLineFlag(key.substr(2));
      if (negated != nullptr && negated->IsOfType<bool>()) {
        messages += ProcessOneFlagSetting(parser, negated, "0");
        continue;
      }
    }
    const std::string key_text(key);
    const std::string source_text(source_name);
    // Reported at once but not entered in errors(), so an unknown name on a line does not fail the
    // read.
    ReportFlagErrorf("ERROR: flag '%s' specified in %s does not exist\n", key_text.c_str(),
                     source_text.c_str());
  }
  return messages;
}

std::string ProcessOneFlagSetting(FlagTextParser* parser, absl::CommandLineFlag* flag,
                                  absl::string_view value) {
  std::string error;
  if (!absl::flags_internal::PrivateHandleAccessor::ParseFrom(
          *flag, value, absl::flags_internal::SET_FLAGS_VALUE, parser->source(), error)) {
    if (!flag->IsRetired()) {
      parser->errors()[std::string(flag->Name())] = absl::StrCat("ERROR: ", error, "\n");
    }
    return std::string();
  }
  std::string message = absl::StrCat(flag->Name(), " set to ", flag->CurrentValue(), "\n");
  const absl::string_view name = flag->Name();
  // The named sources are read at once, so their settings override earlier lines and are
  // overridden by later ones.
  if (name == "flagfile") {
    message += ProcessFlagFiles(parser);
  } else if (name == "fromenv") {
    message += ProcessFlagsFromEnvironment(parser, absl::GetFlag(FLAGS_fromenv), true);
  } else if (name == "tryfromenv") {
    message += ProcessFlagsFromEnvironment(parser, absl::GetFlag(FLAGS_tryfromenv), false);
  }
  return message;
}

std::string ProcessFlagsFromEnvironment(FlagTextParser* parser,
                                        const std::vector<std::string>& names,
                                        bool errors_are_fatal) {
  std::string messages;
  for (const std::string& name : names) {
    absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
    if (flag == nullptr) {
      parser->errors()[name] = absl::StrCat(
          "ERROR: ", "Unknown command line flag '", name, "' (via --fromenv or --tryfromenv)\n");
      parser->undefined_names()[name];
      continue;
    }
    const std::string variable = absl::StrCat("FLAGS_", name);
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr) {
      if (errors_are_fatal) {
        parser->errors()[name] = absl::StrCat("ERROR: ", variable, " not found in environment\n");
      }
      continue;
    }
    const absl::string_view text = value;
    // A variable that names itself again, directly or through a list that
    // comes back here, would never end.
    std::vector<std::string>& in_progress = parser->environment_flags();
    if (text == "fromenv" || text == "tryfromenv" ||
        std::find(in_progress.begin(), in_progress.end(), name) != in_progress.end()) {
      parser->errors()[name] =
          absl::StrCat("ERROR: ", "infinite recursion on environment flag '", text, "'\n");
      continue;
    }
    if (flag->IsRetired()) continue;
    // For --tryfromenv=tryfromenv with FLAGS_tryfromenv set to a,tryfromenv, the name is pushed
    // here, the nested call handles a and then finds tryfromenv still in progress.
    in_progress.push_back(name);
    messages += ProcessOneFlagSetting(parser, flag, text);
    in_progress.pop_back();
  }
  return messages;
}
