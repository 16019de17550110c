// Joining columns into one CSV line.
//
// A column is quoted when it contains the delimiter or '"', or begins or
// ends with white space; inside quotes every '"' is doubled. Empty columns
// stay empty.
//
// Example: {"a", "b,c", "say \"hi\"", " x", ""} -> a,"b,c","say ""hi"""," x",
#ifndef STRINGS_JOIN_H_
#define STRINGS_JOIN_H_

#include <string>
#include <vector>

// REQUIRES: output != nullptr and output is empty (fatal otherwise).
void FormatCsvLineWithDelimiter(const std::vector<std::string>& columns, char delimiter,
                                std::string* output);
// The same with ','.
void FormatCsvLine(const std::vector<std::string>& columns, std::string* output);
std::string FormatCsvLine(const std::vector<std::string>& columns);

#endif  // STRINGS_JOIN_H_
