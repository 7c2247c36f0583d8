"""Helpers shared by the Unicode table generators: reading the data directory
and printing C++ arrays."""

import os
import re
import sys


def ucd_dir():
    """The Unicode data directory: the first argument, else Debian's unicode-data."""
    return sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"


def ucd_version(ucd):
    with open(os.path.join(ucd, "DerivedCoreProperties.txt"), encoding="utf-8") as f:
        return re.search(r"DerivedCoreProperties-([0-9.]+)\.txt", f.readline()).group(1)


def ranges(cps):
    """Sorted inclusive [lo, hi] runs of a set of code points."""
    out = []
    for c in sorted(cps):
        if out and out[-1][1] == c - 1:
            out[-1][1] = c
        else:
            out.append([c, c])
    return out


def emit(type_name, name, items):
    """Prints `constexpr type_name name[] = {...};` wrapped at 100 columns."""
    print(f"constexpr {type_name} {name}[] = {{")
    line = " "
    for item in items:
        item = f" {item},"
        if len(line) + len(item) > 98:
            print(line)
            line = " "
        line += item
    if line.strip():
        print(line)
    print("};")
    print()
