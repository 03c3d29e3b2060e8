#!/usr/bin/env python3
"""Keeps the include graph of src/ in its layer order.

A file may include its own folder and any lower layer. Subsystems share one
layer: one may include another, but no chain of includes may lead from a
subsystem back to itself. Fails naming every file and include that breaks the
order, and the folders of every loop. Usage: check-layers.py [SRC_DIR]

A subsystem named in ROOMS is kept in rooms of its own, bottom to top: a file
includes its own room and lower ones, and the folders of a room marked "apart"
never include one another.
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

# Inside a subsystem, bottom to top: (room, its folders, whether its folders stay
# apart). Files directly in the subsystem's folder (None) are its front door.
ROOMS = {
    "engine": [
        ("run", ["run"], False),
        ("acp", ["acp"], False),
        ("agents", ["agents"], True),
        ("models", ["models"], False),
        ("front door", None, False),
    ],
    # The core reads sessions through the rules the agents register; each
    # agent's folder builds on the core, and history/agents/install.cpp
    # (in the room, in no agent's folder) registers them all.
    "history": [
        ("core", None, False),
        ("agents", ["agents"], True),
    ],
}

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


def room_of(relative):
    """(room index, folder inside the room) of a file of a subsystem with rooms."""
    parts = relative.split("/")
    rooms = ROOMS[parts[0]]
    if len(parts) > 2:
        for index, (_, folders, apart) in enumerate(rooms):
            if folders is not None and parts[1] in folders:
                return index, (parts[2] if apart and len(parts) > 3 else None)
    return next(i for i, (_, folders, _) in enumerate(rooms) if folders is None), None


def room_fault(rel, number, target):
    here, there = room_of(rel), room_of(target)
    rooms = ROOMS[top_of(rel)]
    if there[0] > here[0]:
        return f'{rel}:{number}: includes "{target}" ({rooms[there[0]][0]} is above {rooms[here[0]][0]})'
    if there[0] == here[0] and here[1] is not None and there[1] is not None and here[1] != there[1]:
        return f'{rel}:{number}: includes "{target}" ({here[1]} and {there[1]} are kept apart in {rooms[here[0]][0]})'
    return None


def strongly_connected(nodes, edges):
    """Tarjan's components of the graph, each of more than one folder, sorted.

    Iterative, since a deep include chain would outgrow Python's recursion limit."""
    successors = {}
    for a, b in edges:
        successors.setdefault(a, []).append(b)
    for targets in successors.values():
        targets.sort()
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    for start in sorted(nodes):
        if start in index:
            continue
        work = [(start, 0)]
        while work:
            node, next_child = work.pop()
            if next_child == 0:
                index[node] = low[node] = len(index)
                stack.append(node)
                on_stack.add(node)
            targets = successors.get(node, [])
            for i in range(next_child, len(targets)):
                target = targets[i]
                if target not in index:
                    work.append((node, i + 1))
                    work.append((target, 0))
                    break
                if target in on_stack:
                    low[node] = min(low[node], index[target])
            else:
                if low[node] == index[node]:
                    component = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        component.append(member)
                        if member == node:
                            break
                    if len(component) > 1:
                        found.append(sorted(component))
                if work:
                    parent = work[-1][0]
                    low[parent] = min(low[parent], low[node])
    return sorted(found)


def loop_faults(edges):
    """Every pair that includes each other, and every loop of more folders, with
    the includes that close it."""
    nodes = {folder for edge in edges for folder in edge}
    faults = []
    for (a, b), where in sorted(edges.items()):
        if a < b and (b, a) in edges:
            faults.append(f"{a} and {b} include each other: {where} and {edges[(b, a)]}")
    for component in strongly_connected(nodes, edges):
        if len(component) == 2:
            continue  # named above as a pair
        members = set(component)
        steps = "; ".join(f"{a} -> {b} ({where})" for (a, b), where in sorted(edges.items())
                          if a in members and b in members)
        faults.append(f"include loop through {', '.join(component)}: {steps}")
    return faults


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
                    if not os.path.exists(os.path.join(src, target)):
                        continue  # not one of ours (a generated or system header)
                    if there == here and here in ROOMS:
                        fault = room_fault(rel, number, target)
                        if fault:
                            faults.append(fault)
                        continue
                    if there == here:
                        continue
                    mine, theirs = layer_of(here), layer_of(there)
                    if theirs > mine:
                        faults.append(f'{rel}:{number}: includes "{target}" ({LAYERS[theirs][0]} is above {LAYERS[mine][0]})')
                    elif is_subsystem(here) and is_subsystem(there):
                        edges.setdefault((here, there), f"{rel}:{number}")
    faults.extend(loop_faults(edges))
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-layers: {len(faults)} include(s) out of layer order", file=sys.stderr)
        return 1
    print("check-layers: include order holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
