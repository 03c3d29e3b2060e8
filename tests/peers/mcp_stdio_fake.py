#!/usr/bin/env python3
"""A scripted MCP server over standard input and output, one behaviour per mode.

Usage: mcp_stdio_fake.py MODE [PIDFILE]. Messages are one JSON object a line.
"""
import json
import os
import subprocess
import sys
import time

mode = sys.argv[1] if len(sys.argv) > 1 else "ok"
out = sys.stdout.buffer


def send(obj):
    out.write(json.dumps(obj).encode() + b"\n")
    out.flush()


def raw(data):
    out.write(data)
    out.flush()


def requests():
    for line in sys.stdin.buffer:
        line = line.strip()
        if not line:
            continue
        yield json.loads(line)


def tools(n, unnamed=()):
    return [({"description": "x"} if i in unnamed else {"name": f"tool{i}"}) for i in range(n)]


def serve(tool_list, name="fake", on_tools=None):
    for msg in requests():
        if msg.get("method") == "initialize":
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {
                "protocolVersion": "2025-06-18", "capabilities": {}, "serverInfo": {"name": name, "version": "1"}}})
        elif msg.get("method") == "tools/list":
            if on_tools:
                send(on_tools(msg))
            else:
                send({"jsonrpc": "2.0", "id": msg["id"], "result": {"tools": tool_list}})
            return


def silence():
    while True:
        time.sleep(1000)


if mode == "ok":
    serve(tools(3, unnamed={1}))
elif mode == "chatty":
    raw(b"Fake MCP server v1 starting\n")
    raw(b"[info] listening on stdio\n")
    send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}})
    raw(b"\xff\xfe not utf-8\n")
    serve(tools(2))
elif mode == "text_id":
    next(requests())
    send({"jsonrpc": "2.0", "id": "1", "result": {"protocolVersion": "x"}})
elif mode == "many_lines":
    next(requests())
    for i in range(250):
        raw(b"log line %d\n" % i)
    silence()
elif mode == "exit":
    sys.exit(0)
elif mode == "tools_error":
    serve([], on_tools=lambda m: {"jsonrpc": "2.0", "id": m["id"],
                                  "error": {"code": -32601, "message": "Method not found"}})
elif mode == "init_error_code_only":
    next(requests())
    send({"jsonrpc": "2.0", "id": 1, "error": {"code": 5}})
elif mode == "long_line":
    # 17 MiB without a line feed, then a normal session.
    next_req = requests()
    first = next(next_req)
    chunk = b"x" * (1024 * 1024)
    for _ in range(17):
        raw(chunk)
    raw(b"\n")
    send({"jsonrpc": "2.0", "id": first["id"], "result": {"protocolVersion": "2025-06-18",
                                                          "serverInfo": {"name": "long"}}})
    for msg in next_req:
        if msg.get("method") == "tools/list":
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"tools": tools(1)}})
            break
elif mode == "huge_line_silence":
    next(requests())
    chunk = b"y" * (1024 * 1024)
    for _ in range(20):
        raw(chunk)
    raw(b"\n")
    silence()
elif mode == "silent":
    silence()
elif mode == "orphans":
    # A background sleeper in our group and a grandchild in a session of its
    # own; both pids go to the file so the test can look for them afterwards.
    bg = subprocess.Popen(["sleep", "1000"])
    gc = subprocess.Popen(["sleep", "1000"], start_new_session=True)
    with open(sys.argv[2], "w") as f:
        f.write(f"{bg.pid} {gc.pid}\n")
    silence()
elif mode == "many_tools":
    serve(tools(55, unnamed={3}))
elif mode == "env_name":
    # serverInfo.name shows the values the probe handed over.
    serve([], name="|".join(f"{k}={os.environ.get(k, '<unset>')}" for k in sys.argv[2:]))
elif mode == "report":
    # serverInfo.name shows the arguments after the mode and the PROBE_* variables.
    seen = ",".join(f"{k}={v}" for k, v in sorted(os.environ.items()) if k.startswith("PROBE_"))
    serve([], name="|".join(sys.argv[2:]) + ";" + seen)
else:
    sys.exit(f"unknown mode {mode}")
