"""Compiles a per-code-point action into a Utf8StateTable (byte-indexed state machine).

An action maps a code point to one of:
  None             the character passes unchanged (the walk returns to state 0);
  Exit(code)       the walk stops before the character with that exit code;
  Replace(...)     the character is rewritten (replacement tables only);
  an int           the character's property value (property tables only).

States are built per UTF-8 prefix and shared when their rows are equal, which gives the
smallest machine over the well-formed sequences. 256-entry tables put one state in each
row. 64-entry tables (continuation bytes only) pack their states and replacement bytes
into one array, sharing cells wherever two states agree.
"""
import bisect
import collections

OUTPUT_FULL = 239
MALFORMED = 240
DONE = 241
REJECT = 242
DO_AGAIN = 253

Exit = collections.namedtuple("Exit", "code")


class Replace(collections.namedtuple("Replace", "text alternate sound_mark")):
    """text replaces the character; alternate (if any) replaces it when plain_text is
    false; sound_mark merges a following half-width sound mark (exit 252)."""

    def __new__(cls, text, alternate=None, sound_mark=False):
        return super().__new__(cls, bytes(text), alternate and bytes(alternate), sound_mark)


def utf8(cp):
    return chr(cp).encode("utf-8", "surrogatepass")


# The lead bytes of well-formed UTF-8 and the range of their second byte.
def lead_info(b0, surrogates):
    if 0xC2 <= b0 <= 0xDF:
        return 1, b0 & 0x1F, 0x80, 0xBF
    if 0xE0 <= b0 <= 0xEF:
        lo, hi = {0xE0: (0xA0, 0xBF), 0xED: (0x80, 0xBF if surrogates else 0x9F)}.get(
            b0, (0x80, 0xBF))
        return 2, b0 & 0x0F, lo, hi
    if 0xF0 <= b0 <= 0xF4:
        lo, hi = {0xF0: (0x90, 0xBF), 0xF4: (0x80, 0x8F)}.get(b0, (0x80, 0xBF))
        return 3, b0 & 0x07, lo, hi
    return None


class Machine:
    """The states of one table, built from an action over the code points.

    special: the code points whose action is not None (the others pass), so that
    subtrees without any of them are built once. With surrogates true, encoded
    surrogates (ED A0..BF) take the action of their code point (a validity table rejects
    them as characters of valid form); otherwise they are malformed.
    """

    def __init__(self, action, special, property_table=False, surrogates=False):
        self.action = action
        self.special = sorted(special)
        self.property_table = property_table
        self.surrogates = surrogates
        self.rows = []          # state id -> tuple of 64 cells (continuation bytes)
        self.ids = {}           # row -> state id
        self.plain = {}         # depth -> id of the state whose subtree passes everything
        self.initial = [self._lead_cell(b) for b in range(256)]

    def _has_special(self, first, last):
        i = bisect.bisect_left(self.special, first)
        return i < len(self.special) and self.special[i] <= last

    def _final_cell(self, cp):
        value = self.action(cp)
        if value is None:
            return ("pass",)
        if isinstance(value, Exit):
            return ("exit", value.code)
        if isinstance(value, Replace):
            return ("replace", value, utf8(cp))
        return ("property", value)

    def _lead_cell(self, b0):
        if b0 < 0x80:
            return self._final_cell(b0)
        info = lead_info(b0, self.surrogates)
        if info is None:
            return ("property", 0) if self.property_table else ("exit", MALFORMED)
        remaining, value, lo, hi = info
        return ("state", self._state(value, remaining, lo, hi))

    def _state(self, value, remaining, lo, hi):
        span = 1 << (6 * (remaining - 1))
        cells = []
        for c in range(0x80, 0xC0):
            if not lo <= c <= hi:
                cells.append(("property", 0) if self.property_table else ("exit", MALFORMED))
                continue
            v = (value << 6) | (c & 0x3F)
            if remaining == 1:
                cells.append(self._final_cell(v))
            elif not self._has_special(v * span, v * span + span - 1):
                cells.append(("state", self._plain_state(remaining - 1)))
            else:
                cells.append(("state", self._state(v, remaining - 1, 0x80, 0xBF)))
        return self._intern(tuple(cells))

    def _plain_state(self, remaining):
        if remaining not in self.plain:
            child = ("pass",) if remaining == 1 else ("state", self._plain_state(remaining - 1))
            self.plain[remaining] = self._intern((child,) * 64)
        return self.plain[remaining]

    def _intern(self, row):
        if row not in self.ids:
            self.ids[row] = len(self.rows)
            self.rows.append(row)
        return self.ids[row]


