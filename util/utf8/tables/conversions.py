"""The Utf8StateTables of the validity checks and the case, width and kana conversions."""
import subprocess

from state_table import DO_AGAIN, REJECT, Exit, Machine, Replace, Table, emit

LAST = 0x10FFFF


class Unicode13:
    """Assigned code points, simple case mappings and normal forms of Unicode 13."""

    def __init__(self, dump):
        self.assigned = []
        self.upper, self.lower, self.title = {}, {}, {}
        self.nfkc, self.nfd = {}, {}
        for line in dump.splitlines():
            fields = line.split()
            values = [int(v, 16) for v in fields[1:]]
            if fields[0] == "D":
                self.assigned.append((values[0], values[1]))
            elif fields[0] == "M":
                cp, upper, lower, title = values
                for table, target in ((self.upper, upper), (self.lower, lower), (self.title, title)):
                    if target != cp:
                        table[cp] = target
            elif fields[0] == "K":
                self.nfkc[values[0]] = values[1:]
            elif fields[0] == "N":
                self.nfd[values[0]] = values[1:]
        # Full case folding of an assigned code point is the same in every version
        # from the one that assigned it on, so Python's newer data serves for 13.
        self.fold = {}
        for first, last in self.assigned:
            for cp in range(first, last + 1):
                if 0xD800 <= cp <= 0xDFFF:
                    continue
                folded = chr(cp).casefold()
                if folded != chr(cp):
                    self.fold[cp] = [ord(ch) for ch in folded]

    @classmethod
    def load(cls, java_source):
        dump = subprocess.run(["java", java_source], check=True, capture_output=True, text=True)
        return cls(dump.stdout)


def text(*cps):
    return "".join(chr(cp) for cp in cps).encode("utf-8")


def mapping_action(mapping, ascii_exit=None):
    """Replaces each mapped code point; ASCII letters of ascii_exit stop the walk."""
    def action(cp):
        if ascii_exit and cp in ascii_exit:
            return Exit(DO_AGAIN)
        target = mapping.get(cp)
        if target is None:
            return None
        return Replace(text(*target) if isinstance(target, list) else text(target))
    special = set(mapping) | set(ascii_exit or ())
    return action, special


ASCII_UPPER = range(0x41, 0x5B)
FULL_WIDTH_DIGITS = range(0xFF10, 0xFF1A)
FULL_WIDTH_UPPER = range(0xFF21, 0xFF3B)
FULL_WIDTH_LOWER = range(0xFF41, 0xFF5B)
HALF_WIDTH_KANA = range(0xFF65, 0xFFA0)
# Half-width kana that take a following sound mark into themselves.
SOUND_MARK_KANA = [0xFF73] + list(range(0xFF76, 0xFF85)) + list(range(0xFF8A, 0xFF8F))


def lower_width_mapping(u, kana):
    mapping = dict(u.lower)
    for cp in FULL_WIDTH_DIGITS:
        mapping[cp] = cp - 0xFF10 + ord("0")
    for cp in list(FULL_WIDTH_UPPER) + list(FULL_WIDTH_LOWER):
        mapping[cp] = (cp - 0xFF21) % 0x20 + ord("a")
    if kana:
        for cp in HALF_WIDTH_KANA:
            mapping[cp] = u.nfkc[cp]
    return mapping


def kana_action(u):
    mapping = lower_width_mapping(u, kana=True)
    base, special = mapping_action(mapping, ASCII_UPPER)

    def action(cp):
        if cp in SOUND_MARK_KANA:
            return Replace(text(*mapping[cp]), sound_mark=True)
        return base(cp)
    return action, special


def full_width_to_half_width(u):
    """The 104 full-width forms: their NFKC forms, U+FFE3 as U+00AF, and escaped
    forms of the characters that are markup when the text is not plain."""
    escaped = {0xFF02: b"&quot;", 0xFF06: b"&amp;", 0xFF07: b"&apos;", 0xFF1C: b"&lt;",
               0xFF1E: b"&gt;"}
    changes = {}
    for cp in [0x3000] + list(range(0xFF01, 0xFF61)) + list(range(0xFFE0, 0xFFE7)):
        plain = text(0x00AF) if cp == 0xFFE3 else text(*u.nfkc[cp])
        changes[cp] = Replace(plain, escaped.get(cp))
    return changes


def full_width_alnum_to_ascii(u):
    changes = {}
    for cp in list(FULL_WIDTH_DIGITS) + list(FULL_WIDTH_UPPER) + list(FULL_WIDTH_LOWER):
        changes[cp] = Replace(text(*u.nfkc[cp]))
    return changes


def katakana_to_half_width(u):
    """Full-width kana and marks to their half-width forms; a voiced kana becomes the
    plain kana followed by the half-width sound mark."""
    half = {}
    for cp in range(0xFF61, 0xFFA0):
        half[u.nfkc[cp][0]] = cp
    half[0x309B] = 0xFF9E  # the spacing sound marks
    half[0x309C] = 0xFF9F
    half[0x300E] = 0xFF62  # white corner brackets become the plain half-width ones
    half[0x300F] = 0xFF63
    marks = {0x3099: 0xFF9E, 0x309A: 0xFF9F}
    changes = {}
    for cp in ([0x3001, 0x3002] + list(range(0x300C, 0x3010)) + list(range(0x3099, 0x309D)) +
               list(range(0x30A1, 0x30EE)) + [0x30EF] + list(range(0x30F2, 0x30F5)) + [0x30F7] +
               list(range(0x30FA, 0x30FD))):
        if cp in half:
            changes[cp] = Replace(text(half[cp]))
            continue
        decomposed = u.nfd[cp]
        assert len(decomposed) == 2 and decomposed[1] in marks, hex(cp)
        changes[cp] = Replace(text(half[decomposed[0]], marks[decomposed[1]]))
    assert len(changes) == 95
    return changes


