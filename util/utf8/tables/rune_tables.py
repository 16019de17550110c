"""Rune class and case tables of Unicode 6.1 (sorted rows, biased deltas)."""
import icu

# Nothing that these tables hold lies above plane 2 in Unicode 6.1.
LIMIT = 0x30000
BIAS = 0x100000
VERSION = (6, 1)

# Properties of code points assigned by 6.1 that later versions changed.
CORRECTIONS = [
    # Cherokee became upper-case letters (Lo -> Lu) when its small letters came in 8.0.
    (range(0x13A0, 0x13F5), "Lo"),
    # Georgian Mkhedruli became lower-case letters (Lo -> Ll) with Mtavruli in 11.0.
    (range(0x10D0, 0x10FB), "Lo"),
    (range(0x10FD, 0x1100), "Lo"),
    # New Tai Lue vowel signs became letters (Mc -> Lo) in 8.0.
    (range(0x19B0, 0x19C1), None),
    (range(0x19C8, 0x19CA), None),
    # Mongolian ALI GALI baluda marks stopped being letters (Lo -> Mn) in 9.0.
    (range(0x1885, 0x1887), "Lo"),
]

IDEOGRAPHIC = [(0x3006, 0x3007), (0x3021, 0x3029), (0x3038, 0x303A), (0x3400, 0x4DB5),
               (0x4E00, 0x9FBB), (0xF900, 0xFA2D), (0x20000, 0x2A6D6), (0x2F800, 0x2FA1D)]
SPACE = [(0x0009, 0x000D), (0x0020, 0x0020), (0x0085, 0x0085), (0x00A0, 0x00A0),
         (0x1680, 0x1680), (0x2000, 0x200A), (0x2028, 0x2029), (0x202F, 0x202F),
         (0x205F, 0x205F), (0x3000, 0x3000), (0xFEFF, 0xFEFF)]
EXTRA_UPPER = [(0x1F88, 0x1F8F), (0x1F98, 0x1F9F), (0x1FA8, 0x1FAF), (0x1FBC, 0x1FBC),
               (0x1FCC, 0x1FCC), (0x1FFC, 0x1FFC), (0x2160, 0x216F), (0x24B6, 0x24CF)]
EXTRA_LOWER = [(0x2170, 0x217F), (0x24D0, 0x24E9)]


def assigned(cp):
    version = icu.age(cp)
    return version != (0, 0) and version <= VERSION


class Unicode61:
    def __init__(self):
        self.category = {}
        self.upper, self.lower, self.title = {}, {}, {}
        for cp in range(LIMIT):
            if not assigned(cp):
                continue
            name = icu.category(cp)
            if name:
                self.category[cp] = name
            for mapping, table in ((icu.to_upper, self.upper), (icu.to_lower, self.lower),
                                   (icu.to_title, self.title)):
                target = mapping(cp)
                # A mapping to a code point that 6.1 did not have did not exist then.
                if target != cp and assigned(target):
                    table[cp] = target
        for cps, name in CORRECTIONS:
            for cp in cps:
                if name:
                    self.category[cp] = name
                else:
                    self.category.pop(cp, None)

    def with_category(self, *names):
        return [cp for cp, name in self.category.items() if name in names]


def expand(ranges):
    return [cp for first, last in ranges for cp in range(first, last + 1)]


def class_rows(members, alternating=True, force_ranges=False):
    """Range rows for runs of two or more (of one or more when forced), alternating
    rows, then singletons."""
    prop = [False] * LIMIT
    for cp in members:
        prop[cp] = True
    ranges, pairs = [], []
    start = 0
    while start < LIMIT:
        if not prop[start]:
            start += 1
            continue
        stop = start + 1
        while stop < LIMIT and prop[stop]:
            stop += 1
        if force_ranges or stop - start > 1:
            ranges.append((start, stop - 1))
            for cp in range(start, stop):
                prop[cp] = False
        start = stop + 1
    if alternating:
        for start in range(LIMIT - 2):
            if not prop[start]:
                continue
            stop = start + 2
            while stop < LIMIT and prop[stop]:
                stop += 2
            if stop - start > 2:
                pairs.append((start, stop - 2))
                for cp in range(start, stop, 2):
                    prop[cp] = False
    singles = [cp for cp in range(LIMIT) if prop[cp]]
    return ranges, pairs, singles


