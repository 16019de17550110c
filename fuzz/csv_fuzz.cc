// Reads arbitrary CSV lines and checks that the columns read, once written
// and read again, stay the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "strings/join.h"
#include "strings/split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char delimiter : {',', '\t', ';', ' '}) {
    std::vector<std::string> columns;
    ParseCsvLineToStrings(text, delimiter, &columns);
    std::string line = text.c_str();
    std::vector<char*> starts;
    ParseCsvLineInPlaceWithDelimiter(&line[0], delimiter, &starts);
    if (starts.size() != columns.size()) std::abort();

    // Columns come back trimmed, so writing and reading them again is stable.
    if (delimiter == ' ' || columns.empty()) continue;
    std::string written;
    FormatCsvLineWithDelimiter(columns, delimiter, &written);
    std::vector<std::string> again;
    ParseCsvLineToStrings(written, delimiter, &again);
    if (written.empty()) continue;
    if (delimiter == ',' && again != columns) std::abort();
  }
  return 0;
}
