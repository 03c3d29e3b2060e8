#!/usr/bin/env python3
"""Keeps the include graph of src/ in its layer order.

A file may include its own folder and any lower layer. Subsystems share one
layer: one may include another, but never both ways. Fails naming every file
and include that breaks the order. Usage: check-layers.py [SRC_DIR]
"""
import os
import re
import sys

# Bottom to top. Every top-level folder of src/ that is not named here is a subsystem.
LAYERS = [
    ("util", ["util"]),
    ("platform", ["platform"]),
    ("core", ["core"]),
    ("db", ["db"]),
    ("subsystems", None),
    ("shell", ["shell"]),
    ("app", ["app", "main.cpp", "pch.hpp"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(top):
    for index, (_, folders) in enumerate(LAYERS):
        if folders is not None and top in folders:
            return index
    return next(i for i, (_, folders) in enumerate(LAYERS) if folders is None)


def is_subsystem(top):
    return LAYERS[layer_of(top)][1] is None


def top_of(relative):
    parts = relative.split("/")
    return parts[0] if len(parts) > 1 else relative


def main():
    src = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src"))
    faults = []
    # (subsystem, subsystem) -> first "file:line" that includes the other
    edges = {}
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".h", ".cc")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            here = top_of(rel)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    there = top_of(target)
                    if there == here or not os.path.exists(os.path.join(src, target)):
                        continue  # own folder, or not one of ours (a generated or system header)
                    mine, theirs = layer_of(here), layer_of(there)
                    if theirs > mine:
                        faults.append(f'{rel}:{number}: includes "{target}" ({LAYERS[theirs][0]} is above {LAYERS[mine][0]})')
                    elif is_subsystem(here) and is_subsystem(there):
                        edges.setdefault((here, there), f"{rel}:{number}")
    for (a, b), where in sorted(edges.items()):
        if a < b and (b, a) in edges:
            faults.append(f"{a} and {b} include each other: {where} and {edges[(b, a)]}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-layers: {len(faults)} include(s) out of layer order", file=sys.stderr)
        return 1
    print("check-layers: include order holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