def mapping_rows(mapping):
    """Range rows of one delta, alternating rows of one delta, then singletons."""
    delta = {cp: target - cp for cp, target in mapping.items()}
    ranges, pairs, singles = [], [], []
    cps = sorted(delta)
    i = 0
    while i < len(cps):
        j = i
        while j + 1 < len(cps) and cps[j + 1] == cps[j] + 1 and delta[cps[j + 1]] == delta[cps[i]]:
            j += 1
        if j > i:
            ranges.append((cps[i], cps[j], delta[cps[i]] + BIAS))
            for k in range(i, j + 1):
                del delta[cps[k]]
        i = j + 1
    for start in sorted(delta):
        if start not in delta:
            continue
        stop = start
        while stop + 2 in delta and delta[stop + 2] == delta[start]:
            stop += 2
        if stop > start:
            pairs.append((start, stop, delta[start] + BIAS))
            for cp in range(start + 2, stop + 1, 2):
                del delta[cp]
            del delta[start]
    singles = [(cp, d + BIAS) for cp, d in sorted(delta.items())]
    return ranges, pairs, singles


def emit_rows(out, name, rows):
    out.append("const int32_t %s[] = {" % name)
    if not rows:
        out.append("    0,  // keeps the array non-empty; the row count is 0")
    for row in rows:
        if isinstance(row, int):
            row = (row,)
        out.append("    " + ", ".join(("0x%04X" % v) if v < BIAS else str(v) for v in row) + ",")
    out.append("};")
    out.append("const int %sRows = %d;" % (name, len(rows)))
    out.append("")


def generate(unused_unicode13):
    data = Unicode61()
    title = [cp for cp in range(LIMIT)
             if data.lower.get(cp, cp) != cp and data.title.get(data.lower[cp], data.lower[cp]) == cp]
    classes = [
        ("Ideographic", (expand(IDEOGRAPHIC), False)),
        ("Space", (expand(SPACE), False)),
        ("Digit", (data.with_category("Nd"), False)),
        ("Letter", (data.with_category("Lu", "Ll", "Lt", "Lm", "Lo"), False)),
        ("Upper", (data.with_category("Lu") + expand(EXTRA_UPPER), True)),
        ("Lower", (data.with_category("Ll") + expand(EXTRA_LOWER), True)),
        ("Title", (title, True)),
    ]
    out = [
        "// Generated by util/utf8/tables/generate.py from ICU's character data, limited",
        "// to Unicode 6.1. Do not edit.",
        "//",
        "// Rows are sorted by their first value. Mapping rows store the delta biased by",
        "// 0x100000 (1048576), so every number is non-negative.",
        "",
        "#include \"util/utf8/internal/rune_tables.h\"",
        "",
        "namespace utf8_rune_tables {",
        "",
    ]
    for name, (members, alternating) in classes:
        ranges, pairs, singles = class_rows(members, alternating, force_ranges=name == "Space")
        emit_rows(out, "k%sRanges" % name, ranges)
        emit_rows(out, "k%sAlternating" % name, pairs)
        emit_rows(out, "k%sSingles" % name, singles)
    for name, mapping in (("Upper", data.upper), ("Lower", data.lower), ("Title", data.title)):
        ranges, pairs, singles = mapping_rows(mapping)
        emit_rows(out, "kTo%sRanges" % name, ranges)
        emit_rows(out, "kTo%sAlternating" % name, pairs)
        emit_rows(out, "kTo%sSingles" % name, singles)
    out.append("}  // namespace utf8_rune_tables")
    return "\n".join(out) + "\n"
