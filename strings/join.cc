/*
 * Builds one CSV line from columns, quoting just those that need it. Both FormatCsvLine forms end
 * in FormatCsvLineWithDelimiter, which assembles the line in a local string and swaps it into the
 * empty output at the end.
 */
#include "strings/join.h"

#include "absl/strings/ascii.h"
#include "base/logging.h"

namespace {

// The column must not be empty, since front() and back() are undefined then; the caller tests that
// first.
bool NeedsQuotes(const std::string& column, char delimiter) {
  return column.find(delimiter) != std::string::npos || column.find('"') != std::string::npos ||
         absl::ascii_isspace(static_cast<unsigned char>(column.front())) ||
         absl::ascii_isspace(static_cast<unsigned char>(column.back()));
}

void AppendQuoted(const std::string& column, std::string* line) {
  line->push_back('"');
  for (const char c : column) {
    if (c == '"') line->push_back('"');
    line->push_back(c);
  }
  line->push_back('"');
}

}  // namespace

void FormatCsvLineWithDelimiter(const std::vector<std::string>& columns, char delimiter,
                                std::string* output) {
  CHECK(output);
  CHECK(output->empty());
  std::string line;
  for (size_t i = 0; i < columns.size(); ++i) {
    // Delimiters go between columns, so {"a", ""} gives "a," and a single empty column gives an
    // empty line.
    if (i > 0) line.push_back(delimiter);
    const std::string& column = columns[i];
    if (!column.empty() && NeedsQuotes(column, delimiter)) {
      AppendQuoted(column, &line);
    } else {
      line += column;
    }
  }
  output->swap(line);
}

void FormatCsvLine(const std::vector<std::string>& columns, std::string* output) {
  FormatCsvLineWithDelimiter(columns, ',', output);
}

std::string FormatCsvLine(const std::vector<std::string>& columns) {
  std::string line;
  FormatCsvLine(columns, &line);
  return line;
}
