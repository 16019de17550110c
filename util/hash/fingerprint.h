// A 64-bit fingerprint of a byte string, and of a Cord with the same value
// however its bytes are split. Never 0 or 1.
#ifndef UTIL_HASH_FINGERPRINT_H_
#define UTIL_HASH_FINGERPRINT_H_

#include <cstddef>
#include <cstdint>

#include "absl/strings/cord.h"

uint64_t StringFingerprint64(const char* data, size_t length);

// Equals StringFingerprint64 of the Cord's bytes. A long Cord is read piece
// by piece, never flattened.
uint64_t CordFingerprint64(const absl::Cord& cord);

#endif  // UTIL_HASH_FINGERPRINT_H_
