// Order-preserving keys: fixed-width big-endian byte strings made from
// numbers so that comparing two keys as unsigned bytes orders them as the
// numbers.
//
//   signed 32/64-bit       the value with its sign bit inverted
//   descending forms       the key of the bitwise complement (larger first)
//   float/double           bits b read as signed: b ^ sign bit when b >= 0,
//                          else -b; +0.0 and -0.0 share a key, negative NaNs
//                          sort first and positive NaNs last
//
// Each encoder either replaces the contents of *key or returns a new string.
#ifndef STRINGS_SERIALIZE_H_
#define STRINGS_SERIALIZE_H_

#include <cstdint>
#include <string>

#include "absl/strings/string_view.h"

void EncodeInt32Key(int32_t value, std::string* key);
std::string EncodeInt32Key(int32_t value);
// REQUIRES: key.size() == 4 (fatal otherwise).
int32_t DecodeInt32Key(absl::string_view key);

void EncodeInt64Key(int64_t value, std::string* key);
std::string EncodeInt64Key(int64_t value);
// REQUIRES: key.size() == 8 (fatal otherwise).
int64_t DecodeInt64Key(absl::string_view key);

void EncodeInt32KeyDescending(int32_t value, std::string* key);
std::string EncodeInt32KeyDescending(int32_t value);
// REQUIRES: key.size() == 4 (fatal otherwise).
int32_t DecodeInt32KeyDescending(absl::string_view key);

void EncodeInt64KeyDescending(int64_t value, std::string* key);
std::string EncodeInt64KeyDescending(int64_t value);
// REQUIRES: key.size() == 8 (fatal otherwise).
int64_t DecodeInt64KeyDescending(absl::string_view key);

void EncodeFloatKey(float value, std::string* key);
std::string EncodeFloatKey(float value);
// REQUIRES: key.size() >= 4; only the first 4 bytes are read.
float DecodeFloatKey(absl::string_view key);

void EncodeDoubleKey(double value, std::string* key);
std::string EncodeDoubleKey(double value);
// REQUIRES: key.size() >= 8; only the first 8 bytes are read.
double DecodeDoubleKey(absl::string_view key);

#endif  // STRINGS_SERIALIZE_H_
