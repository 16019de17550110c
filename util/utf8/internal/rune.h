// UTF-8 runes: conversion between UTF-8 bytes and code points, measuring and
// searching UTF-8 strings and 0-terminated rune strings, and the Unicode
// (6.1) classes and simple case mappings of single runes.
//
// Bytes are taken as unsigned. Surrogate code points (U+D800 to U+DFFF) pass
// through decoding and encoding like any other rune. Undecodable input
// decodes to kRuneError; unencodable runes encode as kRuneError.

#ifndef UTIL_UTF8_INTERNAL_RUNE_H_
#define UTIL_UTF8_INTERNAL_RUNE_H_

#include <cstdint>

typedef int32_t Rune;

enum : Rune {
  kRuneError = 0xFFFD,  // produced for undecodable input
  kRuneSelf = 0x80,     // runes below it are one byte
  kRuneMax = 0x10FFFF,
};
enum : int { kUtfMax = 4 };  // bytes of the longest encoding

// Decoding, encoding, measuring.

// Decodes one rune from a 0-terminated string; returns the bytes consumed,
// 1 to 4. Never reads past the first byte that fails the continuation test.
int DecodeRune(Rune* rune_out, const char* bytes);
// The same within `length` bytes; returns 0 (with kRuneError) when length <= 0
// or when the bytes present are a proper prefix of a sequence.
int DecodeRuneBounded(Rune* rune_out, const char* bytes, int length);
// DecodeRuneBounded, true unless it gave kRuneError for bad input (a genuine
// encoded U+FFFD, 3 bytes, is valid).
bool DecodeValidRune(const char* bytes, int length, Rune* rune_out, int* consumed_out);
// REQUIRES: bytes_out has room for kUtfMax bytes. Returns the bytes written.
int EncodeRune(char* bytes_out, const Rune* rune);
// What EncodeRune would write: 1 to 4.
int RuneLength(Rune rune);
// The sum of RuneLength over `count` runes; 0 when count <= 0.
int RunesLength(const Rune* runes, int count);
// Whether the first `length` bytes hold a whole rune (by the lead byte only).
bool IsFullRune(const char* bytes, int length);

// 0-terminated rune strings; runes compare as signed 32-bit values.

int RuneStringLength(const Rune* s);
Rune* RuneStringCopy(Rune* dst, const Rune* src);
// Copies at most n runes, padding with 0 after src's terminator; writes no
// terminator when src is longer than n.
Rune* RuneStringCopyN(Rune* dst, const Rune* src, int n);
// Copies into [dst, end), always terminated; returns the slot after the 0
// copied, or the terminator written into the last slot when src was cut.
Rune* RuneStringCopyToEnd(Rune* dst, Rune* end, const Rune* src);
Rune* RuneStringAppend(Rune* dst, const Rune* src);
// REQUIRES: dst has room for n + 1 more runes.
Rune* RuneStringAppendN(Rune* dst, const Rune* src, int n);
int RuneStringCompare(const Rune* a, const Rune* b);
int RuneStringCompareN(const Rune* a, const Rune* b, int n);
const Rune* RuneStringFind(const Rune* s, Rune c);
const Rune* RuneStringFindLast(const Rune* s, Rune c);
const Rune* RuneStringFindString(const Rune* s, const Rune* t);
// A copy from the process heap (free it with free()); null when out of memory.
Rune* RuneStringDuplicate(const Rune* s);

// 0-terminated UTF-8 strings.

// Runes before the 0 byte; an invalid byte counts as a rune of one byte.
int Utf8RuneCount(const char* s);
// Runes in the first n bytes, stopping at a 0 byte and before a rune that is
// not whole within them.
int Utf8RuneCountN(const char* s, int n);
const char* Utf8FindRune(const char* s, Rune c);
const char* Utf8FindLastRune(const char* s, Rune c);
const char* Utf8FindString(const char* s, const char* t);
// Copies src into [dst, end) without cutting a rune, always terminated;
// returns the position of the 0 byte written (dst itself when dst >= end).
char* Utf8CopyToEnd(char* dst, char* end, const char* src);

// Classes (1 or 0) and simple case mappings, from Unicode 6.1.

int IsIdeographicRune(Rune c);
int IsSpaceRune(Rune c);
int IsDigitRune(Rune c);
int IsLetterRune(Rune c);
int IsUpperRune(Rune c);
int IsLowerRune(Rune c);
int IsTitleRune(Rune c);
Rune ToUpperRune(Rune c);
Rune ToLowerRune(Rune c);
Rune ToTitleRune(Rune c);

#endif  // UTIL_UTF8_INTERNAL_RUNE_H_
