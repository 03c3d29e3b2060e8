#!/usr/bin/env python3
"""Writes cmake/startup-functions.txt: the desktop's own functions that run
from exec to its first answer, which the release link lays out together.

Starts the given release desktop under callgrind in an empty HOME, opens the
main window's channel as a script does (bench/exec_first_answer.py), asks
host_app_version, and takes the functions that had run by the answer, in the
order the program holds them now (functions of one source stay together).

    python3 scripts/startup-functions.py build/release/orvane-desk

Needs valgrind. Run it again when start-up's code has moved a good deal: a
function missing from the list only costs a page fault more at start.
"""
import importlib.util
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def client():
    spec = importlib.util.spec_from_file_location("exec_first_answer", os.path.join(ROOT, "bench", "exec_first_answer.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def functions_run(dump, program):
    """Mangled names of the functions of `program` with any cost in a callgrind dump."""
    names, objects, found = {}, {}, set()
    current_object = called_object = None
    entry = re.compile(r"^(ob|cob|fn|cfn)=\((\d+)\)(?: (.*))?$")
    for line in open(dump, errors="replace"):
        m = entry.match(line.rstrip("\n"))
        if not m:
            continue
        key, index, name = m.groups()
        table = objects if key in ("ob", "cob") else names
        if name is not None:
            table[index] = name
        if key == "ob":
            current_object, called_object = objects.get(index), None
        elif key == "cob":
            called_object = objects.get(index)
        else:
            owner = called_object if key == "cfn" and called_object else current_object
            if owner and os.path.basename(owner) == program and names.get(index):
                found.add(re.sub(r"'\d+$", "", names[index]))
            if key == "cfn":
                called_object = None
    return found


def main():
    exe = os.path.abspath(sys.argv[1])
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "cmake", "startup-functions.txt")
    efa = client()
    scratch = tempfile.mkdtemp(prefix="orvane-startup-")
    home = os.path.join(scratch, "home")
    os.makedirs(home)
    dump = os.path.join(scratch, "callgrind.out")
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "XDG_CONFIG_HOME": home + "/.config",
           "XDG_DATA_HOME": home + "/.local/share"}
    desk = subprocess.Popen(["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={dump}", exe],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        closing = []
        rt = efa.wait_runtime_file(home, closing, timeout_s=300)
        if rt is None:
            sys.exit("the desktop did not come up")
        _, answer = efa.first_answer(rt)
        if b'"id":1' not in answer:
            sys.exit(f"unexpected answer {answer[:200]!r}")
        # The counts up to the answer, apart from the end's.
        subprocess.run(["callgrind_control", "--dump", str(desk.pid)], check=True, stdout=subprocess.DEVNULL)
        time.sleep(1)
    finally:
        desk.send_signal(signal.SIGTERM)
        try:
            desk.wait(60)
        except subprocess.TimeoutExpired:
            desk.kill()
            desk.wait()
    run = functions_run(dump + ".1", os.path.basename(exe))
    # In the program's present order, from its symbol table.
    nm = subprocess.run(["nm", "--defined-only", exe], check=True, capture_output=True, text=True).stdout
    placed = {}
    for line in nm.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwW" and parts[2] in run:
            placed.setdefault(parts[2], int(parts[0], 16))
    with open(out, "w") as f:
        for name in sorted(placed, key=placed.get):
            f.write(name + "\n")
    shutil.rmtree(scratch, ignore_errors=True)
    print(f"{len(placed)} functions written to {out}")


if __name__ == "__main__":
    main()
