// The text of an error number, for errno-suffixed log messages.
#ifndef BASE_ERRNO_TEXT_H_
#define BASE_ERRNO_TEXT_H_

#include <string>

// The system's text for `errnum` ("No such file or directory"); "Unknown
// error <n>" for a number it does not know. errno is left as it was.
std::string ErrnoText(int errnum);

#endif  // BASE_ERRNO_TEXT_H_
