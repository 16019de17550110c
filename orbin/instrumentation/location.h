// A place in the program's source: function, file and line. A small value
// built on the spot from constants and copied freely; it owns no memory.

#ifndef ORBIN_INSTRUMENTATION_LOCATION_H_
#define ORBIN_INSTRUMENTATION_LOCATION_H_

#include <string>

namespace orbin {

struct Location {
  // The text form: file ":" line ":" function, or empty text when the file
  // name is null. Example: "timer.cc:110:Schedule".
  std::string ToString() const;

  const char* function_name;  // static text or null
  const char* file_name;      // static text or null
  int line;                   // 0 means "no line" to the logger
};

}  // namespace orbin

// The location of the code that expands it: the bare function name and the
// base name of the source file.
#define ORBIN_HERE \
  ::orbin::Location { __func__, __FILE_NAME__, __LINE__ }

#endif  // ORBIN_INSTRUMENTATION_LOCATION_H_
