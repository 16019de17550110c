// Decodes arbitrary text as C escape sequences, in place and into a string,
// and checks the backslash escaping of chosen characters round-trips.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "absl/flags/flag.h"
#include "base/logging.h"
#include "strings/escaping.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every bad sequence is logged; the lines would drown the fuzzer.
  absl::SetFlag(&FLAGS_minloglevel, 3);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string decoded = DecodeCEscapes(text);
  std::string in_place = text.substr(0, text.find('\0'));
  const size_t source_length = in_place.size();
  in_place.push_back('\0');
  const int length = DecodeCEscapes(&in_place[0], &in_place[0]);
  if (length < 0 || static_cast<size_t>(length) > source_length) std::abort();
  if (in_place.compare(0, length, decoded) != 0 || in_place[length] != '\0') std::abort();

  const ByteSet chosen(text.substr(0, 3) + "\\");
  std::string escaped;
  EscapeWithBackslash(text, chosen, &escaped);
  std::string restored;
  UndoBackslashEscapes(escaped, chosen, &restored);
  if (restored != text) std::abort();

  std::string loose;
  UndoBackslashEscapes(text, text.empty() ? ',' : text[0], &loose);
  if (loose.size() > text.size()) std::abort();
  const size_t found = FindFirstUnescaped(text, ByteSet(text.substr(0, 2)));
  if (found != std::string::npos && found >= text.size()) std::abort();
  return 0;
}
