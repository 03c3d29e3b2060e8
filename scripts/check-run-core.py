#!/usr/bin/env python3
"""Keeps the engine's run core free of agents' names.

The run core (src/engine/run/) reaches an agent only through the adapter
interface or what the agent registers; a quoted agent id in its code (a
comparison, a prefix test, a table keyed by ids) means an agent's own rule
has leaked into it, and so does an identifier with an agent's name for one
of its words (`codex_home`, `DshHostState`): a field or a function only one
agent uses. Fails naming every such line. Comments are not read.

Usage: check-run-core.py [RUN_DIR [AGENTS_DIR]]
       check-run-core.py --self-test   (plants a comparison and expects a failure)
"""
import os
import re
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# Ids that are not the name of an agent's folder.
EXTRA_IDS = ["pi", "omp", "oh-my-pi", "qoder-cn", "antigravity"]
# A `//` that starts a comment: at the line's start or after white space
# (never the one inside "scheme://").
COMMENT = re.compile(r"(^|\s)//.*$")
STRING = re.compile(r'"(?:\\.|[^"\\])*"' + r"|'(?:\\.|[^'\\])*'")
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# The words of an identifier: its snake_case parts, each split at camelCase humps.
WORD = re.compile(r"[A-Z]+(?![a-z])|[A-Z]?[a-z0-9]+")


def agent_ids(agents_dir):
    ids = set(EXTRA_IDS)
    for name in os.listdir(agents_dir):
        if os.path.isdir(os.path.join(agents_dir, name)):
            ids.update(name.split("_") if name.endswith("_family") else [name])
    ids.discard("family")
    return sorted(ids, key=len, reverse=True)


def patterns(ids):
    literal = re.compile(r'"(' + "|".join(re.escape(i) for i in ids) + r')"')
    words = {i for i in ids if IDENTIFIER.fullmatch(i)}
    return literal, words


def file_faults(path, rel, ids):
    """The lines of one file that name an agent, each prefixed with `rel`."""
    literal, words = patterns(ids)
    found = []
    with open(path, encoding="utf-8") as f:
        in_block = False
        for number, line in enumerate(f, 1):
            code = line
            if in_block:
                if "*/" not in code:
                    continue
                code = code.split("*/", 1)[1]
                in_block = False
            code = re.sub(r"/\*.*?\*/", "", code)
            if "/*" in code:
                code, in_block = code.split("/*", 1)[0], True
            code = COMMENT.sub("", code)
            for m in literal.finditer(code):
                found.append(f"{rel}:{number}: names the agent \"{m.group(1)}\": {line.strip()}")
            for name in dict.fromkeys(IDENTIFIER.findall(STRING.sub('""', code))):
                named = [w.lower() for w in WORD.findall(name) if w.lower() in words]
                if named:
                    found.append(f"{rel}:{number}: `{name}` names the agent {named[0]}: {line.strip()}")
    return found


def faults(run_dir, ids):
    found = []
    for root, _, files in os.walk(run_dir):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".h", ".cc")):
                continue
            path = os.path.join(root, name)
            found.extend(file_faults(path, os.path.relpath(path, os.path.dirname(run_dir)), ids))
    return found


def self_test(agents_dir):
    with tempfile.TemporaryDirectory() as tmp:
        run = os.path.join(tmp, "run")
        os.mkdir(run)
        with open(os.path.join(run, "clean.cpp"), "w") as f:
            f.write('// the "claude" comment is not code\nauto url = "https://x"; // "codex"\n')
        if faults(run, agent_ids(agents_dir)):
            print("self-test: a clean file was reported")
            return 1
        with open(os.path.join(run, "planted.cpp"), "w") as f:
            f.write('bool f(std::string_view id) { return id == "qoder-cn" || id.starts_with("grok"); }\n')
        got = faults(run, agent_ids(agents_dir))
        if len(got) != 2:
            print("self-test: expected the two planted names, got:", *got, sep="\n  ")
            return 1
        os.remove(os.path.join(run, "planted.cpp"))
        with open(os.path.join(run, "fields.hpp"), "w") as f:
            f.write('struct S { std::string grok_home; int DshLimit; bool api_ok; std::string text = "codex_x"; };\n')
        got = faults(run, agent_ids(agents_dir))
        if len(got) != 2 or "grok_home" not in got[0] or "DshLimit" not in got[1]:
            print("self-test: expected the two planted identifiers, got:", *got, sep="\n  ")
            return 1
    print("check-run-core: self-test passed")
    return 0


def main():
    src = os.path.join(HERE, "..", "src", "engine")
    if sys.argv[1:2] == ["--self-test"]:
        return self_test(os.path.join(src, "agents"))
    run_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(src, "run"))
    agents_dir = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(src, "agents"))
    found = faults(run_dir, agent_ids(agents_dir))
    for line in found:
        print(line)
    if found:
        print(f"check-run-core: {len(found)} agent name(s) in the run core; reach the agent through its adapter")
        return 1
    print("check-run-core: the run core names no agent")
    return 0


if __name__ == "__main__":
    sys.exit(main())
