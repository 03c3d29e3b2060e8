#!/usr/bin/env python3
"""Exec to first answer from outside the benchmark binary.

Starts orvane-desk in an empty HOME the way BM_ExecToFirstAnswer does
(posix_spawn, output to /dev/null), reads the runtime file as soon as inotify
says it was renamed into place, opens the main window's channel over a plain
socket, sends host_app_version and times the answer; /bin/true is spawned the
same way in each round. Prints one line per round and the medians.

    taskset -c 10,11 python3 bench/exec_first_answer.py build/release/orvane-desk [rounds] [--close-early]

BM_ExecToFirstAnswer runs it after its own rounds, on the same cores.
"""
import base64
import ctypes
import json
import os
import select
import shutil
import signal
import socket
import statistics
import struct
import sys
import tempfile
import time

libc = ctypes.CDLL(None, use_errno=True)
IN_CREATE, IN_MOVED_TO, IN_ONLYDIR, IN_NONBLOCK, IN_CLOEXEC = 0x100, 0x80, 0x1000000, 0x800, 0x80000


def spawn(argv, env):
    out = os.open("/dev/null", os.O_WRONLY)
    pid = os.posix_spawn(argv[0], argv, env, file_actions=[
        (os.POSIX_SPAWN_DUP2, out, 1), (os.POSIX_SPAWN_DUP2, out, 2), (os.POSIX_SPAWN_CLOSE, out)])
    os.close(out)
    return pid


def wait_runtime_file(home, closing, timeout_s=10.0):
    folder = os.path.join(home, ".orvane-desk")
    path = os.path.join(folder, "shell-bridge.json")
    fd = libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
    libc.inotify_add_watch(fd, home.encode(), IN_CREATE | IN_ONLYDIR)
    watching = False
    deadline = time.monotonic() + timeout_s
    # Closed once the round is over: closing a watch waits for the kernel to
    # retire its marks, which can take as long as the start being measured.
    closing.append(fd)
    if True:
        while time.monotonic() < deadline:
            if not watching:
                watching = libc.inotify_add_watch(fd, folder.encode(), IN_MOVED_TO | IN_ONLYDIR) >= 0
            try:
                with open(path) as f:
                    rt = json.load(f)
                if "token" in rt:
                    return rt
            except (OSError, ValueError):
                pass
            select.select([fd], [], [], 0.0005)
            try:
                os.read(fd, 4096)
            except BlockingIOError:
                pass
    return None


def read_frame(sock, buf):
    while True:
        if len(buf) >= 2:
            n = buf[1] & 0x7F
            head = 2
            if n == 126:
                if len(buf) < 4:
                    n = None
                else:
                    n, head = struct.unpack(">H", buf[2:4])[0], 4
            elif n == 127:
                if len(buf) < 10:
                    n = None
                else:
                    n, head = struct.unpack(">Q", buf[2:10])[0], 10
            if n is not None and len(buf) >= head + n:
                return bytes(buf[head:head + n]), buf[head + n:]
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        buf += chunk


def send_text(sock, text):
    data = text.encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    n = len(data)
    head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
    sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


def first_answer(rt):
    port, token = rt["port"], rt["token"]
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /ipc?label=main&token={token} HTTP/1.1\r\nHost: localhost:{port}\r\n"
                  f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    buf = bytearray()
    while b"\r\n\r\n" not in buf:
        buf += sock.recv(4096)
    buf = buf[buf.index(b"\r\n\r\n") + 4:]
    _, buf = read_frame(sock, buf)  # hello
    opened = time.monotonic()
    send_text(sock, '{"type":"invoke","id":1,"cmd":"host_app_version","args":{}}')
    # Events the start sends (a scan's) may come before it.
    while True:
        answer, buf = read_frame(sock, buf)
        if b'"type":"event"' not in answer:
            break
    sock.close()
    return opened, answer


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    # --close-early closes the watch before the channel opens, as the benchmark
    # once did: the figure then holds the kernel's retiring of the watch.
    close_early = "--close-early" in sys.argv
    exe = os.path.abspath(args[0])
    rounds = int(args[1]) if len(args) > 1 else 15
    firsts, files, trues = [], [], []
    for r in range(rounds):
        home = tempfile.mkdtemp(prefix="orvane-desk-outside-")
        env = {"HOME": home, "PATH": "/usr/bin:/bin", "XDG_CONFIG_HOME": home + "/.config",
               "XDG_DATA_HOME": home + "/.local/share"}
        start = time.monotonic()
        pid = spawn([exe], env)
        closing = []
        rt = wait_runtime_file(home, closing)
        if close_early:
            for fd in closing:
                os.close(fd)
            closing.clear()
        seen = time.monotonic()
        if rt is None:
            print("the desktop did not come up")
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return 1
        _, answer = first_answer(rt)
        done = time.monotonic()
        if b'"id":1' not in answer:
            print("unexpected answer", answer[:200])
        t0 = time.monotonic()
        tp = spawn(["/bin/true"], {})
        os.waitpid(tp, 0)
        true_ms = (time.monotonic() - t0) * 1e3
        for fd in closing:
            os.close(fd)
        os.kill(pid, signal.SIGTERM)
        os.waitpid(pid, 0)
        shutil.rmtree(home, ignore_errors=True)
        firsts.append((done - start) * 1e3)
        files.append((seen - start) * 1e3)
        trues.append(true_ms)
        print(f"round {r}: runtime file {files[-1]:.2f} ms, first answer {firsts[-1]:.2f} ms, /bin/true {true_ms:.2f} ms")
        time.sleep(0.3)
    fm, tm = statistics.median(firsts), statistics.median(trues)
    print(f"outside client{' (watch closed early)' if close_early else ''}: first answer median {fm:.2f} ms [{min(firsts):.2f}-{max(firsts):.2f}], "
          f"runtime file {statistics.median(files):.2f} ms, /bin/true {tm:.2f} ms, difference {fm - tm:.2f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
