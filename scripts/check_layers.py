#!/usr/bin/env python3
"""Checks that the engine's components depend one way.

A component is a folder under core/{src,include/tesk}/engine/ (storage, index,
query, ...), 'engine' for the files directly in engine/ (the collection facade),
'filter', and 'base' for the rest of core/. An #include from one component of
another may only point down the order below; anything else (an include upward,
or between two components of one rank) fails, which also rules out every
include cycle.

  scripts/check_layers.py [CHECKOUT]   (default: the checkout holding this script)
"""
import os
import re
import sys

# Lowest first. Components of one rank must not include each other.
ORDER = [
    ["base"],
    ["filter", "simd", "stats"],  # filter language, kernels, query telemetry
    ["storage"],                  # files, log, manifest, document store
    ["index"],                    # index families: builds, structures, files
    ["query"],                    # planning, candidate searches, scoring, fusion
    ["engine"],                   # the collection facade, index upkeep, statistics
    ["schema"],                   # schema evolution, index creation, optimize
    ["db"],                       # an open directory: snapshots, log writer, locks
]
RANK = {c: r for r, cs in enumerate(ORDER) for c in cs}
INCLUDE = re.compile(r'#\s*include\s*[<"](tesk/[^">]+)[">]')


def component(rel):
    parts = rel.split("/")
    if parts[0] == "tesk":
        parts = parts[1:]
    if parts[0] == "engine":
        return parts[1] if len(parts) > 2 else "engine"
    if parts[0] == "filter":
        return "filter"
    return "base"


def violations(root):
    found = []
    for top in ("core/src", "core/include"):
        base = os.path.join(root, top)
        for d, _, files in os.walk(base):
            for f in sorted(files):
                if not f.endswith((".h", ".cpp", ".inc")):
                    continue
                path = os.path.join(d, f)
                src = component(os.path.relpath(path, base))
                with open(path, encoding="utf-8", errors="replace") as fh:
                    for no, line in enumerate(fh, 1):
                        m = INCLUDE.search(line)
                        if not m:
                            continue
                        dst = component(m.group(1))
                        if dst == src:
                            continue
                        if src not in RANK or dst not in RANK:
                            unknown = src if src not in RANK else dst
                            found.append(f"{os.path.relpath(path, root)}:{no}: component '{unknown}' "
                                         "has no place in the order (add it to ORDER)")
                        elif RANK[dst] >= RANK[src]:
                            found.append(f"{os.path.relpath(path, root)}:{no}: {src} includes {dst} "
                                         f"({m.group(1)}), which is not below it")
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = violations(root)
    for v in found:
        print(v)
    print(f"{len(found)} include(s) against the layer order")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
