// Base-128 varints (unsigned LEB128, the protocol-buffer byte form): seven
// value bits per byte, least significant group first, bit 7 set on every byte
// but the last. A 32-bit value takes 1 to 5 bytes, a 64-bit value 1 to 10, a
// 128-bit value 1 to 19, always in the shortest form.
//
// Nibble pairs: two values x and y of one width become one number V of twice
// the width whose byte k is (nibble k of y) * 16 + (nibble k of x), written
// as one varint; x < 16 with y < 8 costs a single byte.
//
// Readers return the position just past what they read, or null when the
// bytes are not a valid varint; outputs are written only on success.
#ifndef UTIL_CODING_VARINT_H_
#define UTIL_CODING_VARINT_H_

#include <cstdint>
#include <string>
#include <utility>

// Lengths of the varint of value: 1 for 0.
int VarintLength32(uint32_t value);
int VarintLength64(uint64_t value);

// Write the varint at p and return the position just past it.
// REQUIRES: room for VarintLength32(value) (or VarintLength64) bytes at p.
char* WriteVarint32(char* p, uint32_t value);
char* WriteVarint64(char* p, uint64_t value);

// Append the varint to *s.
void AppendVarint32(std::string* s, uint32_t value);
void AppendVarint64(std::string* s, uint64_t value);

// Read a varint whose first byte has bit 7 set (callers handle the one-byte
// case themselves). Null when the 5th byte exceeds 15 (or the 10th exceeds 1).
// REQUIRES: 5 (or 10) readable bytes at p, or a valid varint at p.
const char* ReadVarint32MultiByte(const char* p, uint32_t* value);
const char* ReadVarint64MultiByte(const char* p, uint64_t* value);
// The same, given p and its first byte; (null, 0) for an invalid varint.
std::pair<const char*, uint64_t> ReadVarint64MultiBytePair(const char* p, uint64_t first_byte);

// Reads a varint from [p, limit): null when it runs to the limit before it
// ends, or is invalid.
const char* ReadVarint64WithLimit(const char* p, const char* limit, uint64_t* value);

// Given p just past a varint in a buffer starting at base, find its first
// byte: null when p is base, the byte before p has bit 7 set, or no start lies
// within 5 (or 10) bytes.
const char* FindVarint32Start(const char* p, const char* base);
const char* FindVarint64Start(const char* p, const char* base);

// Read the varint that ends just before p, forward from its start; return the
// start, or null when there is none or it is invalid.
const char* ReadVarint32Backward(const char* p, const char* base, uint32_t* value);
const char* ReadVarint64Backward(const char* p, const char* base, uint64_t* value);

// Append the nibble pair (x, y). The signed form takes the bit patterns.
void AppendNibblePair32(std::string* s, uint32_t x, uint32_t y);
void AppendNibblePair32(std::string* s, int32_t x, int32_t y);
// A pair whose high halves are zero is written as the 32-bit pair of its low halves.
void AppendNibblePair64(std::string* s, uint64_t x, uint64_t y);

// Read a nibble pair. The unbounded forms REQUIRE 10 (or 19) readable bytes
// at p, or a valid varint at p.
const char* ReadNibblePair32(const char* p, uint32_t* x, uint32_t* y);
const char* ReadNibblePair32WithLimit(const char* p, const char* limit, uint32_t* x, uint32_t* y);
const char* ReadNibblePair64(const char* p, uint64_t* x, uint64_t* y);
const char* ReadNibblePair64WithLimit(const char* p, const char* limit, uint64_t* x, uint64_t* y);

#endif  // UTIL_CODING_VARINT_H_
