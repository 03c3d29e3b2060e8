#!/usr/bin/env python3
"""Keeps the engine's front door and the history free of agents' names.

The same rule as check-run-core.py (a quoted agent id, or an identifier with
an agent's name for one of its words, in code), over the files at the top of
src/engine/ (the front door: commands, the start of a run, answer routing,
plan decisions) and over src/history/ but its agents' folders
(src/history/agents/<agent>/). An agent's own rule lives in its folder and
is reached through what it registers.

Files that still name agents are listed below with the reason; they are
checked for nothing, and a listed file that no longer names any agent fails
the check until it is taken off the list, so the list only shrinks.

Usage: check-agent-ids.py [SRC_DIR]
       check-agent-ids.py --self-test   (plants an id into a copy of the tree and expects a failure)
"""
import importlib.util
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# The tests run this script from the checkout, which they must leave as they found it.
sys.dont_write_bytecode = True
_spec = importlib.util.spec_from_file_location("check_run_core", os.path.join(HERE, "check-run-core.py"))
core = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(core)

# Paths relative to SRC_DIR, each with why it still names agents.
DEPARTS = {
    # The one place the agents' folders are installed from, as for any
    # registration: it names each agent by design.
    "engine/adapters.cpp": "installs each agent's folder",
    "engine/answer.cpp": "routes a question's answer by the agent that asked it",
    "engine/plan_decision.cpp": "hands a plan decision to the agent that holds the plan",
    # As engine/adapters.cpp: the agents' history rules are registered here.
    "history/agents/install.cpp": "installs each agent's history rules",
}

SOURCES = (".cpp", ".hpp", ".h", ".cc")


def checked_files(src):
    """The front door (top of engine/, not its sub-folders) and history/ but its agents' folders."""
    engine = os.path.join(src, "engine")
    for name in sorted(os.listdir(engine)):
        if name.endswith(SOURCES) and os.path.isfile(os.path.join(engine, name)):
            yield "engine/" + name
    history = os.path.join(src, "history")
    agents = os.path.join(history, "agents")
    for root, dirs, files in os.walk(history):
        if root == agents:
            dirs.clear()  # each agent's own folder: its rules, by design
        for name in sorted(files):
            if name.endswith(SOURCES):
                yield os.path.relpath(os.path.join(root, name), src).replace(os.sep, "/")


def check(src):
    ids = core.agent_ids(os.path.join(src, "engine", "agents"))
    found, stale = [], []
    for rel in checked_files(src):
        lines = core.file_faults(os.path.join(src, rel), rel, ids)
        if rel in DEPARTS:
            if not lines:
                stale.append(f"{rel}: names no agent now; take it off the list in check-agent-ids.py")
        else:
            found.extend(lines)
    return found, stale


def report(src):
    found, stale = check(src)
    for line in found + stale:
        print(line)
    if found:
        print(f"check-agent-ids: {len(found)} agent name(s) in the front door or the history; "
              "register the agent's rule from its folder")
    if found or stale:
        return 1
    print("check-agent-ids: the front door and the history name no agent outside the listed files")
    return 0


def self_test(src):
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "src")
        for part in ("engine", "history"):
            shutil.copytree(os.path.join(src, part), os.path.join(copy, part))
        found, stale = check(copy)
        if found or stale:
            print("self-test: the copy of the tree did not pass:", *(found + stale), sep="\n  ")
            return 1
        planted = os.path.join(copy, "engine", "prepare_launch.cpp")
        with open(planted, "a", encoding="utf-8") as f:
            f.write('static bool planted(std::string_view e) { return e == "kimi"; }\n')
        with open(os.path.join(copy, "history", "planted.hpp"), "w", encoding="utf-8") as f:
            f.write("// the claude comment is not code\nint codex_rows();\n")
        # An agent's own folder may name it.
        os.makedirs(os.path.join(copy, "history", "agents", "kimi"), exist_ok=True)
        with open(os.path.join(copy, "history", "agents", "kimi", "planted.cpp"), "w", encoding="utf-8") as f:
            f.write('bool kimi_rule(std::string_view e) { return e == "kimi"; }\n')
        found, _ = check(copy)
        want = ["engine/prepare_launch.cpp", "history/planted.hpp"]
        if len(found) != 2 or any(not line.startswith(w + ":") for line, w in zip(found, want)):
            print("self-test: expected the two planted names, got:", *found, sep="\n  ")
            return 1
        # A listed file that names no agent any more is reported too.
        with open(os.path.join(copy, "history", "agents", "install.cpp"), "w", encoding="utf-8") as f:
            f.write("void install_agents() {}\n")
        _, stale = check(copy)
        if len(stale) != 1 or not stale[0].startswith("history/agents/install.cpp:"):
            print("self-test: expected the listed clean file, got:", *stale, sep="\n  ")
            return 1
    print("check-agent-ids: self-test passed")
    return 0


def main():
    if sys.argv[1:2] == ["--self-test"]:
        return self_test(os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..", "src")))
    return report(os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "src")))


if __name__ == "__main__":
    sys.exit(main())
