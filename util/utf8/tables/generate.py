#!/usr/bin/python3
"""Generates the Unicode tables of util/utf8/internal from the sources on this machine.

Rune classes and case mappings are Unicode 6.1: ICU's character age keeps the code
points assigned by 6.1, and the few properties that changed after 6.1 are set back.
The conversion tables are Unicode 13: simple case mappings and normal forms come from
OpenJDK 17 (Unicode13Dump.java), full case folding from Python's str.casefold restricted
to the code points that Unicode 13 assigns (case folding of an assigned code point never
changes between versions).

    generate.py [--out DIR]   write the generated files (default: util/utf8/internal)
    generate.py --check       regenerate into a temporary directory and compare
"""
import argparse
import ctypes
import filecmp
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
UTF8_DIR = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import state_table  # noqa: E402
import rune_tables  # noqa: E402
import conversions  # noqa: E402

OUTPUTS = {
    "rune_tables.cc": rune_tables.generate,
    "utf8_tables.cc": conversions.generate,
    "utf8_test_tables.inc": conversions.generate_test_tables,
}


def write_all(out_dir):
    unicode13 = conversions.Unicode13.load(os.path.join(HERE, "Unicode13Dump.java"))
    for name, make in OUTPUTS.items():
        text = make(unicode13)
        with open(os.path.join(out_dir, name), "w") as f:
            f.write(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=os.path.join(UTF8_DIR, "internal"))
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    if not args.check:
        write_all(args.out)
        return 0
    with tempfile.TemporaryDirectory() as tmp:
        write_all(tmp)
        stale = [name for name in OUTPUTS
                 if not filecmp.cmp(os.path.join(tmp, name), os.path.join(args.out, name),
                                    shallow=False)]
    if stale:
        print("generated tables differ from their generator: " + ", ".join(stale))
        print("run util/utf8/tables/generate.py and commit the result")
        return 1
    print("generated tables are current")
    return 0


if __name__ == "__main__":
    sys.exit(main())
