// The generated state tables (utf8_tables.cc, made by
// util/utf8/tables/generate.py) and the ASCII lower-case map.

#ifndef UTIL_UTF8_INTERNAL_UTF8_TABLES_H_
#define UTIL_UTF8_INTERNAL_UTF8_TABLES_H_

#include <cstdint>

#include "util/utf8/internal/utf8statetable.h"

// Accepts the interchange-valid code points; 242 at other characters of valid
// form, 240 at malformed input.
extern const Utf8StateTable kInterchangeValidTable;

// Unicode 13 case conversions (64-entry rows, 1-byte entries).
extern const Utf8StateTable kFoldCaseTable;             // full case folding
extern const Utf8StateTable kLowerCaseTable;            // simple lower case
extern const Utf8StateTable kLowerCaseWidthTable;       // ... and full-width alnum
extern const Utf8StateTable kLowerCaseWidthKanaTable;   // ... and half-width kana
extern const Utf8StateTable kTitleCaseTable;            // simple title case
extern const Utf8StateTable kUpperCaseTable;            // simple upper case

// Width conversions: a scan table finds the prefix that needs no change, the
// replacement table rewrites the rest.
extern const Utf8StateTable kFullWidthToHalfWidthScanTable;
extern const Utf8StateTable kFullWidthToHalfWidthReplaceTable;
extern const Utf8StateTable kFullWidthAlnumToAsciiScanTable;
extern const Utf8StateTable kFullWidthAlnumToAsciiReplaceTable;
extern const Utf8StateTable kKatakanaToHalfWidthScanTable;
extern const Utf8StateTable kKatakanaToHalfWidthReplaceTable;

// Entries 0-127: the output byte for each ASCII byte (A-Z lower-cased);
// entries 128-255: 1 where that changes the byte, else 0.
extern const uint8_t kAsciiLowerMap[256];

#endif  // UTIL_UTF8_INTERNAL_UTF8_TABLES_H_
