// Flag values from the environment and the command line, and the store of
// the process's arguments.
//
// Flag errors meant for a user are single "ERROR: " lines on stderr.
#ifndef BASE_COMMANDLINEFLAGS_PARSING_H_
#define BASE_COMMANDLINEFLAGS_PARSING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/strings/string_view.h"

// Typed values of environment variables: the default when the variable is
// unset. A value that does not parse is reported on one "ERROR: " line and
// ends the process with status 1, so these are for programs' own start-up,
// never for a library's load.
bool BoolFromEnvironment(const char* name, bool default_value);
int32_t Int32FromEnvironment(const char* name, int32_t default_value);
int64_t Int64FromEnvironment(const char* name, int64_t default_value);
uint64_t Uint64FromEnvironment(const char* name, uint64_t default_value);
double DoubleFromEnvironment(const char* name, double default_value);
// The variable's text (also when empty); the default when unset.
std::string StringFromEnvironment(const char* name, absl::string_view default_value);

// Writes `message` to stderr and flushes it; never ends the process.
void ReportFlagError(absl::string_view message);
// printf-style; the text is cut to 254 characters.
void ReportFlagErrorf(const char* format, ...) ABSL_PRINTF_ATTRIBUTE(1, 2);

// The argument store, written once. Before that, argument zero is "UNKNOWN"
// and the command line is empty.
void SaveArgumentsOnce(int argc, char** argv);
void SaveArguments(int argc, char** argv);
const std::vector<std::string>& GetArgumentList();
std::string GetCommandLineText();  // the arguments joined by single blanks
std::string GetArgumentZero();
std::string GetProgramPath();
// Sum of the command line's bytes, wrapping at 32 bits.
uint32_t GetCommandLineChecksum();
// Argument zero after its last '/' (or, without '/', its last '\').
std::string GetProgramBaseName();

// Parses the command line through Abseil (which handles --help and the
// like and stops on undefined flags), then leaves only the positional
// arguments, the program first, in the last slots of *argv: *argv points at
// them and *argc counts them.
void ParseFlagsAndMoveArguments(int* argc, char*** argv);

// Parses the command line through Abseil. ParseFlags handles the usage flags
// (--help, --version, ...); ParseNonHelpFlags leaves them pending for a later
// usage handler. Undefined flags stop the process unless
// AllowUnknownFlagsForReparsing was called.
//
// With remove_flags, the positional arguments end up as with
// ParseFlagsAndMoveArguments and the answer is 1. Without, the array keeps
// every entry: argv[0], then the flag arguments in their order, then the
// other positional arguments; the answer is the index of the first of those.
int ParseFlags(int* argc, char*** argv, bool remove_flags);
int ParseNonHelpFlags(int* argc, char*** argv, bool remove_flags);

// From now on undefined flags are skipped by the parsers and forgiven when
// flag text is read.
void AllowUnknownFlagsForReparsing();
bool UnknownFlagsAllowedForReparsing();

#endif  // BASE_COMMANDLINEFLAGS_PARSING_H_
