#!/usr/bin/env python3
"""A scripted loopback stand-in for a public Git host: its raw-file host (the
plugin index documents and READMEs) and its release downloads, which answer
with a 302 to the host's file storage as the real ones do.

Usage: git_host_fake.py LOGFILE SCRIPTFILE STATSFILE. Prints its port on the
first line.

Every request is appended to LOGFILE as one JSON line: method, target, the
number of the connection it came on, and "inflight", how many requests (itself
included) were then being answered. STATSFILE holds {"max_connections": n,
"max_inflight": n}, the most connections open at once and the most requests
answered at once, rewritten whenever either grows.

SCRIPTFILE, read anew whenever it changes, maps a target ("/path") to a reply:
  status        HTTP status (200)
  body          text of the body, or body_hex (bytes in hex), or body_file (a
                path), or size with fill (that many copies of one character)
  content_type  ("application/json")
  delay         seconds to wait before the head
  stall         true: never answer (the connection is held until the client gives up)
  no_length     true: no Content-Length; the body ends when the connection closes
A scripted target containing "/releases/download/" answers 302 to
"/objects<target>", which serves the reply. Any other target answers 404.
"""
import json
import os
import sys
import threading
# The shared module sits in the checkout, where the tests write nothing: no
# compiled copy of it is left beside it.
sys.dont_write_bytecode = True
from scripted_replies import ReplyScript, wait_and_read_body  # noqa: E402
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG, SCRIPT, STATS = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()
connection_count = 0
open_connections = 0
inflight = 0
stats = {"max_connections": 0, "max_inflight": 0}
replies = ReplyScript(SCRIPT)


def write_stats():
    tmp = STATS + ".tmp"
    with open(tmp, "w") as f:
        json.dump(stats, f)
    os.replace(tmp, STATS)


def raise_stat(name, value):
    if value > stats[name]:
        stats[name] = value
        write_stats()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def setup(self):
        global connection_count, open_connections
        super().setup()
        with lock:
            connection_count += 1
            open_connections += 1
            self.connection_no = connection_count
            raise_stat("max_connections", open_connections)

    def finish(self):
        global open_connections
        try:
            super().finish()
        finally:
            with lock:
                open_connections -= 1

    def do_GET(self):
        global inflight
        target = self.path.split("?")[0]
        with lock, open(LOG, "a") as f:
            inflight += 1
            self.counted = True
            raise_stat("max_inflight", inflight)
            f.write(json.dumps({"method": "GET", "target": self.path, "connection": self.connection_no,
                                "inflight": inflight}) + "\n")
        try:
            self.answer(target)
        finally:
            self.uncount()

    # Before the body goes out: once the client holds the whole reply it may
    # send its next request, which must not find this one still counted.
    def uncount(self):
        global inflight
        if self.counted:
            self.counted = False
            with lock:
                inflight -= 1

    def answer(self, target):
        script = replies.load()
        if target.startswith("/objects/"):
            reply = script.get(target[len("/objects"):])
        else:
            reply = script.get(target)
            if reply is not None and "/releases/download/" in target:
                self.send_response(302)
                self.send_header("Location", "/objects" + target)
                self.send_header("Content-Length", "0")
                self.end_headers()
                self.uncount()
                return
        if reply is None:
            return self.send(404, b"Not Found", "text/plain")
        body = wait_and_read_body(reply)
        self.send(int(reply.get("status", 200)), body, reply.get("content_type", "application/json"),
                  bool(reply.get("no_length")))

    def send(self, status, body, ctype, no_length=False):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        if no_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.uncount()
        try:
            self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128


write_stats()
server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
