// The gamma decoder over arbitrary bytes: it must stay inside the input, end
// with a false result, and every value it reads must encode back to a code
// that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "util/coding/bitcoding.h"
#include "util/coding/coder.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BitDecoder decoder(data, size);
  std::vector<uint32_t> values;
  uint32_t v = 0;
  uint64_t bits_read = 0;
  while (decoder.GetGamma(&v)) {
    Require(v >= 1);
    values.push_back(v);
    bits_read += 2 * (31 - __builtin_clz(v)) + 1;
    Require(bits_read <= 8 * size);
  }

  ByteEncoder bytes;
  BitEncoder encoder(&bytes);
  for (uint32_t value : values) encoder.PutGamma(value);
  encoder.Flush();
  Require(bytes.length() == (bits_read + 7) / 8);
  BitDecoder again(bytes.base(), bytes.length());
  for (uint32_t expected : values) {
    Require(again.GetGamma(&v));
    Require(v == expected);
  }
  return 0;
}
