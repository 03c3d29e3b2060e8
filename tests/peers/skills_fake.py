#!/usr/bin/env python3
"""A scripted loopback stand-in for the GitHub API, the raw-content host and
the skills search service.

Usage: skills_fake.py LOGFILE SCRIPTFILE. Prints its port on the first line.
Every request is appended to LOGFILE as one JSON line (method, target, headers,
whether it came as a proxy's absolute URL, the number of the connection it came on,
and how many requests of its kind, itself included, were then being answered:
"inflight"; the kinds are tree listings, raw files under /raw, and the rest). SCRIPTFILE, read anew for every
request, maps a target ("/path?query", else "/path") to a reply:
  status        HTTP status (200)
  body          text of the body, or body_hex (bytes in hex), or body_file (a path)
  content_type  ("application/json")
  delay         seconds to wait before the head
  stall         true: never answer (the connection is held until the client gives up)
  truncate      send the full Content-Length but only this many body bytes, then close
A target without an entry answers 404 with a GitHub-like JSON body.
"""
import json
import sys
import threading
# The shared module sits in the checkout, where the tests write nothing: no
# compiled copy of it is left beside it.
sys.dont_write_bytecode = True
from scripted_replies import ReplyScript, wait_and_read_body  # noqa: E402
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

LOG = sys.argv[1]
SCRIPT = sys.argv[2]
lock = threading.Lock()
connections = 0
inflight = {}


def kind_of(target):
    if "/git/trees/" in target:
        return "tree"
    if target.startswith("/raw/"):
        return "raw"
    return "other"


replies = ReplyScript(SCRIPT)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out in separate writes: with Nagle on, each reply would
    # wait for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def setup(self):
        global connections
        super().setup()
        with lock:
            connections += 1
            self.connection_no = connections

    def do_GET(self):
        absolute = "://" in self.path
        target = self.path
        if absolute:
            parts = urlsplit(self.path)
            target = parts.path + ("?" + parts.query if parts.query else "")
        kind = kind_of(target)
        self.kind = kind
        self.counted = True
        with lock, open(LOG, "a") as f:
            inflight[kind] = inflight.get(kind, 0) + 1
            f.write(json.dumps({"method": "GET", "target": target, "absolute": absolute, "connection": self.connection_no,
                                "inflight": inflight[kind],
                                "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        try:
            self.answer(target)
        finally:
            self.uncount()

    # Before the body goes out: once the client holds the whole reply it may
    # send its next request, which must not find this one still counted.
    def uncount(self):
        if self.counted:
            self.counted = False
            with lock:
                inflight[self.kind] -= 1

    def answer(self, target):
        script = replies.load()
        reply = script.get(target) or script.get(target.split("?")[0])
        if reply is None:
            return self.send(404, b'{"message":"Not Found"}', "application/json")
        body = wait_and_read_body(reply)
        self.send(int(reply.get("status", 200)), body, reply.get("content_type", "application/json"),
                  reply.get("truncate"))

    def send(self, status, body, ctype, truncate=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.uncount()
        try:
            if truncate is None:
                self.wfile.write(body)
            else:
                self.wfile.write(body[:int(truncate)])
                self.wfile.flush()
                self.close_connection = True
        except OSError:
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # Twenty clients may connect at once; the default backlog of five would
    # drop some connects for a second's retry.
    request_queue_size = 64


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