class Remaps:
    """Remap records (4 bytes each) and their replacement texts."""

    def __init__(self):
        self.records = []
        self.text = bytearray()
        self.index = {}

    def add(self, delete, text, alternate=None):
        key = (delete, text, alternate)
        if key not in self.index:
            self.index[key] = len(self.records)
            self._record(delete, text, alternate is not None)
            if alternate is not None:
                self._record(delete, alternate, False)
        return self.index[key]

    def _record(self, delete, text, has_alternate):
        assert delete < 128 and len(text) < 128
        offset = self.text.find(text) if text else len(self.text)
        if offset < 0:
            offset = len(self.text)
            self.text += text
        assert offset < 0x10000
        self.records.append(bytes([delete, len(text) | (0x80 if has_alternate else 0),
                                   offset & 0xFF, offset >> 8]))


class Table:
    """A laid-out table: entries, remap data and header values."""

    def __init__(self, machine, entry_shift, bytes_per_entry=1, fast=(0x20202020, 0x01010101),
                 max_expansion=0):
        self.machine = machine
        self.entry_shift = entry_shift
        self.bytes_per_entry = bytes_per_entry
        self.fast = fast
        self.max_expansion = max_expansion
        self.remaps = Remaps()
        self.cells = {}
        self.state_of = {}
        if entry_shift == 8:
            self._layout_rows()
        else:
            self._layout_packed()

    # ---- entry values ----------------------------------------------------------------
    def _exit(self, code):
        return code if self.bytes_per_entry == 1 else 0x8000 + code - 240

    def _max_state(self):
        return 239 if self.bytes_per_entry == 1 else 0x7FFE

    def _entry_and_data(self, cell, c, initial):
        """The entry for byte c and the replacement cells {offset from row start: value}."""
        kind = cell[0]
        if kind == "pass":
            return 0, {}
        if kind == "exit":
            return self._exit(cell[1]), {}
        if kind == "property":
            return cell[1], {}
        if kind == "state":
            return self.state_of[cell[1]], {}
        return self._replacement(cell[1], cell[2], c, initial)

    def _replacement(self, replace, source, c, initial):
        n = 1 << self.entry_shift
        text, length = replace.text, len(source)
        if not replace.sound_mark and replace.alternate is None:
            if initial:
                if length == 1 and len(text) == 1:
                    return self._exit(251), {c + 256: text[0]}
            else:
                code = self._byte_code(source, text)
                if code:
                    data = {c + n: text[-1]}
                    if code in (244, 245, 248):
                        data[c + 2 * n] = text[-2]
                    if code == 245:
                        data[c + 3 * n] = text[-3]
                    return self._exit(code), data
        index = self.remaps.add(length, text, replace.alternate)
        at = c + (256 if initial else n)
        high = c + (512 if initial else 2 * n)
        if replace.sound_mark:
            assert index < 256 and self.bytes_per_entry == 1
            return self._exit(252), {at: index}
        if self.bytes_per_entry == 2:
            return self._exit(250), {at: index}
        if index < 256:
            return self._exit(249), {at: index}
        return self._exit(250), {at: index & 0xFF, high: index >> 8}

    @staticmethod
    def _byte_code(source, text):
        length = len(source)
        if len(text) == length:
            same = 0
            while same < length and source[same] == text[same]:
                same += 1
            changed = length - same
            return {1: 243, 2: 244, 3: 245}.get(changed)
        if len(text) == length - 1 and text[:-1] == source[:length - 2]:
            return 246
        if len(text) == length - 2 and length == 3:
            return 247
        if len(text) == length - 1 and length == 3:
            return 248
        return None

    # ---- 256-entry rows: one state per row --------------------------------------------
    def _layout_rows(self):
        rows = self.machine.rows
        for state_id in range(len(rows)):
            self.state_of[state_id] = state_id + 1
        assert len(rows) + 1 <= self._max_state() + 1, "too many states"
        self._place(0, {b: self._entry_and_data(cell, b, True)[0]
                        for b, cell in enumerate(self.machine.initial)})
        filler = 0 if self.machine.property_table else self._exit(MALFORMED)
        for state_id, row in enumerate(rows):
            base = (state_id + 1) << 8
            entries = {b: filler for b in range(256)}
            for i, cell in enumerate(row):
                entry, data = self._entry_and_data(cell, 0x80 + i, False)
                assert not data, "256-entry tables hold no replacements"
                entries[0x80 + i] = entry
            self._place(base, entries)
        self.initial_block_size = 256
        self.total_size = (len(rows) + 1) << 8

    # ---- 64-entry rows: packed ---------------------------------------------------------
    def _layout_packed(self):
        initial = {}
        for b, cell in enumerate(self.machine.initial):
            if cell[0] == "state":
                continue
            entry, data = self._entry_and_data(cell, b, True)
            initial[b] = entry
            initial.update(data)
        self.initial_block_size = max(initial) + 1 if max(initial) >= 256 else 256
        self.initial_block_size = (self.initial_block_size + 63) & ~63
        first_state = self.initial_block_size >> 6
        for state_id, row in enumerate(self.machine.rows):
            cells = {}
            for i, cell in enumerate(row):
                entry, data = self._entry_and_data(cell, 0x80 + i, False)
                cells[0x80 + i] = entry
                cells.update(data)
            s = first_state
            while not self._fits(s << 6, cells):
                s += 1
            assert s <= self._max_state(), "too many states for %d-byte entries" % self.bytes_per_entry
            self.state_of[state_id] = s
            self._place(s << 6, cells)
        # The initial row points at states placed above; fill it in last.
        for b, cell in enumerate(self.machine.initial):
            if cell[0] == "state":
                initial[b] = self.state_of[cell[1]]
        self._place(0, initial)
        highest_state = max(self.state_of.values(), default=0)
        self.total_size = max(max(self.cells) + 1, (highest_state << 6) + 256)

    def _fits(self, base, cells):
        for offset, value in cells.items():
            old = self.cells.get(base + offset)
            if old is not None and (value is None or old != value):
                return False
        return True

    def _place(self, base, cells):
        for offset, value in cells.items():
            self.cells[base + offset] = value

    # ---- output ------------------------------------------------------------------------
    def fast_state(self):
        return [0 if cell == ("pass",) else 1 for cell in self.machine.initial]

    def entries(self):
        filler = 0 if self.machine.property_table else self._exit(MALFORMED)
        return [self.cells.get(i, filler) for i in range(self.total_size)]


