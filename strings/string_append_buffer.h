// A stream buffer that appends everything written through it to a string.
//
// Example:
//   std::string out;
//   StringAppendBuffer buffer(&out);
//   std::ostream(&buffer) << "n=" << 3;  // out == "n=3"
#ifndef STRINGS_STRING_APPEND_BUFFER_H_
#define STRINGS_STRING_APPEND_BUFFER_H_

#include <streambuf>
#include <string>

class StringAppendBuffer : public std::streambuf {
 public:
  // REQUIRES: target outlives the buffer.
  explicit StringAppendBuffer(std::string* target) : target_(target) {}

 protected:
  // Appends c unless it is end-of-file; reports 1 either way.
  int_type overflow(int_type c) override;
  // Appends the n bytes and reports n.
  std::streamsize xsputn(const char* data, std::streamsize n) override;

 private:
  std::string* const target_;
};

#endif  // STRINGS_STRING_APPEND_BUFFER_H_