def interchange_invalid():
    bad = list(range(0x00, 0x09)) + [0x0B] + list(range(0x0E, 0x20)) + list(range(0x7F, 0xA0))
    bad += list(range(0xD800, 0xE000)) + list(range(0xFDD0, 0xFDF0))
    bad += [plane << 16 | low for plane in range(17) for low in (0xFFFE, 0xFFFF)]
    return bad


def scan_table(changes):
    machine = Machine(lambda cp: Exit(REJECT) if cp in changes else None, changes)
    return Table(machine, entry_shift=8)


def replace_table(changes, bytes_per_entry=1):
    machine = Machine(changes.get, changes)
    return Table(machine, entry_shift=6, bytes_per_entry=bytes_per_entry, max_expansion=12)


LOWER_FAST = (0x5B5B5B5B, 0)
UPPER_FAST = (0x20202020, 0x1F1F1F1F)


def case_table(action_special, fast, bytes_per_entry=1):
    action, special = action_special
    return Table(Machine(action, special), entry_shift=6, bytes_per_entry=bytes_per_entry,
                 fast=fast, max_expansion=12)


def ascii_lower_map():
    values = [b + 0x20 if 0x41 <= b <= 0x5A else b for b in range(128)]
    values += [1 if 0x41 <= b <= 0x5A else 0 for b in range(128)]
    return values


HEADER = [
    "// Generated by util/utf8/tables/generate.py from Unicode 13 (OpenJDK 17's character",
    "// data). Do not edit.",
    "",
]


def generate(u):
    invalid = set(interchange_invalid())
    interchange = Table(Machine(lambda cp: Exit(REJECT) if cp in invalid else None, invalid,
                                surrogates=True), entry_shift=8)
    tables = [
        ("kInterchangeValidTable", interchange),
        ("kFoldCaseTable", case_table(mapping_action(u.fold, ASCII_UPPER), LOWER_FAST)),
        ("kLowerCaseTable", case_table(mapping_action(u.lower, ASCII_UPPER), LOWER_FAST)),
        ("kLowerCaseWidthTable",
         case_table(mapping_action(lower_width_mapping(u, kana=False), ASCII_UPPER), LOWER_FAST)),
        ("kLowerCaseWidthKanaTable", case_table(kana_action(u), LOWER_FAST)),
        ("kTitleCaseTable", case_table(mapping_action(u.title), UPPER_FAST)),
        ("kUpperCaseTable", case_table(mapping_action(u.upper), UPPER_FAST)),
    ]
    for name, changes in (("FullWidthToHalfWidth", full_width_to_half_width(u)),
                          ("FullWidthAlnumToAscii", full_width_alnum_to_ascii(u)),
                          ("KatakanaToHalfWidth", katakana_to_half_width(u))):
        tables.append(("k%sScanTable" % name, scan_table(changes)))
        tables.append(("k%sReplaceTable" % name, replace_table(changes)))
    out = HEADER + ['#include "util/utf8/internal/utf8_tables.h"', "", "#include <cstdint>", ""]
    out += ["// Entries 0-127: the byte with A-Z lower-cased; 128-255: 1 where that changes it."]
    out += ["const uint8_t kAsciiLowerMap[256] = {"]
    values = ascii_lower_map()
    for i in range(0, 256, 16):
        out.append("    " + " ".join("0x%02X," % v for v in values[i:i + 16]))
    out += ["};", ""]
    for name, table in tables:
        out += emit(table, name)
    return "\n".join(out) + "\n"


def test_property(cp):
    if 0x0370 <= cp <= 0x03FF:
        return 1
    if 0x4E00 <= cp <= 0x9FFF:
        return 2
    if 0x1F600 <= cp <= 0x1F64F:
        return 3
    if cp == 0xE000:
        return 0x1234
    return None


def generate_test_tables(u):
    """Tables that only the tests use: two-byte forms of conversion tables and a small
    property table (1 Greek, 2 CJK, 3 emoticons; U+E000 is 0x1234 in the 16-bit form)."""
    special = (list(range(0x0370, 0x0400)) + list(range(0x4E00, 0xA000)) +
               list(range(0x1F600, 0x1F650)) + [0xE000])

    def property8(cp):
        value = test_property(cp)
        return value if value is None or value < 256 else None

    tables = [
        ("kTestUpperCaseTable16", case_table(mapping_action(u.upper), UPPER_FAST, 2)),
        ("kTestFoldCaseTable16", case_table(mapping_action(u.fold, ASCII_UPPER), LOWER_FAST, 2)),
        ("kTestPropertyTable", Table(Machine(property8, special, property_table=True),
                                     entry_shift=8)),
        ("kTestPropertyTable16", Table(Machine(test_property, special, property_table=True),
                                       entry_shift=6, bytes_per_entry=2)),
    ]
    out = ["// Generated by util/utf8/tables/generate.py. Do not edit. Included by tests only.",
           ""]
    for name, table in tables:
        out += emit(table, name)
    return "\n".join(out) + "\n"