def c_array(ctype, name, values, per_line=16, hex_digits=2):
    lines = ["const %s %s[%d] = {" % (ctype, name, max(len(values), 1))]
    if not values:
        lines.append("    0,")
    fmt = "0x%%0%dX," % hex_digits
    for i in range(0, len(values), per_line):
        lines.append("    " + " ".join(fmt % v for v in values[i:i + per_line]))
    lines.append("};")
    return lines


def emit(table, name, linkage=""):
    """C++ definition of a table named `name` with its arrays."""
    entry_type = "uint8_t" if table.bytes_per_entry == 1 else "uint16_t"
    digits = 2 if table.bytes_per_entry == 1 else 4
    out = ["// %s: %d states, %d entries, %d remap records." % (
        name, len(table.machine.rows) + 1, table.total_size, len(table.remaps.records))]
    out.append("namespace {")
    out += c_array(entry_type, name + "_entries", table.entries(), hex_digits=digits)
    out += c_array("uint8_t", name + "_remap_entries", b"".join(table.remaps.records))
    out += c_array("uint8_t", name + "_remap_bytes", list(table.remaps.text))
    out += c_array("uint8_t", name + "_fast_state", table.fast_state(), per_line=32, hex_digits=1)
    out.append("}  // namespace")
    out.append("")
    out.append("%sconst Utf8StateTable %s = {" % (linkage, name))
    out.append("    /*initial_state=*/0, /*initial_block_size=*/%d, /*total_size=*/%d," % (
        table.initial_block_size, table.total_size))
    out.append("    /*max_expansion=*/%d, /*entry_shift=*/%d, /*bytes_per_entry=*/%d," % (
        table.max_expansion, table.entry_shift, table.bytes_per_entry))
    out.append("    /*fast_low_subtract=*/0x%08X, /*fast_high_add=*/0x%08X," % table.fast)
    out.append("    %s_entries, %s_remap_entries, %s_remap_bytes, %s_fast_state," % (
        name, name, name, name))
    out.append("};")
    out.append("")
    return out
